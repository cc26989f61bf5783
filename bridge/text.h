// Text between Java and libpq. The JVM's "UTF" functions speak modified UTF-8, in which a
// character beyond U+FFFF is two three-byte surrogates and U+0000 is C0 80; PostgreSQL speaks
// standard UTF-8. These routines convert deliberately, and leave text that is already in the
// form the other side needs untouched.
#pragma once

#include <jni.h>

#include <cstddef>
#include <cstdint>

namespace tidewire {

// --- Pure conversions (no JNI), each over a byte range. ---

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

}  // namespace tidewire
