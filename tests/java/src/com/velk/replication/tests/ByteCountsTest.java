package com.velk.replication.tests;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assertions.fail;

import com.velk.replication.backend.lpq.LTideWire;
import com.velk.replication.testkit.NativeMemory;
import com.velk.replication.testkit.PlainLibpq;
import java.util.ArrayList;
import java.util.LinkedHashSet;
import java.util.List;
import java.util.Set;
import java.util.function.IntUnaryOperator;
import java.util.stream.Stream;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;

/**
 * The byte counts and buffer sizes that the escapes, PQsetvalue and the reading calls take, each
 * held against plain libpq given the same bytes and the same count: the library refuses only what
 * libpq would read or write past, and otherwise answers exactly as libpq does (the escaped text,
 * the stored value, the return value, the error flag and the error text).
 */
class ByteCountsTest extends ConnectedTest {
    private static final int PGRES_COMMAND_OK = 1;
    private static final int PGRES_TUPLES_OK = 2;
    private static final int PGRES_COPY_OUT = 3;
    private static final int INV_READ = 0x40000;
    private static final int INV_WRITE = 0x20000;
    private static final int SEEK_SET = 0;

    /** The bytes the library hands libpq for `text`: its standard UTF-8 form, as NativeMemory makes it. */
    static byte[] bytesOf(String text) {
        long address = com.velk.replication.backend.lpq.NativeMemory.newString(text);
        try {
            return NativeMemory.getBytes(address, com.velk.replication.backend.lpq.NativeMemory.utf8Length(text));
        } finally {
            NativeMemory.free(address);
        }
    }

    /** `bytes` read back as the library reads libpq's text; null for null. */
    static String decoded(byte[] bytes) {
        if (bytes == null) return null;
        long address = NativeMemory.newCString(bytes);
        try {
            return com.velk.replication.backend.lpq.NativeMemory.getString(address, bytes.length);
        } finally {
            NativeMemory.free(address);
        }
    }

    /** The JVM's own length of `text` in modified UTF-8, which counts a character beyond U+FFFF as 6. */
    static int modifiedUtf8Length(String text) {
        int length = 0;
        for (char c : text.toCharArray()) length += c != 0 && c < 0x80 ? 1 : c < 0x800 ? 2 : 3;
        return length;
    }

    /** `text` with U+0000 and unpaired surrogates written as escapes, for test names. */
    static String label(String text) {
        StringBuilder label = new StringBuilder();
        for (int i = 0; i < text.length(); i++) {
            char c = text.charAt(i);
            boolean paired = Character.isHighSurrogate(c) && i + 1 < text.length()
                    && Character.isLowSurrogate(text.charAt(i + 1));
            if (paired) {
                label.append(c).append(text.charAt(++i));
            } else if (c == 0 || Character.isSurrogate(c)) {
                label.append(String.format("\\u%04X", (int) c));
            } else {
                label.append(c);
            }
        }
        return label.toString();
    }

    // --- The four text escapes -------------------------------------------------------------------

    static Stream<Arguments> escapeCounts() {
        List<Arguments> cases = new ArrayList<>();
        String[] texts = {"abc", "it's a \\ 'q'", "😀", "a😀z'", "€uro", "x\u0000y", "\uD800 lone", ""};
        for (String text : texts) {
            long bytes = bytesOf(text).length;
            Set<Long> counts = new LinkedHashSet<>(List.of(0L, 1L, Math.max(0, bytes - 1), bytes, bytes + 1,
                    (long) modifiedUtf8Length(text), 100L, Long.MAX_VALUE, (1L << 32) + 2));
            for (long count : counts) cases.add(Arguments.of(label(text), text, count));
        }
        return cases.stream();
    }

    @ParameterizedTest(name = "\"{0}\" with {2}")
    @MethodSource("escapeCounts")
    void escapesAnswerAsLibpqDoes(String label, String text, long count) {
        byte[] bytes = bytesOf(text);

        String literal = LTideWire.PQescapeLiteral(conn, text, count);
        String literalError = LTideWire.PQerrorMessage(conn);
        assertEquals(decoded(PlainLibpq.escapeLiteral(conn, bytes, count)), literal, "PQescapeLiteral");
        assertEquals(LTideWire.PQerrorMessage(conn), literalError, "PQescapeLiteral's error text");

        String identifier = LTideWire.PQescapeIdentifier(conn, text, count);
        String identifierError = LTideWire.PQerrorMessage(conn);
        assertEquals(decoded(PlainLibpq.escapeIdentifier(conn, bytes, count)), identifier, "PQescapeIdentifier");
        assertEquals(LTideWire.PQerrorMessage(conn), identifierError, "PQescapeIdentifier's error text");

        long error = NativeMemory.calloc(4);
        try {
            NativeMemory.putInt(error, 7);
            long written = LTideWire.PQescapeStringConn(conn, null, text, count, error);
            String stringError = LTideWire.PQerrorMessage(conn);
            PlainLibpq.Escaped plain = PlainLibpq.escapeString(conn, bytes, count);
            assertNotNull(plain.text(), "libpq wrote within twice the text's bytes plus one");
            assertEquals(plain.count(), written, "PQescapeStringConn");
            assertEquals(plain.error(), NativeMemory.getInt(error), "PQescapeStringConn's error flag");
            assertEquals(LTideWire.PQerrorMessage(conn), stringError, "PQescapeStringConn's error text");
        } finally {
            NativeMemory.free(error);
        }

        assertEquals(PlainLibpq.escapeString(0, bytes, count).count(), LTideWire.PQescapeString(null, text, count),
                "PQescapeString");
    }

    @Test
    void theJvmsOwnLengthOfASupplementaryCharacterEscapesTheWholeText() {
        assertEquals(6, modifiedUtf8Length("😀"));
        assertEquals("'😀'", LTideWire.PQescapeLiteral(conn, "😀", 6));
        assertEquals("\"😀\"", LTideWire.PQescapeIdentifier(conn, "😀", 6));
        assertEquals(4, LTideWire.PQescapeStringConn(conn, null, "😀", 6, 0));
        assertEquals(8, LTideWire.PQescapeString(null, "'😀'", Long.MAX_VALUE), "both quotes doubled");
        // Two of the character's four bytes are an incomplete character, as in libpq.
        assertEquals(null, LTideWire.PQescapeLiteral(conn, "😀", 2));
        assertEquals("incomplete multibyte character\n", LTideWire.PQerrorMessage(conn));
    }

    // --- PQsetvalue -------------------------------------------------------------------------------

    private long textResult() {
        long source = Sql.exec(conn, "SELECT 'x'::text AS v WHERE false", PGRES_TUPLES_OK);
        long res = LTideWire.PQcopyResult(source, LTideWire.PG_COPYRES_ATTRS_get());
        LTideWire.PQclear(source);
        assertNotEquals(0, res);
        return res;
    }

    static Stream<Arguments> setvalueLengths() {
        // "a😀z" has 6 bytes in UTF-8; the JVM's own form has 8.
        return Stream.of(
                Arguments.of("a😀z", 6), Arguments.of("a😀z", 7), Arguments.of("a😀z", 3), Arguments.of("a😀z", 1),
                Arguments.of("a😀z", 0), Arguments.of("a😀z", -1), Arguments.of("a😀z", -2), Arguments.of("a😀z", -7),
                Arguments.of("a😀z", Integer.MIN_VALUE), Arguments.of("x\u0000y", 4), Arguments.of("x\u0000y", 2),
                Arguments.of("", 1), Arguments.of("", 0), Arguments.of("", -2), Arguments.of(null, 5),
                Arguments.of(null, 100), Arguments.of(null, -1), Arguments.of(null, -3), Arguments.of(null, 0));
    }

    @ParameterizedTest(name = "[{index}] len {1}")
    @MethodSource("setvalueLengths")
    void setvalueStoresWhatLibpqStores(String value, int len) {
        long mine = textResult();
        long plain = textResult();
        try {
            assertEquals(PlainLibpq.setvalue(plain, 0, 0, value == null ? null : bytesOf(value), len),
                    LTideWire.PQsetvalue(mine, 0, 0, value, len));
            assertEquals(1, LTideWire.PQntuples(plain));
            assertEquals(LTideWire.PQntuples(plain), LTideWire.PQntuples(mine));
            assertEquals(LTideWire.PQgetisnull(plain, 0, 0), LTideWire.PQgetisnull(mine, 0, 0), "SQL NULL");
            assertEquals(LTideWire.PQgetlength(plain, 0, 0), LTideWire.PQgetlength(mine, 0, 0));
            assertArrayEquals(PlainLibpq.value(plain, 0, 0), PlainLibpq.value(mine, 0, 0));
        } finally {
            LTideWire.PQclear(mine);
            LTideWire.PQclear(plain);
        }
    }

    static Stream<Arguments> setvalueLengthsBeyondTheValue() {
        return Stream.of(
                Arguments.of("a😀z", 8, "len is 8 but value holds 7 bytes with its terminating zero"),
                Arguments.of("😀", 6, "len is 6 but value holds 5 bytes with its terminating zero"),
                Arguments.of("a😀z", Integer.MAX_VALUE,
                        "len is 2147483647 but value holds 7 bytes with its terminating zero"),
                Arguments.of("", 2, "len is 2 but value holds 1 bytes with its terminating zero"));
    }

    /** libpq copies exactly len bytes: beyond the value and its terminator it would read past them. */
    @ParameterizedTest(name = "\"{0}\" with {1}")
    @MethodSource("setvalueLengthsBeyondTheValue")
    void setvalueRefusesWhatLibpqWouldReadPast(String value, int len, String message) {
        long res = textResult();
        try {
            IndexOutOfBoundsException e = assertThrows(IndexOutOfBoundsException.class,
                    () -> LTideWire.PQsetvalue(res, 0, 0, value, len));
            assertEquals(message, e.getMessage());
            assertEquals(0, LTideWire.PQntuples(res), "nothing stored");
        } finally {
            LTideWire.PQclear(res);
        }
    }

    // --- lo_read, PQgetline, PQgetlineAsync ---------------------------------------------------------

    static Stream<Long> loReadLengths() {
        return Stream.of(0L, 3L, 10L, 11L, 100L, (long) Integer.MAX_VALUE + 1, -1L, -2L, Long.MAX_VALUE,
                Long.MIN_VALUE, (1L << 32) + 4);
    }

    @ParameterizedTest(name = "len {0}")
    @MethodSource("loReadLengths")
    void loReadAnswersAsLibpqDoes(long len) {
        LTideWire.PQclear(Sql.exec(conn, "BEGIN", PGRES_COMMAND_OK));
        long res = Sql.exec(conn, "SELECT lo_from_bytea(0, '0123456789')", PGRES_TUPLES_OK);
        long oid = Long.parseLong(LTideWire.PQgetvalue(res, 0, 0));
        LTideWire.PQclear(res);
        long box = NativeMemory.calloc(4);
        NativeMemory.putInt(box, (int) oid);
        int fd = LTideWire.lo_open(conn, box, INV_READ | INV_WRITE);
        NativeMemory.free(box);
        assertTrue(fd >= 0, LTideWire.PQerrorMessage(conn));

        assertEquals(0, LTideWire.lo_lseek(conn, fd, 0, SEEK_SET));
        int read = LTideWire.lo_read(conn, fd, null, len);
        String readError = LTideWire.PQerrorMessage(conn);
        int position = LTideWire.lo_tell(conn, fd);

        assertEquals(0, LTideWire.lo_lseek(conn, fd, 0, SEEK_SET));
        assertEquals(PlainLibpq.loRead(conn, fd, len), read);
        assertEquals(LTideWire.PQerrorMessage(conn), readError);
        assertEquals(LTideWire.lo_tell(conn, fd), position);

        long size = NativeMemory.asSizeT(len);
        if (Long.compareUnsigned(size, Integer.MAX_VALUE) > 0) {
            assertEquals(-1, read);
            assertEquals("argument of lo_read exceeds integer range\n", readError);
        } else {
            assertEquals(Math.min(size, 10), read, readError);
        }
        LTideWire.PQclear(Sql.exec(conn, "ROLLBACK", PGRES_COMMAND_OK));
    }

    /**
     * One answer of a reading call in a sequence: libpq's number and error text, or the text of
     * the exception the library refused the call with.
     */
    record Answer(int result, String error) {}

    /**
     * Runs a COPY of four rows out and reads it with `read` for each size in turn, then ends the
     * COPY: the answers in order, PQendcopy's last. A PQgetlineAsync answer of 0 for a size above 0 only means that
     * no row is complete yet; then input is read and the same size asked again.
     */
    private List<Answer> readCopy(List<Integer> sizes, IntUnaryOperator read, boolean async) {
        LTideWire.PQclear(Sql.exec(conn,
                "COPY (VALUES (U&'x\\+01F600'), ('plain'), (U&'\\20AC\\20AC'), ('')) TO STDOUT", PGRES_COPY_OUT));
        List<Answer> answers = new ArrayList<>();
        long deadline = System.nanoTime() + 60_000_000_000L;
        for (int size : sizes) {
            Answer answer;
            while (true) {
                try {
                    answer = new Answer(read.applyAsInt(size), LTideWire.PQerrorMessage(conn));
                } catch (IndexOutOfBoundsException refused) {
                    answer = new Answer(Integer.MIN_VALUE, refused.getMessage());
                }
                if (!(async && size > 0 && answer.result() == 0)) break;
                if (System.nanoTime() > deadline) fail("no COPY data arrived");
                assertEquals(1, LTideWire.PQconsumeInput(conn), LTideWire.PQerrorMessage(conn));
                StreamingTest.sleep(5);
            }
            answers.add(answer);
        }
        answers.add(new Answer(LTideWire.PQendcopy(conn), LTideWire.PQerrorMessage(conn)));
        for (int results = 0; ; results++) {
            long res = LTideWire.PQgetResult(conn);
            if (res == 0) break;
            assertEquals(PGRES_COMMAND_OK, LTideWire.PQresultStatus(res), LTideWire.PQresultErrorMessage(res));
            LTideWire.PQclear(res);
            assertTrue(results < 1, "one result ends the COPY");
        }
        return answers;
    }

    /** Sizes at, below and beyond each row ("x😀" has 5 bytes in UTF-8, 7 in the JVM's form). */
    private static final List<Integer> LINE_SIZES =
            List.of(-5, 0, 1, 2, 3, 4, 4, 5, 6, 7, Integer.MIN_VALUE, 8, 6, 256, 7, 3, 2, 256, 256, 256, 3);

    @Test
    void getlineAnswersAsLibpqDoes() {
        List<Answer> mine = readCopy(LINE_SIZES, length -> LTideWire.PQgetline(conn, null, length), false);
        List<Answer> plain = readCopy(LINE_SIZES, length -> PlainLibpq.getline(conn, length), false);
        assertEquals(plain, mine);
        // Sizes below 1 never had a buffer, and libpq answered EOF to them without touching one.
        assertEquals(new Answer(-1, ""), mine.get(0));
        assertEquals(new Answer(-1, ""), mine.get(1));
        // After the end of the data libpq answers EOF and adds its reason to the connection's text.
        Answer afterTheEnd = mine.get(mine.size() - 2);
        assertEquals(-1, afterTheEnd.result());
        assertTrue(afterTheEnd.error().endsWith("PQgetline: not doing text COPY OUT\n"), afterTheEnd.error());
    }

    @Test
    void getlineAsyncAnswersAsLibpqDoesAndRefusesOnlyANegativeSize() {
        List<Integer> sizes = List.of(0, 1, 3, -1, 4, 5, 6, 7, 0, 256, 256, 6, Integer.MIN_VALUE, 6, 256, 256);
        List<Answer> mine = readCopy(sizes, bufsize -> LTideWire.PQgetlineAsync(conn, null, bufsize), true);
        // libpq would copy a waiting row into a buffer with a negative size taken as unsigned: the
        // refused calls are left out on the plain side, and consumed nothing on this one.
        List<Answer> plain = readCopy(sizes, bufsize -> bufsize < 0
                ? refused("bufsize is " + bufsize + " but must not be negative")
                : PlainLibpq.getlineAsync(conn, bufsize), true);
        assertEquals(plain, mine);
        assertEquals(new Answer(Integer.MIN_VALUE, "bufsize is -1 but must not be negative"), mine.get(3));
        assertEquals(-1, mine.get(mine.size() - 2).result(), "the COPY ended");
    }

    private static int refused(String message) {
        throw new IndexOutOfBoundsException(message);
    }
}
