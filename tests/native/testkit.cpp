// Test-only native helpers for the Java tests: raw memory and C streams. Never linked into
// tidewire; its exports are whatever JNI needs here.
#include <jni.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "com_velk_replication_testkit_NativeMemory.h"

#ifdef _WIN32
#include <windows.h>
#endif

// Gives Java direct access to native memory and C streams, with each address crossing JNI as a
// jlong. Entries turn that number into a pointer with at and send pointers back through addressOf,
// while the fixed-width getters and putters copy through load and store. Stream entries go through
// openStream, flushStream and closeStream, which hide the platform's choice of C runtime. Nothing
// here records what was handed out, so the Java caller must keep addresses valid and pair calloc
// with free and fopen with fclose.
#define TESTKIT_ENTRY(result, name) \
    extern "C" JNIEXPORT result JNICALL Java_com_velk_replication_testkit_NativeMemory_##name

namespace {

template <typename T>
T* at(jlong address) {
    return reinterpret_cast<T*>(static_cast<std::uintptr_t>(address));
}

template <typename T>
jlong addressOf(T* pointer) {
    return static_cast<jlong>(reinterpret_cast<std::uintptr_t>(pointer));
}

// Copying with memcpy lets the address be unaligned and avoids reading memory through a pointer of
// the wrong type. Bytes are taken in the machine's own order.
template <typename T>
T load(jlong address) {
    T value;
    std::memcpy(&value, at<const void>(address), sizeof value);
    return value;
}

template <typename T>
void store(jlong address, T value) {
    std::memcpy(at<void>(address), &value, sizeof value);
}

// Streams handed to libpq must belong to libpq's C runtime. On Windows that is the universal C
// runtime (ucrtbase.dll), not the msvcrt.dll this library is linked with, so the stream functions
// are taken from there.
#ifdef _WIN32
template <typename Function>
Function fromLibpqRuntime(const char* name) {
    // A copy already loaded in the process is preferred; LoadLibraryA runs only when there is
    // none. The module is never released here, so the function pointers cached by the callers stay
    // valid.
    HMODULE runtime = GetModuleHandleA("ucrtbase.dll");
    if (runtime == nullptr) runtime = LoadLibraryA("ucrtbase.dll");
    FARPROC function = runtime != nullptr ? GetProcAddress(runtime, name) : nullptr;
    return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(function));
}
// Binary mode: what libpq writes is what a test reads back, without \r before each \n.
FILE* openStream(const char* path, const char* mode) {
    // The static makes the lookup happen once, on the first call; a failed lookup is remembered
    // too and makes every open return null.
    static const auto open = fromLibpqRuntime<FILE* (*)(const char*, const char*)>("fopen");
    char binaryMode[8];
    // At most six characters of mode, the added b and the terminator fill the eight bytes exactly.
    // For example, "r+" becomes "r+b", while "rb" already has its b and is passed on unchanged
    // below.
    std::snprintf(binaryMode, sizeof binaryMode, "%.6sb", mode);
    return open != nullptr ? open(path, std::strchr(mode, 'b') != nullptr ? mode : binaryMode) : nullptr;
}
int flushStream(FILE* stream) {
    static const auto flush = fromLibpqRuntime<int (*)(FILE*)>("fflush");
    return flush != nullptr ? flush(stream) : EOF;
}
int closeStream(FILE* stream) {
    static const auto close = fromLibpqRuntime<int (*)(FILE*)>("fclose");
    return close != nullptr ? close(stream) : EOF;
}
#else
FILE* openStream(const char* path, const char* mode) { return std::fopen(path, mode); }
int flushStream(FILE* stream) { return std::fflush(stream); }
int closeStream(FILE* stream) { return std::fclose(stream); }
#endif

}  // namespace

TESTKIT_ENTRY(jlong, calloc)(JNIEnv*, jclass, jlong size) {
    return addressOf(std::calloc(1, static_cast<std::size_t>(size)));
}
TESTKIT_ENTRY(void, free)(JNIEnv*, jclass, jlong address) { std::free(at<void>(address)); }
TESTKIT_ENTRY(jint, pointerSize)(JNIEnv*, jclass) { return static_cast<jint>(sizeof(void*)); }
TESTKIT_ENTRY(jbyte, getByte)(JNIEnv*, jclass, jlong address) { return load<jbyte>(address); }
TESTKIT_ENTRY(void, putByte)(JNIEnv*, jclass, jlong address, jbyte value) { store(address, value); }
TESTKIT_ENTRY(jint, getInt)(JNIEnv*, jclass, jlong address) { return load<jint>(address); }
TESTKIT_ENTRY(void, putInt)(JNIEnv*, jclass, jlong address, jint value) { store(address, value); }
TESTKIT_ENTRY(jlong, getLong)(JNIEnv*, jclass, jlong address) { return load<jlong>(address); }
TESTKIT_ENTRY(void, putLong)(JNIEnv*, jclass, jlong address, jlong value) { store(address, value); }
// Reads sizeof(void*) bytes, so it fits a pointer field on 32-bit builds too, where getLong would
// read past it.
TESTKIT_ENTRY(jlong, getPointer)(JNIEnv*, jclass, jlong address) { return addressOf(load<void*>(address)); }
TESTKIT_ENTRY(void, putPointer)(JNIEnv*, jclass, jlong address, jlong value) {
    // The conversion to void* selects the pointer-sized store; passing the jlong itself would
    // write eight bytes whatever the pointer size.
    store(address, at<void>(value));
}

TESTKIT_ENTRY(jbyteArray, getBytes)(JNIEnv* env, jclass, jlong address, jint length) {
    jbyteArray bytes = env->NewByteArray(length);
    if (bytes != nullptr) env->SetByteArrayRegion(bytes, 0, length, at<const jbyte>(address));
    return bytes;
}

TESTKIT_ENTRY(void, putBytes)(JNIEnv* env, jclass, jlong address, jbyteArray bytes) {
    env->GetByteArrayRegion(bytes, 0, env->GetArrayLength(bytes), at<jbyte>(address));
}

TESTKIT_ENTRY(jbyteArray, getCString)(JNIEnv* env, jclass, jlong address) {
    // Address 0 gives a Java null, which keeps it distinct from an empty C string, returned as a
    // zero-length array.
    if (address == 0) return nullptr;
    const auto length = static_cast<jsize>(std::strlen(at<const char>(address)));
    jbyteArray bytes = env->NewByteArray(length);
    if (bytes != nullptr) env->SetByteArrayRegion(bytes, 0, length, at<const jbyte>(address));
    return bytes;
}

TESTKIT_ENTRY(jlong, fopen)(JNIEnv* env, jclass, jstring path, jstring mode) {
    const char* p = env->GetStringUTFChars(path, nullptr);
    const char* m = env->GetStringUTFChars(mode, nullptr);
    FILE* stream = (p != nullptr && m != nullptr) ? openStream(p, m) : nullptr;
    if (p != nullptr) env->ReleaseStringUTFChars(path, p);
    if (m != nullptr) env->ReleaseStringUTFChars(mode, m);
    return addressOf(stream);
}
// In standard C a null stream, here 0, flushes all open output streams.
TESTKIT_ENTRY(jint, fflush)(JNIEnv*, jclass, jlong stream) { return flushStream(at<FILE>(stream)); }
TESTKIT_ENTRY(jint, fclose)(JNIEnv*, jclass, jlong stream) { return closeStream(at<FILE>(stream)); }
