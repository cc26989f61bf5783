// UTF-8 conversions between the JVM's modified form and the standard form.
#include "bridge/text.h"

#include <gtest/gtest.h>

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
