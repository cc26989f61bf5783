// Text between Java and libpq. The JVM's "UTF" functions speak modified UTF-8, in which a
// character beyond U+FFFF is two three-byte surrogates and U+0000 is C0 80; PostgreSQL speaks
// standard UTF-8. These routines convert deliberately, and leave text that is already in the
// form the other side needs untouched.
#pragma once

#include <jni.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tidewire {

// --- Pure conversions (no JNI), each over a byte range. ---

// True if every byte is in 1..0x7F: ASCII without a zero byte, which reads the same in standard
// and in modified UTF-8. Eight bytes at a time and without a branch per byte, since it runs on
// every string result and every change: a word passes when no byte of it is 0 (subtracting 1
// from such a byte borrows into its top bit) and none has its top bit set.
inline bool isPlainAscii(const char* bytes, std::size_t length) noexcept {
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kTops = 0x8080808080808080ULL;
    auto word = [bytes](std::size_t at) {
        std::uint64_t value;
        std::memcpy(&value, bytes + at, sizeof value);
        return value;
    };
    std::uint64_t seen = 0;
    if (length >= 8) {
        for (std::size_t i = 0; i + 8 <= length; i += 8) seen |= (word(i) - kOnes) | word(i);
        // The last, perhaps partial, word read again from its end, overlapping the one before.
        seen |= (word(length - 8) - kOnes) | word(length - 8);
        return (seen & kTops) == 0;
    }
    // Fewer than eight bytes, gathered into one word padded with 0x01 bytes, which pass.
    std::uint64_t value = kOnes;
    if (length >= 4) {
        std::uint32_t head, tail;
        std::memcpy(&head, bytes, sizeof head);
        std::memcpy(&tail, bytes + length - 4, sizeof tail);
        value = head | (static_cast<std::uint64_t>(tail) << 32);
    } else if (length > 0) {
        value = (kOnes << 24) | static_cast<unsigned char>(bytes[0]) |
                (static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[length / 2])) << 8) |
                (static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[length - 1])) << 16);
    }
    return (((value - kOnes) | value) & kTops) == 0;
}

// True if the modified UTF-8 text holds a surrogate (a character beyond U+FFFF or an unpaired
// surrogate), the only thing that makes it differ from standard UTF-8 apart from C0 80.
bool containsSurrogates(const char* modified, std::size_t length) noexcept;

// Rewrites modified UTF-8 as standard UTF-8: a surrogate pair becomes the four-byte form of its
// character, an unpaired surrogate becomes U+FFFD, everything else (C0 80 included) is copied.
// The output is never longer than the input; `out` must hold `length` bytes. Returns the number
// of bytes written (no terminator is added).
std::size_t standardizeUtf8(const char* modified, std::size_t length, char* out) noexcept;

// True if the bytes are valid standard UTF-8 holding no character beyond U+FFFF, so that the JVM
// reads them as they are.
bool isJvmReadableUtf8(const char* bytes, std::size_t length) noexcept;

// Decodes standard UTF-8 into UTF-16: characters beyond U+FFFF become surrogate pairs and each
// maximal invalid subsequence becomes one U+FFFD. `out` must hold `length` units (a byte never
// yields more than one unit). Returns the number of units written.
std::size_t decodeUtf8(const char* bytes, std::size_t length, jchar* out) noexcept;

// --- JNI side. ---

// A Java string converted for libpq: standard UTF-8, NUL-terminated, or a null pointer for a null
// String. Converts in convert(); releases what it holds in release() or at the latest when it
// goes out of scope.
class StringArg {
public:
    StringArg() = default;
    StringArg(const StringArg&) = delete;
    StringArg& operator=(const StringArg&) = delete;
    ~StringArg() { release(); }

    // Returns false, with a Java exception pending, if the text could not be had (the JVM's own
    // OutOfMemoryError, or one raised here when no memory is left for the rewritten form).
    bool convert(JNIEnv* env, jstring string) noexcept;
    const char* get() const noexcept { return standard_ != nullptr ? standard_ : chars_; }
    void release() noexcept;

private:
    JNIEnv* env_ = nullptr;
    jstring string_ = nullptr;
    const char* chars_ = nullptr;  // from GetStringUTFChars
    char* standard_ = nullptr;     // rewritten form, only when the text has surrogates
};

// A Java string holding the standard UTF-8 text `bytes` (NUL-terminated), or null for a null
// pointer. Returns null with an exception pending if the JVM cannot make the string.
jstring toJavaString(JNIEnv* env, const char* bytes) noexcept;

// As above for exactly `length` bytes (which may hold no zero byte).
jstring toJavaString(JNIEnv* env, const char* bytes, std::size_t length) noexcept;

// A Java string of the text in `bytes` up to its first zero byte, or all `length` bytes if they
// hold none; bytes[length] must be readable. Plain ASCII ended by a zero byte at `length` (a
// message as libpq hands it over) needs no search for the zero byte.
jstring toJavaStringUpToZero(JNIEnv* env, const char* bytes, std::size_t length) noexcept;

// As toJavaString(env, bytes) for text whose terminator is known to lie at `bound` or before it
// (a libpq value: its length, with the terminator libpq puts after it). Plain ASCII up to `bound`
// becomes a string at once; anything else takes the general way.
inline jstring toJavaStringWithin(JNIEnv* env, const char* bytes, std::size_t bound) noexcept {
    if (bytes != nullptr && bytes[bound] == '\0' && isPlainAscii(bytes, bound))
        return env->NewStringUTF(bytes);
    return toJavaString(env, bytes);
}

}  // namespace tidewire
