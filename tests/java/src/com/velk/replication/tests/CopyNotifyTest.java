package com.velk.replication.tests;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.velk.replication.backend.lpq.LTideWire;
import com.velk.replication.testkit.NativeMemory;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.List;
import java.util.stream.Stream;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;

/**
 * COPY in both directions, the old line-oriented calls included, and notifications, on the test
 * cluster. Text beyond U+FFFF crosses as standard UTF-8 and its byte counts count those bytes.
 */
class CopyNotifyTest extends ConnectedTest {
    private static final int PGRES_COMMAND_OK = 1;
    private static final int PGRES_TUPLES_OK = 2;
    private static final int PGRES_COPY_OUT = 3;
    private static final int PGRES_COPY_IN = 4;
    private static final int PGRES_FATAL_ERROR = 7;
    private static final List<String> ROWS = List.of("plain", "wört €", "smile 😀 clef 𝄞");

    @BeforeEach
    void createTable() {
        LTideWire.PQclear(Sql.exec(conn, "CREATE TEMP TABLE t (n serial, a text)", PGRES_COMMAND_OK));
    }

    private static int utf8Length(String text) {
        return text.getBytes(StandardCharsets.UTF_8).length;
    }

    private void startCopyIn() {
        LTideWire.PQclear(Sql.exec(conn, "COPY t (a) FROM STDIN", PGRES_COPY_IN));
    }

    private void expectResult(int status) {
        long res = LTideWire.PQgetResult(conn);
        assertNotEquals(0, res, LTideWire.PQerrorMessage(conn));
        assertEquals(status, LTideWire.PQresultStatus(res), LTideWire.PQresultErrorMessage(res));
        LTideWire.PQclear(res);
        assertEquals(0, LTideWire.PQgetResult(conn));
    }

    /** The table's texts in row order, and the byte length the server stored for each. */
    private List<String> tableRows() {
        long res = Sql.exec(conn, "SELECT a || ':' || octet_length(a) FROM t ORDER BY n", PGRES_TUPLES_OK);
        List<String> rows = new ArrayList<>();
        for (int i = 0; i < LTideWire.PQntuples(res); i++) rows.add(LTideWire.PQgetvalue(res, i, 0));
        LTideWire.PQclear(res);
        return rows;
    }

    private static List<String> withLengths(List<String> texts) {
        return texts.stream().map(text -> text + ":" + utf8Length(text)).toList();
    }

    @Test
    void copyInSendsRowsExactAndEndsNormally() {
        startCopyIn();
        for (String row : ROWS) {
            String line = row + "\n";
            assertEquals(1, LTideWire.PQputCopyData(conn, line, utf8Length(line)));
        }
        assertEquals(1, LTideWire.PQputCopyData(conn, "", 0), "an empty piece is queued too");
        assertEquals(1, LTideWire.PQputCopyEnd(conn, null));
        expectResult(PGRES_COMMAND_OK);
        assertEquals(withLengths(ROWS), tableRows());
    }

    @ParameterizedTest(name = "reason [{0}]")
    @org.junit.jupiter.params.provider.ValueSource(strings = {"given up 😀 by the client", ""})
    void copyEndWithAReasonFailsTheCopyWithIt(String reason) {
        startCopyIn();
        assertEquals(1, LTideWire.PQputCopyData(conn, "never stored\n", 13));
        assertEquals(1, LTideWire.PQputCopyEnd(conn, reason));
        long res = LTideWire.PQgetResult(conn);
        assertEquals(PGRES_FATAL_ERROR, LTideWire.PQresultStatus(res));
        String message = LTideWire.PQresultErrorMessage(res);
        assertTrue(message.contains("COPY from stdin failed: " + reason), message);
        LTideWire.PQclear(res);
        assertEquals(0, LTideWire.PQgetResult(conn));
        assertEquals(List.of(), tableRows());
    }

    @Test
    void characterZeroArrivesAsC080() {
        startCopyIn();
        assertEquals(1, LTideWire.PQputCopyData(conn, "a\u0000b\n", 5));
        assertEquals(1, LTideWire.PQputCopyEnd(conn, null));
        long res = LTideWire.PQgetResult(conn);
        String message = LTideWire.PQresultErrorMessage(res);
        assertTrue(message.contains("0xc0 0x80"), message);
        LTideWire.PQclear(res);
        assertEquals(0, LTideWire.PQgetResult(conn));
    }

    static Stream<Arguments> refusedCounts() {
        return Stream.of(
                Arguments.of("abc\n", 6, "nbytes is 6 but buffer holds 5 bytes with its terminating zero"),
                // six bytes in the JVM's own form of U+1F600, four in UTF-8
                Arguments.of("😀", 6, "nbytes is 6 but buffer holds 5 bytes with its terminating zero"),
                Arguments.of(null, 1, "nbytes is 1 but buffer is null (0 bytes)"));
    }

    @ParameterizedTest(name = "{0} with {1} bytes")
    @MethodSource("refusedCounts")
    void countsBeyondTheTextAreRefusedWithNothingSent(String buffer, int nbytes, String message) {
        startCopyIn();
        IndexOutOfBoundsException data = assertThrows(IndexOutOfBoundsException.class,
                () -> LTideWire.PQputCopyData(conn, buffer, nbytes));
        assertEquals(message, data.getMessage());
        IndexOutOfBoundsException old = assertThrows(IndexOutOfBoundsException.class,
                () -> LTideWire.PQputnbytes(conn, buffer, nbytes));
        assertEquals(message, old.getMessage());
        assertEquals(1, LTideWire.PQputCopyEnd(conn, null));
        expectResult(PGRES_COMMAND_OK);
        assertEquals(List.of(), tableRows(), "nothing reached the server");
    }

    @Test
    void countsOfNoBytesSendNothing() {
        startCopyIn();
        assertEquals(1, LTideWire.PQputCopyData(conn, "abc\n", 0));
        assertEquals(1, LTideWire.PQputCopyData(conn, "abc\n", -1));
        assertEquals(1, LTideWire.PQputCopyData(conn, null, -5));
        assertEquals(0, LTideWire.PQputnbytes(conn, "abc\n", -1));
        assertEquals(1, LTideWire.PQputCopyEnd(conn, null));
        expectResult(PGRES_COMMAND_OK);
        assertEquals(List.of(), tableRows(), "nothing reached the server");
    }

    @Test
    void countsWithinTheTextAreSent() {
        startCopyIn();
        assertEquals(1, LTideWire.PQputCopyData(conn, "😀x\n", 4), "the first character's four bytes");
        assertEquals(1, LTideWire.PQputCopyData(conn, "\nunsent", 1));
        assertEquals(0, LTideWire.PQputnbytes(conn, "ab\n", 3));
        assertEquals(1, LTideWire.PQputCopyEnd(conn, null));
        expectResult(PGRES_COMMAND_OK);
        assertEquals(List.of("😀:4", "ab:2"), tableRows());
    }

    @Test
    void nullLineIsRefusedWithNothingSent() {
        startCopyIn();
        NullPointerException e = assertThrows(NullPointerException.class, () -> LTideWire.PQputline(conn, null));
        assertEquals("string is null", e.getMessage());
        assertEquals(0, LTideWire.PQputline(conn, "after\n"));
        assertEquals(1, LTideWire.PQputCopyEnd(conn, null));
        expectResult(PGRES_COMMAND_OK);
        assertEquals(List.of("after:5"), tableRows());
    }

    private void fillTable() {
        startCopyIn();
        for (String row : ROWS) assertEquals(1, LTideWire.PQputCopyData(conn, row + "\n", utf8Length(row) + 1));
        assertEquals(1, LTideWire.PQputCopyEnd(conn, null));
        expectResult(PGRES_COMMAND_OK);
    }

    @Test
    void copyOutRowsArriveInNativeMemory() {
        fillTable();
        LTideWire.PQclear(Sql.exec(conn, "COPY t (a) TO STDOUT", PGRES_COPY_OUT));
        long cell = NativeMemory.calloc(NativeMemory.pointerSize());
        List<String> rows = new ArrayList<>();
        int n;
        while ((n = LTideWire.PQgetCopyData(conn, cell, 0)) > 0) {
            long row = NativeMemory.getPointer(cell);
            rows.add(new String(NativeMemory.getBytes(row, n), StandardCharsets.UTF_8));
            LTideWire.PQfreemem(row);
        }
        NativeMemory.free(cell);
        assertEquals(-1, n, LTideWire.PQerrorMessage(conn));
        expectResult(PGRES_COMMAND_OK);
        assertEquals(ROWS.stream().map(row -> row + "\n").toList(), rows);
    }

    @Test
    void asyncCopyOutAnswersZeroWhileNoRowIsReady() {
        // The first row is larger than the server's send buffer, so its start arrives at once and
        // its end only after the second row's second of sleep.
        String sql = "COPY (SELECT CASE WHEN x = 1 THEN repeat('x', 20000) ELSE pg_sleep(1)::text END"
                + " FROM generate_series(1, 2) x) TO STDOUT";
        LTideWire.PQclear(Sql.exec(conn, sql, PGRES_COPY_OUT));
        long cell = NativeMemory.calloc(NativeMemory.pointerSize());
        assertEquals(0, LTideWire.PQgetCopyData(conn, cell, 1));
        assertEquals(0, NativeMemory.getPointer(cell), "no row stored");
        assertEquals(20001, LTideWire.PQgetCopyData(conn, cell, 0));
        LTideWire.PQfreemem(NativeMemory.getPointer(cell));
        assertEquals(1, LTideWire.PQgetCopyData(conn, cell, 0), "the empty text of the sleep");
        LTideWire.PQfreemem(NativeMemory.getPointer(cell));
        assertEquals(-1, LTideWire.PQgetCopyData(conn, cell, 0));
        NativeMemory.free(cell);
        expectResult(PGRES_COMMAND_OK);
    }

    @Test
    void lineOrientedCopyInWithEndcopy() {
        startCopyIn();
        assertEquals(0, LTideWire.PQputline(conn, ROWS.get(0) + "\n"));
        String row = ROWS.get(2) + "\nnot sent";
        assertEquals(0, LTideWire.PQputnbytes(conn, row, utf8Length(ROWS.get(2)) + 1));
        assertEquals(0, LTideWire.PQputline(conn, "\\.\n"));
        assertEquals(0, LTideWire.PQendcopy(conn), LTideWire.PQerrorMessage(conn));
        assertEquals(0, LTideWire.PQgetResult(conn), "PQendcopy took the COPY's result");
        assertEquals(withLengths(List.of(ROWS.get(0), ROWS.get(2))), tableRows());
    }

    private void assertUsable() {
        long res = Sql.exec(conn, "SELECT 'still usable'", PGRES_TUPLES_OK);
        assertEquals("still usable", LTideWire.PQgetvalue(res, 0, 0));
        LTideWire.PQclear(res);
    }

    @Test
    void getlineReadsEveryLineAndTheTerminator() {
        fillTable();
        LTideWire.PQclear(Sql.exec(conn, "COPY t (a) TO STDOUT", PGRES_COPY_OUT));
        for (int i = 0; i < ROWS.size(); i++) assertEquals(0, LTideWire.PQgetline(conn, null, 256), "line " + i);
        assertEquals(0, LTideWire.PQgetline(conn, null, 256), "the \\. terminator");
        // libpq has left COPY mode on reporting the end; the result waits for PQgetResult.
        assertEquals(1, LTideWire.PQendcopy(conn));
        assertTrue(LTideWire.PQerrorMessage(conn).contains("no COPY in progress"), LTideWire.PQerrorMessage(conn));
        expectResult(PGRES_COMMAND_OK);
        assertUsable();
    }

    @Test
    void getlineWithAShortBufferReadsPartsAndEndcopyAfterTheLastLine() {
        fillTable();
        LTideWire.PQclear(Sql.exec(conn, "COPY t (a) TO STDOUT", PGRES_COPY_OUT));
        assertEquals(1, LTideWire.PQgetline(conn, null, 4), "\"pla\" of \"plain\"");
        assertEquals(0, LTideWire.PQgetline(conn, null, 4), "\"in\" ends the line");
        assertEquals(-1, LTideWire.PQgetline(conn, null, 2), "libpq needs room for the terminator");
        assertEquals(0, LTideWire.PQgetline(conn, null, 256));
        assertEquals(0, LTideWire.PQgetline(conn, null, 256));
        assertEquals(0, LTideWire.PQendcopy(conn), LTideWire.PQerrorMessage(conn));
        assertEquals(0, LTideWire.PQgetResult(conn));
        assertUsable();
    }

    @Test
    void getlineAsyncGivesEachLinesUtf8ByteCount() throws InterruptedException {
        fillTable();
        LTideWire.PQclear(Sql.exec(conn, "COPY t (a) TO STDOUT", PGRES_COPY_OUT));
        List<Integer> counts = new ArrayList<>();
        long deadline = System.nanoTime() + 60_000_000_000L;
        int n;
        while ((n = LTideWire.PQgetlineAsync(conn, null, 256)) != -1) {
            assertTrue(System.nanoTime() < deadline, "the COPY did not end");
            if (n > 0) {
                counts.add(n);
            } else {
                Thread.sleep(5);
                assertEquals(1, LTideWire.PQconsumeInput(conn), LTideWire.PQerrorMessage(conn));
            }
        }
        assertEquals(ROWS.stream().map(row -> utf8Length(row) + 1).toList(), counts);
        expectResult(PGRES_COMMAND_OK);
        assertUsable();
    }

    @Test
    void negativeBufsizeIsRefused() {
        IndexOutOfBoundsException e = assertThrows(IndexOutOfBoundsException.class,
                () -> LTideWire.PQgetlineAsync(conn, "", -1));
        assertEquals("bufsize is -1 but must not be negative", e.getMessage());
        assertUsable();
    }

    @Test
    void notificationsComeOnePerCallWithTheirFields() {
        LTideWire.PQclear(Sql.exec(conn, "LISTEN \"chännel\"", PGRES_COMMAND_OK));
        assertEquals(0, LTideWire.PQnotifies(conn), "none pending");
        List<String> payloads = List.of("first 😀", "second 𝄞 €");
        for (String payload : payloads) {
            LTideWire.PQclear(Sql.exec(conn, "NOTIFY \"chännel\", '" + payload + "'", PGRES_COMMAND_OK));
        }
        for (String payload : payloads) {
            long notify = LTideWire.PQnotifies(conn);
            assertNotEquals(0, notify);
            assertEquals("chännel", LTideWire.PGnotify_relname_get(notify, null));
            assertEquals(payload, LTideWire.PGnotify_extra_get(notify, null));
            assertEquals(LTideWire.PQbackendPID(conn), LTideWire.PGnotify_be_pid_get(notify, null));
            LTideWire.PQfreemem(notify);
        }
        assertEquals(0, LTideWire.PQnotifies(conn));
    }
}
