package com.velk.replication.tests;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.velk.replication.backend.lpq.LTideWire;
import com.velk.replication.testkit.NativeMemory;
import com.velk.replication.testkit.StartsLinuxPrograms;
import com.velk.replication.testkit.TestDatabase;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.List;
import java.util.stream.Stream;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;

/**
 * Running commands: plain, parameterised and prepared, synchronous and asynchronous (single-row
 * mode included), describing statements and portals, errors and their fields, the fast path, and
 * results made, filled and copied by hand.
 */
class CommandsTest extends ConnectedTest {
    static final int PGRES_EMPTY_QUERY = 0;
    static final int PGRES_COMMAND_OK = 1;
    static final int PGRES_TUPLES_OK = 2;
    static final int PGRES_FATAL_ERROR = 7;
    static final int PGRES_SINGLE_TUPLE = 9;
    static final int INT4OID = 23;
    static final int TEXTOID = 25;
    static final int BYTEAOID = 17;

    private static final int P = NativeMemory.pointerSize();

    /** Runs `sql`, checks its status and returns the result, which the caller clears. */
    private long exec(String sql, int status) {
        return Sql.exec(conn, sql, status);
    }

    private void run(String sql) {
        LTideWire.PQclear(exec(sql, PGRES_COMMAND_OK));
    }

    /** Every result that PQgetResult gives until it returns 0; the caller clears them. */
    private List<Long> remainingResults() {
        List<Long> results = new ArrayList<>();
        for (long res; (res = LTideWire.PQgetResult(conn)) != 0; ) results.add(res);
        return results;
    }

    /** The one result of an asynchronous command, whose status must be `status`. */
    private long onlyResult(int status) {
        List<Long> results = remainingResults();
        assertEquals(1, results.size());
        long res = results.get(0);
        assertEquals(status, LTideWire.PQresultStatus(res), LTideWire.PQresultErrorMessage(res));
        return res;
    }

    /** Parameter arrays in native memory, as PQexecParams and PQexecPrepared read them. */
    private static final class Params implements AutoCloseable {
        final int count;
        final long types;
        final long values;
        final long lengths;
        final long formats;

        /** `values[i]` null is an SQL null; a type of 0 leaves the type to the server. */
        Params(int[] types, byte[][] values, int[] formats) {
            count = values.length;
            this.types = NativeMemory.newIntArray(types);
            this.values = NativeMemory.calloc((long) P * Math.max(count, 1));
            int[] lengthsOf = new int[count];
            for (int i = 0; i < count; i++) {
                if (values[i] == null) continue;
                NativeMemory.putPointer(this.values + (long) i * P, NativeMemory.newCString(values[i]));
                lengthsOf[i] = values[i].length;
            }
            lengths = NativeMemory.newIntArray(lengthsOf);
            this.formats = NativeMemory.newIntArray(formats);
        }

        static Params text(String... values) {
            byte[][] bytes = new byte[values.length][];
            for (int i = 0; i < values.length; i++) bytes[i] = values[i].getBytes(StandardCharsets.UTF_8);
            return new Params(new int[values.length], bytes, new int[values.length]);
        }

        @Override
        public void close() {
            for (int i = 0; i < count; i++) NativeMemory.free(NativeMemory.getPointer(values + (long) i * P));
            NativeMemory.free(values);
            NativeMemory.free(types);
            NativeMemory.free(lengths);
            NativeMemory.free(formats);
        }
    }

    // --- PQexec ---

    @Test
    void execRunsDdlDmlAndQueries() {
        record Step(String sql, int status, String cmdStatus, String cmdTuples) {}
        List<Step> steps = List.of(
                new Step("CREATE TEMP TABLE item (id int4, name text)", PGRES_COMMAND_OK, "CREATE TABLE", ""),
                new Step("INSERT INTO item VALUES (1, 'a'), (2, 'b')", PGRES_COMMAND_OK, "INSERT 0 2", "2"),
                new Step("UPDATE item SET name = 'c' WHERE id = 2", PGRES_COMMAND_OK, "UPDATE 1", "1"),
                new Step("SELECT name FROM item ORDER BY id", PGRES_TUPLES_OK, "SELECT 2", "2"),
                new Step("DELETE FROM item", PGRES_COMMAND_OK, "DELETE 2", "2"),
                new Step("", PGRES_EMPTY_QUERY, "", ""));
        for (Step step : steps) {
            long res = exec(step.sql(), step.status());
            assertEquals(step.cmdStatus(), LTideWire.PQcmdStatus(res), step.sql());
            assertEquals(step.cmdTuples(), LTideWire.PQcmdTuples(res), step.sql());
            LTideWire.PQclear(res);
        }
    }

    @Test
    void execOfANullCommandMakesNoResult() {
        assertEquals(0, LTideWire.PQexec(conn, null));
        assertTrue(LTideWire.PQerrorMessage(conn).contains("command string is a null pointer"),
                LTideWire.PQerrorMessage(conn));
    }

    // --- PQexecParams ---

    static Stream<Arguments> parameterCases() {
        String text = "a😀z €";
        byte[] utf8 = text.getBytes(StandardCharsets.UTF_8);
        return Stream.of(
                Arguments.of("text, type left to the server", "SELECT $1::int4 + 1", 0, "41".getBytes(), 0, "42"),
                Arguments.of("text with its type", "SELECT $1 + 1", INT4OID, "41".getBytes(), 0, "42"),
                Arguments.of("binary int4", "SELECT $1::int4 + 1", INT4OID, new byte[] {0, 0, 0, 41}, 1, "42"),
                Arguments.of("binary bytea holding a zero byte", "SELECT encode($1, 'hex')", BYTEAOID,
                        new byte[] {0x41, 0, 0x42}, 1, "410042"),
                Arguments.of("SQL null", "SELECT $1::text IS NULL", 0, null, 0, "t"),
                Arguments.of("text beyond U+FFFF", "SELECT $1::text", TEXTOID, utf8, 0, text),
                Arguments.of("UTF-8 byte count", "SELECT octet_length($1::text)", TEXTOID, utf8, 0,
                        String.valueOf(utf8.length)));
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("parameterCases")
    void execParamsPassesNativeParameterArrays(String name, String sql, int type, byte[] value, int format,
            String expected) {
        try (Params params = new Params(new int[] {type}, new byte[][] {value}, new int[] {format})) {
            long res = LTideWire.PQexecParams(conn, sql, 1, params.types, params.values, params.lengths,
                    params.formats, 0);
            assertEquals(PGRES_TUPLES_OK, LTideWire.PQresultStatus(res), LTideWire.PQresultErrorMessage(res));
            assertEquals(expected, LTideWire.PQgetvalue(res, 0, 0));
            LTideWire.PQclear(res);
        }
    }

    @Test
    void execParamsWithoutParametersTakesNullArrays() {
        long res = LTideWire.PQexecParams(conn, "SELECT 'none'", 0, 0, 0, 0, 0, 0);
        assertEquals(PGRES_TUPLES_OK, LTideWire.PQresultStatus(res));
        assertEquals("none", LTideWire.PQgetvalue(res, 0, 0));
        LTideWire.PQclear(res);
    }

    // --- Prepared statements and portals ---

    @Test
    void prepareDescribeAndExecutePrepared() {
        // An Oid box holds one Oid and so serves as the type array of a one-parameter statement.
        long typeSource = exec("SELECT 1::int4", PGRES_TUPLES_OK);
        long int4Box = LTideWire.PQftype(typeSource, 0);
        LTideWire.PQclear(typeSource);
        LTideWire.PQclear(checked(LTideWire.PQprepare(conn, "one", "SELECT -$1 AS negated", 1, int4Box),
                PGRES_COMMAND_OK));
        LTideWire.PQclear(checked(LTideWire.PQprepare(conn, "two",
                "SELECT $1::int4 * 2 AS doubled, $2::text AS label", 2, 0), PGRES_COMMAND_OK));

        long description = checked(LTideWire.PQdescribePrepared(conn, "two"), PGRES_COMMAND_OK);
        assertEquals(2, LTideWire.PQnparams(description));
        assertEquals(INT4OID, NativeMemory.getInt(LTideWire.PQparamtype(description, 0)));
        assertEquals(TEXTOID, NativeMemory.getInt(LTideWire.PQparamtype(description, 1)));
        assertEquals(2, LTideWire.PQnfields(description));
        assertEquals("doubled", LTideWire.PQfname(description, 0));
        assertEquals("label", LTideWire.PQfname(description, 1));
        assertEquals(0, LTideWire.PQntuples(description));
        LTideWire.PQclear(description);

        try (Params params = Params.text("21", "x😀")) {
            long res = checked(LTideWire.PQexecPrepared(conn, "two", 2, params.values, 0, 0, 0), PGRES_TUPLES_OK);
            assertEquals("42", LTideWire.PQgetvalue(res, 0, 0));
            assertEquals("x😀", LTideWire.PQgetvalue(res, 0, 1));
            LTideWire.PQclear(res);
        }
        try (Params params = Params.text("5")) {
            long res = checked(LTideWire.PQexecPrepared(conn, "one", 1, params.values, 0, 0, 0), PGRES_TUPLES_OK);
            assertEquals("-5", LTideWire.PQgetvalue(res, 0, 0));
            LTideWire.PQclear(res);
        }
    }

    private long checked(long res, int status) {
        assertNotEquals(0, res, LTideWire.PQerrorMessage(conn));
        assertEquals(status, LTideWire.PQresultStatus(res), LTideWire.PQresultErrorMessage(res));
        return res;
    }

    @Test
    void prepareWithANullNameIsRefusedByLibpq() {
        assertEquals(0, LTideWire.PQprepare(conn, null, "SELECT 1", 0, 0));
        assertTrue(LTideWire.PQerrorMessage(conn).contains("statement name is a null pointer"),
                LTideWire.PQerrorMessage(conn));
    }

    @Test
    void describePortalOfADeclaredCursor() {
        run("BEGIN");
        run("DECLARE shown CURSOR FOR SELECT 1::int4 AS one, 'x'::text AS two");
        long description = checked(LTideWire.PQdescribePortal(conn, "shown"), PGRES_COMMAND_OK);
        assertEquals(2, LTideWire.PQnfields(description));
        assertEquals("one", LTideWire.PQfname(description, 0));
        assertEquals(INT4OID, NativeMemory.getInt(LTideWire.PQftype(description, 0)));
        assertEquals(TEXTOID, NativeMemory.getInt(LTideWire.PQftype(description, 1)));
        LTideWire.PQclear(description);
        run("COMMIT");
    }

    // --- Asynchronous commands ---

    @Test
    void asynchronousSubmissionsEachYieldTheirResult() {
        assertEquals(1, LTideWire.PQsendPrepare(conn, "later", "SELECT $1::text || '!' AS shout", 1, 0));
        LTideWire.PQclear(onlyResult(PGRES_COMMAND_OK));

        assertEquals(1, LTideWire.PQsendDescribePrepared(conn, "later"));
        long description = onlyResult(PGRES_COMMAND_OK);
        assertEquals("shout", LTideWire.PQfname(description, 0));
        LTideWire.PQclear(description);

        try (Params params = Params.text("hey")) {
            assertEquals(1, LTideWire.PQsendQueryPrepared(conn, "later", 1, params.values, 0, 0, 0));
            long res = onlyResult(PGRES_TUPLES_OK);
            assertEquals("hey!", LTideWire.PQgetvalue(res, 0, 0));
            LTideWire.PQclear(res);

            assertEquals(1, LTideWire.PQsendQueryParams(conn, "SELECT upper($1)", 1, 0, params.values, 0, 0, 0));
            res = onlyResult(PGRES_TUPLES_OK);
            assertEquals("HEY", LTideWire.PQgetvalue(res, 0, 0));
            LTideWire.PQclear(res);
        }

        run("BEGIN");
        run("DECLARE pending CURSOR FOR SELECT 'p'::text AS letter");
        assertEquals(1, LTideWire.PQsendDescribePortal(conn, "pending"));
        description = onlyResult(PGRES_COMMAND_OK);
        assertEquals("letter", LTideWire.PQfname(description, 0));
        LTideWire.PQclear(description);
        run("COMMIT");
    }

    @Test
    void singleRowModeDeliversOneResultPerRow() throws InterruptedException {
        assertEquals(1, LTideWire.PQsendQuery(conn, "SELECT g FROM generate_series(1, 5) g"));
        assertEquals(1, LTideWire.PQsetSingleRowMode(conn));
        List<String> rows = new ArrayList<>();
        List<Integer> statuses = new ArrayList<>();
        while (true) {
            while (LTideWire.PQisBusy(conn) == 1) {
                // The next part of the answer, waited for on the socket rather than in a sleep loop.
                assertNotEquals(0, com.velk.replication.backend.lpq.NativeMemory.waitForSocket(LTideWire.PQsocket(conn),
                        com.velk.replication.backend.lpq.NativeMemory.SOCKET_READABLE, 60_000), "no answer within a minute");
                assertEquals(1, LTideWire.PQconsumeInput(conn), LTideWire.PQerrorMessage(conn));
            }
            long res = LTideWire.PQgetResult(conn);
            if (res == 0) break;
            statuses.add(LTideWire.PQresultStatus(res));
            for (int row = 0; row < LTideWire.PQntuples(res); row++) rows.add(LTideWire.PQgetvalue(res, row, 0));
            LTideWire.PQclear(res);
        }
        assertEquals(List.of("1", "2", "3", "4", "5"), rows);
        assertEquals(List.of(PGRES_SINGLE_TUPLE, PGRES_SINGLE_TUPLE, PGRES_SINGLE_TUPLE, PGRES_SINGLE_TUPLE,
                PGRES_SINGLE_TUPLE, PGRES_TUPLES_OK), statuses);
        assertEquals(0, LTideWire.PQisBusy(conn));
    }

    // --- Errors ---

    static Stream<Arguments> failingCommands() {
        return Stream.of(
                Arguments.of("SELECT 1/0", "22012", "division by zero", null),
                Arguments.of("SELECT nosuchcolumn", "42703", "column \"nosuchcolumn\" does not exist", "8"),
                Arguments.of("SELEC 1", "42601", "syntax error at or near \"SELEC\"", "1"));
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("failingCommands")
    void errorsCarryTheirFields(String sql, String sqlstate, String primary, String position) {
        long res = exec(sql, PGRES_FATAL_ERROR);
        assertEquals(sqlstate, LTideWire.PQresultErrorField(res, 'C'));
        assertEquals("ERROR", LTideWire.PQresultErrorField(res, 'S'));
        assertEquals("ERROR", LTideWire.PQresultErrorField(res, 'V'));
        assertEquals(primary, LTideWire.PQresultErrorField(res, 'M'));
        assertEquals(position, LTideWire.PQresultErrorField(res, 'P'));
        assertTrue(LTideWire.PQresultErrorMessage(res).startsWith("ERROR:  " + primary),
                LTideWire.PQresultErrorMessage(res));
        assertEquals("PGRES_FATAL_ERROR", LTideWire.PQresStatus(LTideWire.PQresultStatus(res)));
        LTideWire.PQclear(res);

        long fine = exec("SELECT 1", PGRES_TUPLES_OK);
        assertNull(LTideWire.PQresultErrorField(fine, 'C'), "a successful result has no error fields");
        assertEquals("", LTideWire.PQresultErrorMessage(fine));
        LTideWire.PQclear(fine);
    }

    @Test
    void resStatusNamesEveryStatus() {
        List<String> names = List.of("PGRES_EMPTY_QUERY", "PGRES_COMMAND_OK", "PGRES_TUPLES_OK", "PGRES_COPY_OUT",
                "PGRES_COPY_IN", "PGRES_BAD_RESPONSE", "PGRES_NONFATAL_ERROR", "PGRES_FATAL_ERROR",
                "PGRES_COPY_BOTH", "PGRES_SINGLE_TUPLE", "PGRES_PIPELINE_SYNC", "PGRES_PIPELINE_ABORTED");
        // libpq 17 added the status of a result in chunked row mode.
        if (LTideWire.PQlibVersion() >= 170000) {
            names = new ArrayList<>(names);
            names.add("PGRES_TUPLES_CHUNK");
        }
        for (int status = 0; status < names.size(); status++) {
            assertEquals(names.get(status), LTideWire.PQresStatus(status));
        }
        // A number outside the enumeration reaches libpq as it is, and libpq names it invalid.
        for (int status : new int[] {names.size(), 99, -1, Integer.MAX_VALUE}) {
            assertEquals("invalid ExecStatusType code", LTideWire.PQresStatus(status));
        }
    }

    // --- The fast path ---

    private static int functionOid(String signature) {
        return Integer.parseInt(TestDatabase.psql("SELECT '" + signature + "'::regprocedure::oid"));
    }

    @StartsLinuxPrograms
    @Test
    void fastPathCallsABuiltInFunctionByOid() {
        long block = LTideWire.new_PQArgBlock();
        long resultBuffer = NativeMemory.calloc(64);
        long resultLength = NativeMemory.calloc(4);
        long text = NativeMemory.newCString("abc😀");
        try {
            // int4abs(-17): an integer argument and an integer answer
            LTideWire.PQArgBlock_len_set(block, null, 4);
            LTideWire.PQArgBlock_isint_set(block, null, 1);
            LTideWire.PQArgBlock_u_integer_set(LTideWire.PQArgBlock_u_get(block, null), null, -17);
            long res = LTideWire.PQfn(conn, functionOid("int4abs(int4)"), resultBuffer, resultLength, 1, block, null, 1);
            assertEquals(PGRES_COMMAND_OK, LTideWire.PQresultStatus(res), LTideWire.PQresultErrorMessage(res));
            assertEquals(17, NativeMemory.getInt(resultBuffer));
            assertEquals(4, NativeMemory.getInt(resultLength));
            LTideWire.PQclear(res);

            // reverse(text): the argument's bytes by pointer, the answer's bytes into the buffer
            byte[] input = "abc😀".getBytes(StandardCharsets.UTF_8);
            LTideWire.PQArgBlock_len_set(block, new Object(), input.length);
            LTideWire.PQArgBlock_isint_set(block, null, 0);
            LTideWire.PQArgBlock_u_ptr_set(LTideWire.PQArgBlock_u_get(block, null), null, text);
            res = LTideWire.PQfn(conn, functionOid("reverse(text)"), resultBuffer, resultLength, 0, block, new Object(), 1);
            assertEquals(PGRES_COMMAND_OK, LTideWire.PQresultStatus(res), LTideWire.PQresultErrorMessage(res));
            int length = NativeMemory.getInt(resultLength);
            assertEquals("😀cba", new String(NativeMemory.getBytes(resultBuffer, length), StandardCharsets.UTF_8));
            LTideWire.PQclear(res);
        } finally {
            LTideWire.delete_PQArgBlock(block);
            NativeMemory.free(resultBuffer);
            NativeMemory.free(resultLength);
            NativeMemory.free(text);
        }
    }

    // --- Results made by hand ---

    /** A one-column text result made by hand, its column described by a PGresAttDesc record. */
    private long emptyTextResult() {
        long source = exec("SELECT 'x'::text", PGRES_TUPLES_OK);
        long textType = LTideWire.PQftype(source, 0);
        long noTable = LTideWire.PQftable(source, 0);
        LTideWire.PQclear(source);

        long res = LTideWire.PQmakeEmptyPGresult(conn, PGRES_TUPLES_OK);
        assertNotEquals(0, res);
        long desc = LTideWire.new_PGresAttDesc();
        try {
            LTideWire.PGresAttDesc_name_set(desc, null, "wört😀");
            LTideWire.PGresAttDesc_tableid_set(desc, null, noTable);
            LTideWire.PGresAttDesc_typid_set(desc, null, textType);
            LTideWire.PGresAttDesc_typlen_set(desc, null, -1);
            LTideWire.PGresAttDesc_atttypmod_set(desc, null, -1);
            assertEquals(1, LTideWire.PQsetResultAttrs(res, 1, desc, null));
        } finally {
            LTideWire.PGresAttDesc_name_set(desc, null, null);
            LTideWire.delete_PGresAttDesc(desc);
        }
        return res;
    }

    @Test
    void madeResultTakesAttributesAndValues() {
        long res = emptyTextResult();
        assertEquals(PGRES_TUPLES_OK, LTideWire.PQresultStatus(res));
        assertEquals(1, LTideWire.PQnfields(res));
        assertEquals("wört😀", LTideWire.PQfname(res, 0), "libpq copied the name");
        assertEquals(0, LTideWire.PQfnumber(res, "\"wört😀\""));
        assertEquals(TEXTOID, NativeMemory.getInt(LTideWire.PQftype(res, 0)));
        assertEquals(0, LTideWire.PQntuples(res));

        assertEquals(1, LTideWire.PQsetvalue(res, 0, 0, "stored", 6));
        assertEquals(1, LTideWire.PQsetvalue(res, 1, 0, null, -1));
        assertEquals(2, LTideWire.PQntuples(res));
        assertEquals("stored", LTideWire.PQgetvalue(res, 0, 0));
        assertEquals(0, LTideWire.PQgetisnull(res, 0, 0));
        assertEquals("", LTideWire.PQgetvalue(res, 1, 0));
        assertEquals(1, LTideWire.PQgetisnull(res, 1, 0));

        int attrsAndTuples = LTideWire.PG_COPYRES_ATTRS_get() | LTideWire.PG_COPYRES_TUPLES_get();
        long full = LTideWire.PQcopyResult(res, attrsAndTuples);
        long shape = LTideWire.PQcopyResult(res, LTideWire.PG_COPYRES_ATTRS_get());
        LTideWire.PQclear(res);
        assertEquals(2, LTideWire.PQntuples(full));
        assertEquals("stored", LTideWire.PQgetvalue(full, 0, 0));
        assertEquals(1, LTideWire.PQgetisnull(full, 1, 0));
        assertEquals(0, LTideWire.PQntuples(shape));
        assertEquals("wört😀", LTideWire.PQfname(shape, 0));
        LTideWire.PQclear(full);
        LTideWire.PQclear(shape);
    }

    static Stream<Arguments> setvalueByteCounts() {
        // len counts bytes of the standard UTF-8 form, not Java chars
        return Stream.of(
                Arguments.of("a😀z €", 10, "a😀z €"),
                Arguments.of("a😀z €", 5, "a😀"),
                Arguments.of("€uro", 3, "€"),
                Arguments.of("😀😀😀😀", 16, "😀😀😀😀"),
                Arguments.of("plain", 0, ""));
    }

    @ParameterizedTest(name = "{0} with {1} bytes")
    @MethodSource("setvalueByteCounts")
    void setvalueCountsUtf8Bytes(String value, int len, String stored) {
        long res = emptyTextResult();
        assertEquals(1, LTideWire.PQsetvalue(res, 0, 0, value, len));
        assertEquals(stored, LTideWire.PQgetvalue(res, 0, 0));
        assertEquals(len, LTideWire.PQgetlength(res, 0, 0));
        LTideWire.PQclear(res);
    }

    static Stream<Arguments> setvalueRefusedCounts() {
        return Stream.of(
                // 24 is the JVM's own length of four U+1F600; their UTF-8 form has 16 bytes
                Arguments.of("😀😀😀😀", 24, "len is 24 but value holds 17 bytes with its terminating zero"),
                Arguments.of("abc", 5, "len is 5 but value holds 4 bytes with its terminating zero"));
    }

    @ParameterizedTest(name = "{0} with {1} bytes")
    @MethodSource("setvalueRefusedCounts")
    void setvalueRefusesCountsBeyondTheValue(String value, int len, String message) {
        long res = emptyTextResult();
        IndexOutOfBoundsException e = assertThrows(IndexOutOfBoundsException.class,
                () -> LTideWire.PQsetvalue(res, 0, 0, value, len));
        assertEquals(message, e.getMessage());
        assertEquals(0, LTideWire.PQntuples(res), "nothing stored");
        LTideWire.PQclear(res);
    }

    @Test
    void resultAllocGivesMemoryThatLivesWithTheResult() {
        long res = LTideWire.PQmakeEmptyPGresult(0, PGRES_COMMAND_OK);
        assertEquals(PGRES_COMMAND_OK, LTideWire.PQresultStatus(res));
        long first = LTideWire.PQresultAlloc(res, 64);
        long second = LTideWire.PQresultAlloc(res, 64);
        assertNotEquals(0, first);
        assertNotEquals(first, second);
        byte[] bytes = "kept in the result".getBytes(StandardCharsets.UTF_8);
        NativeMemory.putBytes(first, bytes);
        NativeMemory.putBytes(second, new byte[64]);
        assertEquals(new String(bytes, StandardCharsets.UTF_8),
                new String(NativeMemory.getBytes(first, bytes.length), StandardCharsets.UTF_8));
        LTideWire.PQclear(res);
    }
}
