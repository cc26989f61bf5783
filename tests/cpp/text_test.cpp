// UTF-8 conversions between the JVM's modified form and the standard form.
#include "bridge/text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace tidewire {
namespace {

std::string standardize(const std::string& modified) {
    std::string out(modified.size(), '\0');
    out.resize(standardizeUtf8(modified.data(), modified.size(), out.data()));
    return out;
}

std::u16string decode(const std::string& bytes) {
    std::vector<jchar> units(bytes.size() + 1);
    const std::size_t n = decodeUtf8(bytes.data(), bytes.size(), units.data());
    return std::u16string(units.begin(), units.begin() + static_cast<std::ptrdiff_t>(n));
}

TEST(StandardizeUtf8, RewritesSurrogatesOnly) {
    struct Case {
        std::string modified, standard;
        bool surrogates;
    };
    const std::vector<Case> cases = {
        {"plain ascii", "plain ascii", false},
        {"caf\xC3\xA9 \xE2\x82\xAC", "caf\xC3\xA9 \xE2\x82\xAC", false},
        {"a\xC0\x80z", "a\xC0\x80z", false},                             // U+0000 stays C0 80
        {"a\xED\xA0\xBD\xED\xB8\x80z", "a\xF0\x9F\x98\x80z", true},      // U+1F600 from its surrogates
        {"\xED\xAF\xBF\xED\xBF\xBF", "\xF4\x8F\xBF\xBF", true},          // U+10FFFF
        {"x\xED\xA0\xBDy", "x\xEF\xBF\xBDy", true},                      // lone high surrogate
        {"x\xED\xB8\x80", "x\xEF\xBF\xBD", true},                        // lone low surrogate at the end
        {"\xED\xB8\x80\xED\xA0\xBD", "\xEF\xBF\xBD\xEF\xBF\xBD", true},  // low before high: two lone
        {"\xED\x9F\xBF", "\xED\x9F\xBF", false},                         // U+D7FF is no surrogate
    };
    for (const Case& c : cases) {
        EXPECT_EQ(containsSurrogates(c.modified.data(), c.modified.size()), c.surrogates) << c.modified;
        EXPECT_EQ(standardize(c.modified), c.standard) << c.modified;
    }
}

TEST(DecodeUtf8, ExactAndReplacing) {
    struct Case {
        std::string bytes;
        std::u16string text;
        bool jvmReadable;
    };
    const std::vector<Case> cases = {
        {"", u"", true},
        {"hello", u"hello", true},
        {"a\xF0\x9F\x98\x80z", u"a\U0001F600z", false},
        {"\xE2\x82\xAC\xC3\xA9", u"\u20AC\u00E9", true},
        {"\xEF\xBF\xBD", u"\uFFFD", true},                              // a real U+FFFD is valid text
        {"a\xFFz", u"a\uFFFDz", false},                                 // byte that never occurs
        {std::string("a\xC0\x80z"), std::u16string(u"a\0z", 3), true},  // C0 80 is U+0000
        {"a\xC0\xAFz", u"a\uFFFD\uFFFDz", false},                       // any other overlong form is bad
        {"\xE2\x82", u"\uFFFD", false},                                 // truncated sequence: one replacement
        {"\xE2\x82z", u"\uFFFDz", false},
        {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD", false},            // encoded surrogate is invalid
        {"\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD", false},  // beyond U+10FFFF
        {"\xF0\x9F\x98", u"\uFFFD", false},                        // truncated four-byte sequence
        {"\x80\x80", u"\uFFFD\uFFFD", false},                      // lone continuation bytes
    };
    for (const Case& c : cases) {
        EXPECT_EQ(decode(c.bytes), c.text) << c.bytes;
        EXPECT_EQ(isJvmReadableUtf8(c.bytes.data(), c.bytes.size()), c.jvmReadable) << c.bytes;
    }
}

// The UTF-8 form of a code point, as the standard defines it.
std::string encode(std::uint32_t codePoint) {
    std::string out;
    if (codePoint < 0x80) {
        out += static_cast<char>(codePoint);
    } else if (codePoint < 0x800) {
        out += static_cast<char>(0xC0 | (codePoint >> 6));
        out += static_cast<char>(0x80 | (codePoint & 0x3F));
    } else if (codePoint < 0x10000) {
        out += static_cast<char>(0xE0 | (codePoint >> 12));
        out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (codePoint & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (codePoint >> 18));
        out += static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (codePoint & 0x3F));
    }
    return out;
}

std::u16string utf16(std::uint32_t codePoint) {
    if (codePoint < 0x10000) return std::u16string(1, static_cast<char16_t>(codePoint));
    const std::uint32_t offset = codePoint - 0x10000;
    return {static_cast<char16_t>(0xD800 + (offset >> 10)), static_cast<char16_t>(0xDC00 + (offset & 0x3FF))};
}

// Bytes 0x80 to 0xFF are where a signed char and an unsigned one differ: every one of them, in
// every role it can have, whatever the signedness of char on the platform.
TEST(DecodeUtf8, EveryHighByteAlone) {
    for (int byte = 0x80; byte <= 0xFF; ++byte) {
        const std::string bytes = std::string("a") + static_cast<char>(byte) + "z";
        EXPECT_EQ(decode(bytes), u"a\uFFFDz") << byte;
        EXPECT_FALSE(isJvmReadableUtf8(bytes.data(), bytes.size())) << byte;
        EXPECT_FALSE(isPlainAscii(bytes.data(), bytes.size())) << byte;
        EXPECT_FALSE(containsSurrogates(bytes.data(), bytes.size())) << byte;
        EXPECT_EQ(standardize(bytes), bytes) << byte;
    }
}

TEST(DecodeUtf8, EveryLeadByteWithTheFirstAndLastCharacterItStarts) {
    // Each lead byte starts the characters from (lead's bits) followed by zero bits to (lead's
    // bits) followed by one bits, within the range of its sequence length; ED stops short of the
    // surrogates and F4 at U+10FFFF.
    struct Lead {
        int first, last, bits;  // lead bytes, and the bits the continuation bytes carry
        std::uint32_t lowest, highest;
        bool jvmReadable;
    };
    const std::vector<Lead> leads = {
        {0xC2, 0xDF, 6, 0x80, 0x7FF, true},
        {0xE0, 0xEF, 12, 0x800, 0xFFFF, true},
        {0xF0, 0xF4, 18, 0x10000, 0x10FFFF, false},  // the JVM's form has surrogate pairs instead
    };
    for (const Lead& lead : leads) {
        for (int byte = lead.first; byte <= lead.last; ++byte) {
            const std::uint32_t payload = static_cast<std::uint32_t>(byte) & (0x3Fu >> (lead.bits / 6));
            std::uint32_t first = std::max(lead.lowest, payload << lead.bits);
            std::uint32_t last = std::min(lead.highest, (payload << lead.bits) | ((1u << lead.bits) - 1));
            if (byte == 0xED) last = 0xD7FF;
            for (const std::uint32_t codePoint : {first, last}) {
                const std::string bytes = encode(codePoint);
                ASSERT_EQ(static_cast<unsigned char>(bytes[0]), byte) << std::hex << codePoint;
                EXPECT_EQ(decode(bytes), utf16(codePoint)) << std::hex << codePoint;
                EXPECT_EQ(isJvmReadableUtf8(bytes.data(), bytes.size()), lead.jvmReadable) << std::hex << codePoint;
                EXPECT_EQ(standardize(bytes), bytes) << std::hex << codePoint;
            }
        }
    }
    // The bytes that start no character: continuation bytes, the overlong C0 and C1, and F5 to
    // FF. Each is one replacement, and so is the continuation byte after it.
    for (int byte = 0x80; byte <= 0xFF; ++byte) {
        if ((byte >= 0xC2 && byte <= 0xF4)) continue;
        for (const char next : {'\x81', '\xBF'}) {
            const std::string bytes = std::string(1, static_cast<char>(byte)) + next;
            EXPECT_EQ(decode(bytes), u"\uFFFD\uFFFD") << byte;
            EXPECT_FALSE(isJvmReadableUtf8(bytes.data(), bytes.size())) << byte;
        }
    }
}

TEST(DecodeUtf8, EveryByteAfterATwoByteLead) {
    // Only 80..BF continue a sequence; anything else ends it as one replacement and is read on
    // its own.
    for (int byte = 0x00; byte <= 0xFF; ++byte) {
        const std::string bytes = std::string("\xC3") + static_cast<char>(byte);
        std::u16string expected;
        if (byte >= 0x80 && byte <= 0xBF) {
            expected = utf16(0xC0 | static_cast<std::uint32_t>(byte & 0x3F));
        } else {
            expected = u"\uFFFD" + (byte < 0x80 ? std::u16string(1, static_cast<char16_t>(byte)) : u"\uFFFD");
        }
        EXPECT_EQ(decode(bytes), expected) << byte;
        EXPECT_EQ(isJvmReadableUtf8(bytes.data(), bytes.size()), byte >= 0x80 && byte <= 0xBF) << byte;
    }
}

TEST(DecodeUtf8, LongTextCrossesTheAsciiFastPath) {
    std::string bytes(1000, 'x');
    EXPECT_TRUE(isJvmReadableUtf8(bytes.data(), bytes.size()));
    bytes[997] = '\xF0';  // a bad byte after many ASCII words
    EXPECT_FALSE(isJvmReadableUtf8(bytes.data(), bytes.size()));
    const std::u16string text = decode(bytes);
    EXPECT_EQ(text.size(), 1000u);
    EXPECT_EQ(text[997], u'\uFFFD');
}

TEST(IsPlainAscii, EveryLengthAndPosition) {
    // Every length up to three words, a bad or a boundary byte at every position: the word-wise
    // test with its overlapping last word must see each one.
    for (std::size_t length = 0; length <= 24; ++length) {
        std::string text(length, 'a');
        EXPECT_TRUE(isPlainAscii(text.data(), length)) << length;
        for (std::size_t at = 0; at < length; ++at) {
            for (const char bad : {'\x00', '\x80', '\xC3', '\xFF'}) {
                std::string probe = text;
                probe[at] = bad;
                EXPECT_FALSE(isPlainAscii(probe.data(), length)) << length << " " << at << " " << int(bad);
            }
            for (const char good : {'\x01', '\x7F'}) {
                std::string probe = text;
                probe[at] = good;
                EXPECT_TRUE(isPlainAscii(probe.data(), length)) << length << " " << at << " " << int(good);
            }
        }
    }
}

TEST(DecodeUtf8, JvmReadableAgreesWithTheDecoder) {
    // Text is JVM-readable exactly when decoding it replaces nothing and yields no surrogate pair.
    // The alphabet mixes ASCII with pieces of valid, overlong, surrogate and four-byte sequences,
    // and lacks BF and BD, so that a U+FFFD in the decoded text always marks a replacement.
    const char alphabet[] = {'a',    '\xC3', '\xA9', '\xE2', '\x82', '\xAC', '\xF0', '\x9F',
                             '\x80', '\xC0', '\xED', '\xA0', '\xFF', '\xE0', '\xC2'};
    std::uint32_t seed = 12345;
    for (int round = 0; round < 20000; ++round) {
        seed = seed * 1103515245u + 12345u;
        std::string bytes((seed >> 16) % 20, 'a');
        for (char& byte : bytes) {
            seed = seed * 1103515245u + 12345u;
            byte = alphabet[(seed >> 16) % sizeof alphabet];
        }
        const std::u16string text = decode(bytes);
        bool expected = true;
        for (const char16_t unit : text) expected &= unit != u'\uFFFD' && (unit < 0xD800 || unit > 0xDFFF);
        ASSERT_EQ(isJvmReadableUtf8(bytes.data(), bytes.size()), expected) << bytes;
    }
}

}  // namespace
}  // namespace tidewire
