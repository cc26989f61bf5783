// UTF-8 conversions between the JVM's modified form and the standard form.
#include "bridge/text.h"

#include <cstdlib>
#include <cstring>
#include <memory>

#include "bridge/raise.h"

namespace tidewire {
namespace {

constexpr jchar kReplacement = 0xFFFD;

inline unsigned char byteAt(const char* bytes, std::size_t i) noexcept {
    return static_cast<unsigned char>(bytes[i]);
}

// Length of the ASCII prefix, eight bytes at a time.
std::size_t asciiPrefix(const char* bytes, std::size_t length) noexcept {
    std::size_t i = 0;
    for (; i + 8 <= length; i += 8) {
        std::uint64_t word;
        std::memcpy(&word, bytes + i, sizeof word);
        if ((word & 0x8080808080808080ULL) != 0) break;
    }
    while (i < length && byteAt(bytes, i) < 0x80) ++i;
    return i;
}

struct Decoded {
    std::uint32_t codePoint;  // U+FFFD for an invalid sequence
    std::size_t length;       // bytes taken: the sequence, or the maximal invalid subpart
};

// One step of a strict UTF-8 decoder (the well-formed sequences of Unicode's table 3-7), at
// bytes[i]. An invalid sequence takes its maximal subpart, at least one byte.
Decoded decodeOne(const char* bytes, std::size_t length, std::size_t i) noexcept {
    const unsigned char lead = byteAt(bytes, i);
    if (lead < 0x80) return {lead, 1};
    // C0 80 is how U+0000 travels in a C string, both in the JVM's form and in the text this
    // library hands to libpq, so it reads back as U+0000; every other overlong form is invalid.
    if (lead == 0xC0 && i + 1 < length && byteAt(bytes, i + 1) == 0x80) return {0, 2};
    std::size_t need;
    std::uint32_t value;
    unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 1;
        value = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 2;
        value = lead & 0x0F;
        if (lead == 0xE0) low = 0xA0;   // no overlong forms
        if (lead == 0xED) high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 3;
        value = lead & 0x07;
        if (lead == 0xF0) low = 0x90;   // no overlong forms
        if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
    } else {
        return {kReplacement, 1};
    }
    std::size_t taken = 1;
    for (std::size_t k = 0; k < need; ++k) {
        if (i + taken >= length) break;
        const unsigned char next = byteAt(bytes, i + taken);
        const unsigned char min = k == 0 ? low : 0x80;
        const unsigned char max = k == 0 ? high : 0xBF;
        if (next < min || next > max) break;
        value = (value << 6) | (next & 0x3F);
        ++taken;
    }
    if (taken != need + 1) return {kReplacement, taken};
    return {value, taken};
}

}  // namespace

bool containsSurrogates(const char* modified, std::size_t length) noexcept {
    // Surrogates U+D800..U+DFFF are encoded ED A0..BF xx; nothing else starts with ED A0 or above.
    const char* end = modified + length;
    for (const char* p = modified; (p = static_cast<const char*>(std::memchr(p, 0xED, end - p))) != nullptr;
         ++p) {
        if (p + 1 < end && static_cast<unsigned char>(p[1]) >= 0xA0) return true;
    }
    return false;
}

std::size_t standardizeUtf8(const char* modified, std::size_t length, char* out) noexcept {
    std::size_t in = 0, written = 0;
    auto isSurrogateAt = [&](std::size_t at, unsigned char min, unsigned char max) {
        return at + 2 < length && byteAt(modified, at) == 0xED && byteAt(modified, at + 1) >= min &&
               byteAt(modified, at + 1) <= max;
    };
    while (in < length) {
        if (isSurrogateAt(in, 0xA0, 0xBF)) {
            const bool high = byteAt(modified, in + 1) <= 0xAF;
            if (high && isSurrogateAt(in + 3, 0xB0, 0xBF)) {
                const std::uint32_t hi =
                    0xD800 | ((byteAt(modified, in + 1) & 0x0F) << 6) | (byteAt(modified, in + 2) & 0x3F);
                const std::uint32_t lo =
                    0xDC00 | ((byteAt(modified, in + 4) & 0x0F) << 6) | (byteAt(modified, in + 5) & 0x3F);
                const std::uint32_t c = 0x10000 + ((hi - 0xD800) << 10) + (lo - 0xDC00);
                out[written++] = static_cast<char>(0xF0 | (c >> 18));
                out[written++] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
                out[written++] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
                out[written++] = static_cast<char>(0x80 | (c & 0x3F));
                in += 6;
            } else {
                out[written++] = static_cast<char>(0xEF);
                out[written++] = static_cast<char>(0xBF);
                out[written++] = static_cast<char>(0xBD);
                in += 3;
            }
        } else {
            out[written++] = modified[in++];
        }
    }
    return written;
}

bool isJvmReadableUtf8(const char* bytes, std::size_t length) noexcept {
    // The sequences the JVM reads as they are: ASCII, the two- and three-byte forms of U+0080 to
    // U+FFFF without surrogates, and C0 80. Four-byte forms (beyond U+FFFF, which the JVM would
    // misread) and invalid bytes are not. ASCII runs between them are skipped a word at a time.
    std::size_t i = 0;
    while (i < length) {
        i += asciiPrefix(bytes + i, length - i);
        if (i == length) break;
        const unsigned char lead = byteAt(bytes, i);
        auto continuation = [&](std::size_t at, unsigned char min, unsigned char max) {
            return at < length && byteAt(bytes, at) >= min && byteAt(bytes, at) <= max;
        };
        if (lead >= 0xC2 && lead <= 0xDF) {
            if (!continuation(i + 1, 0x80, 0xBF)) return false;
            i += 2;
        } else if (lead == 0xC0) {
            if (!continuation(i + 1, 0x80, 0x80)) return false;
            i += 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            const unsigned char min = lead == 0xE0 ? 0xA0 : 0x80;  // no overlong forms
            const unsigned char max = lead == 0xED ? 0x9F : 0xBF;  // no surrogates
            if (!continuation(i + 1, min, max) || !continuation(i + 2, 0x80, 0xBF)) return false;
            i += 3;
        } else {
            return false;
        }
    }
    return true;
}

std::size_t decodeUtf8(const char* bytes, std::size_t length, jchar* out) noexcept {
    std::size_t i = 0, units = 0;
    while (i < length) {
        const Decoded decoded = decodeOne(bytes, length, i);
        const std::uint32_t codePoint = decoded.codePoint;
        i += decoded.length;
        if (codePoint >= 0x10000) {
            out[units++] = static_cast<jchar>(0xD800 + ((codePoint - 0x10000) >> 10));
            out[units++] = static_cast<jchar>(0xDC00 + ((codePoint - 0x10000) & 0x3FF));
        } else {
            out[units++] = static_cast<jchar>(codePoint);
        }
    }
    return units;
}

bool StringArg::convert(JNIEnv* env, jstring string) noexcept {
    env_ = env;
    string_ = string;
    if (string == nullptr) return true;
    chars_ = env->GetStringUTFChars(string, nullptr);
    if (chars_ == nullptr) return false;
    const std::size_t length = std::strlen(chars_);
    if (!containsSurrogates(chars_, length)) return true;
    standard_ = static_cast<char*>(std::malloc(length + 1));
    if (standard_ == nullptr) {
        raise(env, kOutOfMemoryCode, "out of memory converting a string to UTF-8");
        return false;
    }
    standard_[standardizeUtf8(chars_, length, standard_)] = '\0';
    return true;
}

void StringArg::release() noexcept {
    std::free(standard_);
    standard_ = nullptr;
    if (chars_ != nullptr) env_->ReleaseStringUTFChars(string_, chars_);
    chars_ = nullptr;
}

jstring toJavaString(JNIEnv* env, const char* bytes) noexcept {
    if (bytes == nullptr) return nullptr;
    return toJavaString(env, bytes, std::strlen(bytes));
}

jstring toJavaString(JNIEnv* env, const char* bytes, std::size_t length) noexcept {
    if (bytes == nullptr) return nullptr;
    // NewStringUTF reads NUL-terminated text; the fast paths need the terminator right at length.
    // Plain ASCII, the common case, is told apart cheaply; other text that the JVM reads as it is
    // still goes straight to NewStringUTF.
    if (bytes[length] == '\0' && (isPlainAscii(bytes, length) || isJvmReadableUtf8(bytes, length))) {
        return env->NewStringUTF(bytes);
    }
    constexpr std::size_t kStackUnits = 512;
    jchar stackUnits[kStackUnits];
    std::unique_ptr<jchar, decltype(&std::free)> heapUnits(nullptr, &std::free);
    jchar* units = stackUnits;
    if (length > kStackUnits) {
        heapUnits.reset(static_cast<jchar*>(std::malloc(length * sizeof(jchar))));
        if (!heapUnits) {
            raise(env, kOutOfMemoryCode, "out of memory decoding UTF-8 text");
            return nullptr;
        }
        units = heapUnits.get();
    }
    const std::size_t count = decodeUtf8(bytes, length, units);
    return env->NewString(units, static_cast<jsize>(count));
}

jstring toJavaStringUpToZero(JNIEnv* env, const char* bytes, std::size_t length) noexcept {
    if (bytes[length] == '\0' && isPlainAscii(bytes, length)) return env->NewStringUTF(bytes);
    if (const void* zero = std::memchr(bytes, '\0', length)) {
        length = static_cast<std::size_t>(static_cast<const char*>(zero) - bytes);
    }
    return toJavaString(env, bytes, length);
}

}  // namespace tidewire
