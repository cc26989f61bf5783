package com.velk.replication.tests;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.velk.replication.backend.lpq.LTideWire;
import com.velk.replication.testkit.NativeMemory;
import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.security.MessageDigest;
import java.security.NoSuchAlgorithmException;
import java.util.HexFormat;
import java.util.List;
import java.util.function.LongConsumer;
import java.util.stream.Stream;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.function.Executable;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;

/** Escaping, printing, passwords and encodings, against the test cluster where a connection matters. */
class UtilitiesTest extends ConnectedTest {
    private static final int PGRES_TUPLES_OK = 2;
    private static final int PG_UTF8 = 6;

    private static long utf8Length(String text) {
        return text.getBytes(StandardCharsets.UTF_8).length;
    }

    @Test
    void escapedLiteralAndIdentifierWorkInARealQuery() {
        String value = "it's a \\ 😀 and 𝄞";
        String name = "wö\"rd 😀";
        String literal = LTideWire.PQescapeLiteral(conn, value, utf8Length(value));
        String identifier = LTideWire.PQescapeIdentifier(conn, name, utf8Length(name));
        assertEquals("\"wö\"\"rd 😀\"", identifier);
        long res = Sql.exec(conn, "SELECT " + literal + " AS " + identifier, PGRES_TUPLES_OK);
        assertEquals(value, LTideWire.PQgetvalue(res, 0, 0));
        assertEquals(name, LTideWire.PQfname(res, 0));
        LTideWire.PQclear(res);

        assertEquals("'it'", LTideWire.PQescapeLiteral(conn, "it's", 2), "length counts bytes taken");
        assertEquals("'😀'", LTideWire.PQescapeLiteral(conn, "😀x", 4));
        assertEquals("'😀x'", LTideWire.PQescapeLiteral(conn, "😀x", 6), "the terminating zero ends the text");
        assertEquals("\"\"", LTideWire.PQescapeIdentifier(conn, "ignored", 0));
    }

    @Test
    void escapeStringCountsTheBytesWritten() {
        long error = NativeMemory.calloc(4);
        NativeMemory.putInt(error, 7);
        assertEquals(5, LTideWire.PQescapeStringConn(conn, null, "it's", 4, error));
        assertEquals(0, NativeMemory.getInt(error), "libpq's error flag");
        assertEquals(6, LTideWire.PQescapeStringConn(conn, "", "'😀", 5, 0));
        assertEquals(4, LTideWire.PQescapeString(null, "a'b", 3));
        assertEquals(0, LTideWire.PQescapeString(null, "", 1));
        NativeMemory.free(error);
    }

    static Stream<Arguments> refusedArguments() {
        // A count beyond the text is libpq's to take (ByteCountsTest); a negative one counts nothing.
        String negative = "length is %d but must not be negative";
        return Stream.of(
                Arguments.of("PQescapeLiteral count", IndexOutOfBoundsException.class, negative.formatted(-1),
                        (CallOn) conn -> LTideWire.PQescapeLiteral(conn, "abc", -1)),
                Arguments.of("PQescapeIdentifier count", IndexOutOfBoundsException.class,
                        negative.formatted(Long.MIN_VALUE),
                        (CallOn) conn -> LTideWire.PQescapeIdentifier(conn, "😀", Long.MIN_VALUE)),
                Arguments.of("PQescapeStringConn count", IndexOutOfBoundsException.class, negative.formatted(-6),
                        (CallOn) conn -> LTideWire.PQescapeStringConn(conn, null, "abc", -6, 0)),
                Arguments.of("PQescapeString count", IndexOutOfBoundsException.class, negative.formatted(-1),
                        (CallOn) conn -> LTideWire.PQescapeString(null, "abc", -1)),
                Arguments.of("PQescapeLiteral null", NullPointerException.class, "str is null",
                        (CallOn) conn -> LTideWire.PQescapeLiteral(conn, null, 0)),
                Arguments.of("PQescapeIdentifier null", NullPointerException.class, "str is null",
                        (CallOn) conn -> LTideWire.PQescapeIdentifier(conn, null, 0)),
                Arguments.of("PQescapeStringConn null", NullPointerException.class, "from is null",
                        (CallOn) conn -> LTideWire.PQescapeStringConn(conn, "", null, 0, 0)),
                Arguments.of("PQescapeString null", NullPointerException.class, "from is null",
                        (CallOn) conn -> LTideWire.PQescapeString("", null, 0)),
                Arguments.of("PQmblen null", NullPointerException.class, "s is null",
                        (CallOn) conn -> LTideWire.PQmblen(null, PG_UTF8)),
                Arguments.of("PQdsplen null", NullPointerException.class, "s is null",
                        (CallOn) conn -> LTideWire.PQdsplen(null, PG_UTF8)),
                Arguments.of("PQencryptPassword passwd", NullPointerException.class, "passwd is null",
                        (CallOn) conn -> LTideWire.PQencryptPassword(null, "user")),
                Arguments.of("PQencryptPassword user", NullPointerException.class, "user is null",
                        (CallOn) conn -> LTideWire.PQencryptPassword("secret", null)),
                Arguments.of("PQprint ps", NullPointerException.class, "ps is null",
                        (CallOn) conn -> LTideWire.PQprint(0, 0, 0, null)));
    }

    /** One call of an entry point on the test's connection. */
    interface CallOn {
        void call(long conn);
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("refusedArguments")
    void refusedWithoutCallingLibpq(String name, Class<? extends Throwable> type, String message, CallOn call) {
        Executable executable = () -> call.call(conn);
        assertEquals(message, assertThrows(type, executable).getMessage());
    }

    @Test
    void byteaRoundTripThroughNativeMemory() {
        byte[] bytes = {0, 1, 'a', (byte) 0xff, '\\'};
        long from = NativeMemory.calloc(bytes.length);
        NativeMemory.putBytes(from, bytes);
        long length = NativeMemory.calloc(8);
        long escaped = LTideWire.PQescapeByteaConn(conn, from, bytes.length, length);
        assertNotEquals(0, escaped);
        assertEquals("\\x000161ff5c", NativeMemory.getCStringUtf8(escaped));
        assertEquals(13, NativeMemory.getLong(length), "with the terminating zero");

        long unescaped = LTideWire.PQunescapeBytea(escaped, length);
        assertEquals(bytes.length, NativeMemory.getLong(length));
        assertArrayEquals(bytes, NativeMemory.getBytes(unescaped, bytes.length));
        LTideWire.PQfreemem(unescaped);
        LTideWire.PQfreemem(escaped);

        // The form without a connection is libpq's choice; it must unescape to the same bytes.
        long old = LTideWire.PQescapeBytea(from, bytes.length, length);
        long back = LTideWire.PQunescapeBytea(old, length);
        assertArrayEquals(bytes, NativeMemory.getBytes(back, (int) NativeMemory.getLong(length)));
        LTideWire.PQfreemem(back);
        LTideWire.PQfreemem(old);
        NativeMemory.free(length);
        NativeMemory.free(from);
    }

    /** What `print` writes to a new C stream, read back from its file. */
    private static String printed(LongConsumer print) throws IOException {
        Path file = Files.createTempFile("tidewire-print", ".txt");
        long stream = NativeMemory.fopen(file.toString(), "w");
        assertNotEquals(0, stream);
        try {
            print.accept(stream);
        } finally {
            assertEquals(0, NativeMemory.fclose(stream));
        }
        String text = Files.readString(file, StandardCharsets.UTF_8);
        Files.delete(file);
        return text;
    }

    @Test
    void resultsPrintToAStream() throws IOException {
        long res = Sql.exec(conn, "SELECT 1 AS n, 'wö 😀' AS t UNION ALL SELECT 22, NULL", PGRES_TUPLES_OK);
        long options = LTideWire.new_PQprintOpt();
        LTideWire.PQprintOpt_header_set(options, null, (char) 1);
        LTideWire.PQprintOpt_align_set(options, null, (char) 1);
        LTideWire.PQprintOpt_fieldSep_set(options, null, "|");
        assertEquals(" n|t       \n--+--------\n 1|wö 😀\n22|        \n(2 rows)\n\n",
                printed(fp -> LTideWire.PQprint(fp, res, options, null)));
        assertEquals("n  |t        |\n---|---------|\n1  |wö 😀 |\n22 |         |\n\nQuery returned 2 rows.\n",
                printed(fp -> LTideWire.PQdisplayTuples(res, fp, 1, "|", 1, 0)));
        assertEquals("1 wö 😀 \n22  \n",
                printed(fp -> LTideWire.PQdisplayTuples(res, fp, 0, null, 0, 1)));
        assertEquals("----------------------------\n| n| t|\n----------------------------\n| 1| wö 😀|\n----------------------------\n| 22| |\n----------------------------\n",
                printed(fp -> LTideWire.PQprintTuples(res, fp, 1, 0, 0)));

        LTideWire.PQprintOpt_fieldSep_set(options, null, null);
        NullPointerException e = assertThrows(NullPointerException.class,
                () -> printed(fp -> LTideWire.PQprint(fp, res, options, null)));
        assertEquals("fieldSep is null", e.getMessage());
        long unset = LTideWire.new_PQprintOpt();
        assertEquals("", printed(fp -> assertThrows(NullPointerException.class,
                () -> LTideWire.PQprint(fp, res, unset, null))), "nothing printed");
        LTideWire.delete_PQprintOpt(unset);
        LTideWire.delete_PQprintOpt(options);
        LTideWire.PQclear(res);
    }

    @Test
    void encryptedPasswordIsTheMd5DigestOfPasswordAndUser() throws NoSuchAlgorithmException {
        String password = "sécret 😀";
        String user = "ålice";
        byte[] digest = MessageDigest.getInstance("MD5")
                .digest((password + user).getBytes(StandardCharsets.UTF_8));
        assertEquals("md5" + HexFormat.of().formatHex(digest), LTideWire.PQencryptPassword(password, user));
    }

    @Test
    void encodings() {
        assertEquals(4, LTideWire.PQmblen("😀", PG_UTF8));
        assertEquals(2, LTideWire.PQmblen("é", PG_UTF8));
        assertEquals(1, LTideWire.PQmblen("", PG_UTF8));
        assertEquals(1, LTideWire.PQdsplen("a", PG_UTF8));
        assertEquals(2, LTideWire.PQdsplen("漢", PG_UTF8), "a wide character");
        assertEquals(PG_UTF8, LTideWire.pg_char_to_encoding("UTF8"));
        assertEquals(PG_UTF8, LTideWire.pg_char_to_encoding("utf-8"));
        assertEquals(-1, LTideWire.pg_char_to_encoding(null), "libpq's answer for a null name");
        assertEquals(-1, LTideWire.pg_char_to_encoding("no such encoding"));
        assertEquals("UTF8", LTideWire.pg_encoding_to_char(PG_UTF8));
        String unknown = LTideWire.pg_encoding_to_char(9999);
        assertEquals("", unknown, "an empty text, not null");
        assertEquals(1, LTideWire.pg_valid_server_encoding_id(PG_UTF8));
        assertEquals(0, LTideWire.pg_valid_server_encoding_id(LTideWire.pg_char_to_encoding("SJIS")),
                "a client-only encoding");
        String client = System.getenv("PGCLIENTENCODING");
        int expected = client == null || client.isEmpty() ? 0 : Math.max(0, LTideWire.pg_char_to_encoding(client));
        assertEquals(expected, LTideWire.PQenv2encoding());
        assertTrue(LTideWire.PQlibVersion() >= 150000, "libpq 15 or later: " + LTideWire.PQlibVersion());
    }

    /**
     * PQlibVersion is the version of the libpq this process loaded, whose file on Linux is named
     * libpq.so.5.MAJOR; a run with another libpq first on the library path names the major it
     * asked for in TIDEWIRE_EXPECT_LIBPQ_MAJOR.
     */
    @Test
    void libVersionIsThatOfTheLoadedLibpq() throws IOException {
        int major = LTideWire.PQlibVersion() / 10000;
        String expected = System.getenv("TIDEWIRE_EXPECT_LIBPQ_MAJOR");
        if (expected != null) assertEquals(Integer.parseInt(expected), major, "the libpq this run asked for");
        if (!System.getProperty("os.name").equals("Linux")) return;
        List<String> loaded = Files.readAllLines(Path.of("/proc/self/maps")).stream()
                .map(line -> line.substring(line.lastIndexOf(' ') + 1))
                .filter(file -> file.matches(".*/libpq\\.so\\.5(\\..*)?")).distinct().toList();
        assertEquals(1, loaded.size(), "one libpq in the process: " + loaded);
        assertEquals("libpq.so.5." + major, Path.of(loaded.get(0)).toRealPath().getFileName().toString());
    }
}
