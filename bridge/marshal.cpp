// The checks and the scratch buffer of marshal.h that are not templates.
#include "bridge/marshal.h"

#include <cstdio>

namespace tidewire {

std::size_t bytesWithTerminator(const StringArg& text) noexcept {
    // U+0000 inside the text is the two bytes C0 80, so strlen runs past it and counts both.
    return text.get() == nullptr ? 0 : std::strlen(text.get()) + 1;
}

bool checkByteCount(JNIEnv* env, const StringArg& text, const char* textName, long long count,
                    const char* countName) noexcept {
    const std::size_t available = bytesWithTerminator(text);
    // For "abc" four bytes are available, so counts 0 to 4 pass and 5 raises; for a null String
    // only 0 passes.
    if (count >= 0 && static_cast<unsigned long long>(count) <= available) return true;
    char message[160];
    if (text.get() == nullptr) {
        std::snprintf(message, sizeof message, "%s is %lld but %s is null (0 bytes)", countName, count,
                      textName);
    } else {
        std::snprintf(message, sizeof message, "%s is %lld but %s holds %zu bytes with its terminating zero",
                      countName, count, textName, available);
    }
    raise(env, kIndexOutOfBoundsCode, message);
    return false;
}

bool clampByteCount(JNIEnv* env, const StringArg& text, jlong count, const char* countName,
                    std::size_t* taken) noexcept {
    // Must come before the cast to size_t, which would turn -1 into a huge value that clamps to
    // the whole text. On failure *taken is left unwritten.
    if (!checkNotNegative(env, count, countName)) return false;
    // Unlike checkByteCount, this leaves the terminating zero out: for "abc" a count of 10 gives 3
    // and a count of 2 gives 2.
    const std::size_t length = text.get() == nullptr ? 0 : std::strlen(text.get());
    const auto requested = static_cast<std::size_t>(count);
    *taken = requested < length ? requested : length;
    return true;
}

bool checkNotNegative(JNIEnv* env, long long size, const char* sizeName) noexcept {
    if (size >= 0) return true;
    char message[96];
    std::snprintf(message, sizeof message, "%s is %lld but must not be negative", sizeName, size);
    raise(env, kIndexOutOfBoundsCode, message);
    return false;
}

bool checkNotNull(JNIEnv* env, jstring string, const char* name) noexcept {
    // Tests the Java reference itself, so it needs no converted StringArg.
    if (string != nullptr) return true;
    char message[96];
    std::snprintf(message, sizeof message, "%s is null", name);
    raise(env, kNullPointerCode, message);
    return false;
}

bool ScratchBuffer::allocate(JNIEnv* env, std::size_t size) noexcept {
    // malloc(0) may return null, which would look like an exhausted heap. Call this once per
    // object, because the destructor frees only the last pointer stored.
    data_ = static_cast<char*>(std::malloc(size > 0 ? size : 1));
    if (data_ != nullptr) return true;
    char message[96];
    std::snprintf(message, sizeof message, "out of memory making a buffer of %zu bytes", size);
    raise(env, kOutOfMemoryCode, message);
    return false;
}

}  // namespace tidewire
