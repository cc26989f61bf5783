package com.velk.replication.tests;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNull;

import com.velk.replication.backend.lpq.LTideWire;
import com.velk.replication.testkit.NativeMemory;
import java.io.ByteArrayOutputStream;
import java.nio.charset.StandardCharsets;
import java.util.List;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.MethodSource;

/**
 * Text crosses as standard UTF-8 in both directions, exactly: a record string setter stores the
 * bytes that the bridge's string argument rule gives, and a record string getter decodes the bytes
 * of the field by the string result rule. PGnotify.relname (at offset 0) carries the text.
 */
class TextCrossingTest {
    private long record;

    @BeforeEach
    void makeRecord() {
        record = LTideWire.new_PGnotify();
    }

    @AfterEach
    void freeRecord() {
        LTideWire.PGnotify_relname_set(record, null, null);
        LTideWire.delete_PGnotify(record);
    }

    private void store(String text) {
        LTideWire.PGnotify_relname_set(record, null, text);
    }

    private byte[] storedBytes() {
        return NativeMemory.getCString(NativeMemory.getPointer(record));
    }

    private String read() {
        return LTideWire.PGnotify_relname_get(record, null);
    }

    /** Reads `bytes` through the getter, from a field that the test wrote itself. */
    private String readBytes(byte[] bytes) {
        long text = NativeMemory.newCString(bytes);
        LTideWire.PGnotify_relname_set(record, null, null);
        NativeMemory.putPointer(record, text);
        try {
            return read();
        } finally {
            NativeMemory.putPointer(record, 0); // the test's text, not a setter's copy
            NativeMemory.free(text);
        }
    }

    private static byte[] bytes(int... values) {
        byte[] bytes = new byte[values.length];
        for (int i = 0; i < values.length; i++) bytes[i] = (byte) values[i];
        return bytes;
    }

    private static byte[] utf8(String text) {
        return text.getBytes(StandardCharsets.UTF_8);
    }

    // --- Java to native ---

    @Test
    void supplementaryCharacterIsStoredAsItsFourBytes() {
        store("a😀z");
        assertArrayEquals(bytes('a', 0xF0, 0x9F, 0x98, 0x80, 'z'), storedBytes());
        assertEquals("a😀z", read());
    }

    @Test
    void highestCodePointIsStoredAsItsFourBytes() {
        store("\uDBFF\uDFFF"); // U+10FFFF
        assertArrayEquals(bytes(0xF4, 0x8F, 0xBF, 0xBF), storedBytes());
        assertEquals("\uDBFF\uDFFF", read());
    }

    /** A string with unpaired surrogates, and the standard UTF-8 bytes it is stored as. */
    record Unpaired(String text, byte[] stored, String readBack) {}

    static List<Unpaired> unpairedSurrogates() {
        byte[] replacement = bytes(0xEF, 0xBF, 0xBD);
        return List.of(
                new Unpaired("x\uD800y", concat(bytes('x'), replacement, bytes('y')), "x\uFFFDy"),
                new Unpaired("x\uDC00", concat(bytes('x'), replacement), "x\uFFFD"),
                new Unpaired("\uD83D", replacement, "\uFFFD"),
                // a low surrogate before a high one pairs with nothing: two replacements
                new Unpaired("\uDE00\uD83D", concat(replacement, replacement), "\uFFFD\uFFFD"),
                // a lone high surrogate, then a proper pair
                new Unpaired("\uD800😀", concat(replacement, bytes(0xF0, 0x9F, 0x98, 0x80)), "\uFFFD😀"));
    }

    @ParameterizedTest
    @MethodSource("unpairedSurrogates")
    void unpairedSurrogateIsStoredAsReplacement(Unpaired c) {
        store(c.text());
        assertArrayEquals(c.stored(), storedBytes());
        assertEquals(c.readBack(), read());
    }

    @Test
    void nulCharacterIsStoredAsC080AndReadBack() {
        store("a\u0000b");
        assertArrayEquals(bytes('a', 0xC0, 0x80, 'b'), storedBytes());
        assertEquals("a\u0000b", read());
        store("\u0000😀\u0000");
        assertArrayEquals(bytes(0xC0, 0x80, 0xF0, 0x9F, 0x98, 0x80, 0xC0, 0x80), storedBytes());
        assertEquals("\u0000😀\u0000", read());
    }

    @Test
    void textWithoutSupplementaryCharactersIsStoredAsItIs() {
        String text = "plain ASCII, then é, € and 한국어";
        store(text);
        assertArrayEquals(utf8(text), storedBytes());
        assertEquals(text, read());
    }

    /** 100,000 characters cycling through ASCII, two- and three-byte BMP characters and emoji. */
    private static String longMixedText() {
        String[] pieces = {"a", "é", "€", "😀", "z", "中", "\uDBFF\uDFFF", " "};
        StringBuilder text = new StringBuilder();
        for (int i = 0; text.length() < 100_000; i++) text.append(pieces[i % pieces.length]);
        return text.toString();
    }

    static List<String> longTexts() {
        return List.of(
                longMixedText(),
                "x".repeat(100_000),
                "é€中".repeat(33_334),
                "y".repeat(99_990) + "😀", // the only supplementary character comes last
                "😀" + "w".repeat(99_998));
    }

    @ParameterizedTest
    @MethodSource("longTexts")
    void longTextRoundTripsBothWays(String text) {
        store(text);
        byte[] expected = utf8(text);
        byte[] stored = storedBytes();
        assertEquals(expected.length, stored.length);
        assertArrayEquals(expected, stored);
        assertEquals(text, read());
        assertEquals(text, readBytes(expected));
    }

    // --- Native to Java ---

    @Test
    void supplementaryCharacterIsReadFromItsFourBytes() {
        assertEquals("a😀z", readBytes(bytes('a', 0xF0, 0x9F, 0x98, 0x80, 'z')));
        assertEquals("\uD800\uDC00", readBytes(bytes(0xF0, 0x90, 0x80, 0x80))); // U+10000
    }

    /** Bytes that are not valid UTF-8 and the string they read as: U+FFFD per bad sequence. */
    record Invalid(String name, byte[] bytes, String text) {
        @Override
        public String toString() {
            return name;
        }
    }

    static List<Invalid> invalidBytes() {
        return List.of(
                new Invalid("a byte that is never UTF-8", bytes('a', 0xFF, 'b'), "a\uFFFDb"),
                new Invalid("a lone continuation byte", bytes('a', 0x80, 'b'), "a\uFFFDb"),
                new Invalid("a truncated sequence at the end", bytes('o', 'k', 0xE2, 0x82), "ok\uFFFD"),
                new Invalid("a truncated four-byte sequence, then text", bytes(0xF0, 0x9F, 0x98, 'z', 'z'),
                        "\uFFFDzz"),
                new Invalid("an overlong slash", bytes(0xC0, 0xAF, '/'), "\uFFFD\uFFFD/"),
                new Invalid("an overlong three-byte form", bytes(0xE0, 0x80, 0xAF), "\uFFFD\uFFFD\uFFFD"),
                new Invalid("surrogates encoded as three bytes each (CESU-8)",
                        bytes(0xED, 0xA0, 0xBD, 0xED, 0xB8, 0x80), "\uFFFD".repeat(6)),
                new Invalid("beyond U+10FFFF", bytes(0xF4, 0x90, 0x80, 0x80, '!'), "\uFFFD".repeat(4) + "!"),
                new Invalid("a lead byte F5", bytes(0xF5, 'x'), "\uFFFDx"),
                new Invalid("good characters around a bad byte",
                        concat(utf8("Grüße😀"), bytes(0xFE), utf8("tail€")),
                        "Grüße😀\uFFFDtail€"));
    }

    @ParameterizedTest
    @MethodSource("invalidBytes")
    void invalidBytesReadAsReplacementNeverTruncated(Invalid c) {
        assertEquals(c.text(), readBytes(c.bytes()));
    }

    @Test
    void longTextWithInvalidBytesIsReadWhole() {
        ByteArrayOutputStream bytes = new ByteArrayOutputStream();
        StringBuilder expected = new StringBuilder();
        for (int i = 0; i < 10_000; i++) {
            bytes.writeBytes(utf8("ab€"));
            expected.append("ab€");
            if (i % 100 == 0) {
                bytes.write(0xFF);
                expected.append('\uFFFD');
            }
        }
        bytes.writeBytes(utf8("😀end"));
        expected.append("😀end");
        assertEquals(expected.toString(), readBytes(bytes.toByteArray()));
    }

    @Test
    void nullPointerReadsAsNull() {
        LTideWire.PGnotify_relname_set(record, null, null);
        assertEquals(0, NativeMemory.getPointer(record));
        assertNull(read());
    }

    @Test
    void emptyTextReadsAsEmpty() {
        assertEquals("", readBytes(new byte[0]));
    }

    private static byte[] concat(byte[]... parts) {
        ByteArrayOutputStream out = new ByteArrayOutputStream();
        for (byte[] part : parts) out.writeBytes(part);
        return out.toByteArray();
    }
}
