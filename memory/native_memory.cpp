// The companion library of NativeMemory: native memory made and read from Java, for the libpq
// functions that take arrays and write into cells (PQexecParams, PQgetCopyData ...), and a wait
// for a connection's socket. It is a library of its own so that libtidewire exports its JNI entry
// points and nothing else. Text follows the same rules as in tidewire: standard UTF-8 both ways,
// U+0000 as C0 80.
//
// An address of 0 raises NullPointerException instead of crashing the JVM; any other address must
// be one that C code could use for the access, as in C.
#include <jni.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#ifdef _WIN32
#include <winsock2.h>
#else
#include <poll.h>

#include <cerrno>
#endif

#include "bridge/handles.h"
#include "bridge/raise.h"
#include "bridge/text.h"
#include "com_velk_replication_backend_lpq_NativeMemory.h"

#define MEMORY_ENTRY(result, name) \
    extern "C" JNIEXPORT result JNICALL Java_com_velk_replication_backend_lpq_NativeMemory_##name

using namespace tidewire;

namespace {

// False, with NullPointerException raised, for address 0.
bool usable(JNIEnv* env, jlong address) noexcept {
    if (address != 0) return true;
    raise(env, kNullPointerCode, "native address 0");
    return false;
}

bool validLength(JNIEnv* env, jlong length) noexcept {
    if (length >= 0) return true;
    raise(env, kIllegalArgumentCode, "negative length");
    return false;
}

template <typename T>
T load(JNIEnv* env, jlong address) noexcept {
    T value{};
    if (usable(env, address)) std::memcpy(&value, fromHandle<const void>(address), sizeof value);
    return value;
}

template <typename T>
void store(JNIEnv* env, jlong address, T value) noexcept {
    if (usable(env, address)) std::memcpy(fromHandle<void>(address), &value, sizeof value);
}

// A zero-filled block of `size` bytes (at least one), or 0 with OutOfMemoryError raised.
void* allocateBlock(JNIEnv* env, std::size_t size) noexcept {
    void* block = std::calloc(1, size == 0 ? 1 : size);
    if (block == nullptr) raise(env, kOutOfMemoryCode, "out of native memory");
    return block;
}

// Length of the text a string becomes, without the terminator; -1 with an exception pending if it
// could not be converted. A null String has length 0 and no text.
std::ptrdiff_t convertedLength(JNIEnv* env, jstring text) noexcept {
    StringArg converted;
    if (!converted.convert(env, text)) return -1;
    return converted.get() == nullptr ? 0 : static_cast<std::ptrdiff_t>(std::strlen(converted.get()));
}

// Copies the converted `text` with its terminator to `out`, which holds `capacity` bytes. Returns
// the bytes written; -1 with an exception pending if the text could not be converted, or
// -2 if it does not fit.
std::ptrdiff_t copyConverted(JNIEnv* env, jstring text, char* out, std::size_t capacity) noexcept {
    StringArg converted;
    if (!converted.convert(env, text)) return -1;
    const std::size_t length = std::strlen(converted.get());
    if (length + 1 > capacity) return -2;
    std::memcpy(out, converted.get(), length + 1);
    return static_cast<std::ptrdiff_t>(length + 1);
}

}  // namespace

MEMORY_ENTRY(jint, pointerSize)(JNIEnv*, jclass) { return static_cast<jint>(sizeof(void*)); }

MEMORY_ENTRY(jlong, allocate)(JNIEnv* env, jclass, jlong size) {
    if (!validLength(env, size)) return 0;
    if (static_cast<std::uint64_t>(size) > SIZE_MAX) {
        raise(env, kOutOfMemoryCode, "out of native memory");
        return 0;
    }
    return toHandle(allocateBlock(env, static_cast<std::size_t>(size)));
}

MEMORY_ENTRY(void, free)(JNIEnv*, jclass, jlong address) { std::free(fromHandle<void>(address)); }

MEMORY_ENTRY(jbyte, getByte)(JNIEnv* env, jclass, jlong address) { return load<jbyte>(env, address); }
MEMORY_ENTRY(void, putByte)(JNIEnv* env, jclass, jlong address, jbyte value) { store(env, address, value); }
MEMORY_ENTRY(jint, getInt)(JNIEnv* env, jclass, jlong address) { return load<jint>(env, address); }
MEMORY_ENTRY(void, putInt)(JNIEnv* env, jclass, jlong address, jint value) { store(env, address, value); }
MEMORY_ENTRY(jlong, getLong)(JNIEnv* env, jclass, jlong address) { return load<jlong>(env, address); }
MEMORY_ENTRY(void, putLong)(JNIEnv* env, jclass, jlong address, jlong value) { store(env, address, value); }
MEMORY_ENTRY(jlong, getPointer)(JNIEnv* env, jclass, jlong address) {
    return toHandle(load<void*>(env, address));
}
MEMORY_ENTRY(void, putPointer)(JNIEnv* env, jclass, jlong address, jlong value) {
    store(env, address, fromHandle<void>(value));
}

MEMORY_ENTRY(jbyteArray, getBytes)(JNIEnv* env, jclass, jlong address, jint length) {
    if (!validLength(env, length)) return nullptr;
    if (length > 0 && !usable(env, address)) return nullptr;
    jbyteArray bytes = env->NewByteArray(length);
    if (bytes != nullptr && length > 0) {
        env->SetByteArrayRegion(bytes, 0, length, fromHandle<const jbyte>(address));
    }
    return bytes;
}

MEMORY_ENTRY(void, putBytes)(JNIEnv* env, jclass, jlong address, jbyteArray bytes) {
    if (bytes == nullptr) {
        raise(env, kNullPointerCode, "no bytes given");
        return;
    }
    const jsize length = env->GetArrayLength(bytes);
    if (length > 0 && usable(env, address))
        env->GetByteArrayRegion(bytes, 0, length, fromHandle<jbyte>(address));
}

MEMORY_ENTRY(jstring, getString__J)(JNIEnv* env, jclass, jlong address) {
    return toJavaString(env, fromHandle<const char>(address));
}

MEMORY_ENTRY(jstring, getString__JI)(JNIEnv* env, jclass, jlong address, jint length) {
    if (!validLength(env, length)) return nullptr;
    if (!usable(env, address)) return nullptr;
    // Decoded here rather than through the JVM's NUL-terminated reader, so that not one byte
    // beyond `length` is read.
    std::unique_ptr<jchar, decltype(&std::free)> units(
        static_cast<jchar*>(allocateBlock(env, static_cast<std::size_t>(length) * sizeof(jchar))),
        &std::free);
    if (!units) return nullptr;
    const std::size_t count =
        decodeUtf8(fromHandle<const char>(address), static_cast<std::size_t>(length), units.get());
    return env->NewString(units.get(), static_cast<jsize>(count));
}

MEMORY_ENTRY(jint, utf8Length)(JNIEnv* env, jclass, jstring text) {
    if (text == nullptr) {
        raise(env, kNullPointerCode, "no text given");
        return 0;
    }
    const std::ptrdiff_t length = convertedLength(env, text);
    return length < 0 ? 0 : static_cast<jint>(length);
}

MEMORY_ENTRY(jlong, newString)(JNIEnv* env, jclass, jstring text) {
    if (text == nullptr) return 0;
    const std::ptrdiff_t length = convertedLength(env, text);
    if (length < 0) return 0;
    char* block = static_cast<char*>(allocateBlock(env, static_cast<std::size_t>(length) + 1));
    if (block == nullptr) return 0;
    if (copyConverted(env, text, block, static_cast<std::size_t>(length) + 1) < 0) {
        // A String never changes, so the text fits: the conversion failed, its exception pending.
        std::free(block);
        return 0;
    }
    return toHandle(block);
}

// One block: the table of count + 1 pointers (the last one null), then the texts they point to,
// so that one free releases everything.
MEMORY_ENTRY(jlong, newStringArray)(JNIEnv* env, jclass, jobjectArray texts) {
    if (texts == nullptr) {
        raise(env, kNullPointerCode, "no array given");
        return 0;
    }
    const jsize count = env->GetArrayLength(texts);
    std::size_t size = (static_cast<std::size_t>(count) + 1) * sizeof(char*);
    for (jsize i = 0; i < count; ++i) {
        auto text = static_cast<jstring>(env->GetObjectArrayElement(texts, i));
        if (text == nullptr) continue;
        const std::ptrdiff_t length = convertedLength(env, text);
        env->DeleteLocalRef(text);
        if (length < 0) return 0;
        size += static_cast<std::size_t>(length) + 1;
    }
    char* block = static_cast<char*>(allocateBlock(env, size));
    if (block == nullptr) return 0;
    char** table = reinterpret_cast<char**>(block);
    char* next = block + (static_cast<std::size_t>(count) + 1) * sizeof(char*);
    for (jsize i = 0; i < count; ++i) {
        auto text = static_cast<jstring>(env->GetObjectArrayElement(texts, i));
        if (text == nullptr) continue;  // the table entry stays null
        const std::ptrdiff_t written =
            copyConverted(env, text, next, static_cast<std::size_t>(block + size - next));
        env->DeleteLocalRef(text);
        if (written < 0) {
            // Another thread may have stored a longer String into the array since the first pass.
            if (written == -2) raise(env, kIllegalArgumentCode, "the array changed while it was copied");
            std::free(block);
            return 0;
        }
        table[i] = next;
        next += written;
    }
    return toHandle(block);
}

// Waits at most timeoutMillis (0 or more) until `socket` is ready for what `events` asks (1 reading,
// 2 writing, 3 either). Returns the asked events that are ready, 0 once the time has passed, -1
// for a socket that is not open, and -2 - the system's error number for any other failure. An
// error or hang-up on the socket counts as every asked event: the libpq call that follows reports
// it. NativeMemory checks the arguments; this takes no lock and calls nothing of Java's.
MEMORY_ENTRY(jint, pollSocket)(JNIEnv*, jclass, jint socket, jint events, jint timeoutMillis) {
#ifdef _WIN32
    WSAPOLLFD watched{};
    watched.fd = static_cast<SOCKET>(socket);
    watched.events =
        static_cast<SHORT>(((events & 1) != 0 ? POLLRDNORM : 0) | ((events & 2) != 0 ? POLLWRNORM : 0));
    const int ready = WSAPoll(&watched, 1, timeoutMillis);
    if (ready == 0) return 0;
    if (ready < 0) {
        const int error = WSAGetLastError();
        return error == WSAENOTSOCK ? -1 : -2 - error;
    }
    const bool readable = (watched.revents & POLLRDNORM) != 0;
    const bool writable = (watched.revents & POLLWRNORM) != 0;
#else
    pollfd watched{};
    watched.fd = socket;
    watched.events = static_cast<short>(((events & 1) != 0 ? POLLIN : 0) | ((events & 2) != 0 ? POLLOUT : 0));
    // A signal may end the wait early; the wait then goes on for what is left of the time.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMillis);
    int wait = timeoutMillis;
    for (;;) {
        const int ready = poll(&watched, 1, wait);
        if (ready > 0) break;
        if (ready == 0) return 0;
        if (errno != EINTR) return errno == EBADF ? -1 : -2 - errno;
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        wait = left.count() > 0 ? static_cast<int>(left.count()) : 0;
    }
    const bool readable = (watched.revents & POLLIN) != 0;
    const bool writable = (watched.revents & POLLOUT) != 0;
#endif
    if ((watched.revents & POLLNVAL) != 0) return -1;
    if ((watched.revents & (POLLERR | POLLHUP)) != 0) return events & 3;
    return (readable ? events & 1 : 0) | (writable ? events & 2 : 0);
}
