package com.velk.replication.tests;

import static org.junit.jupiter.api.Assertions.assertAll;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertNull;

import com.velk.replication.backend.lpq.LTideWire;
import com.velk.replication.testkit.NativeMemory;
import java.nio.charset.StandardCharsets;
import java.util.stream.Stream;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;

/**
 * Reading results: every accessor on a result of a real table, Oid boxes, SQL nulls, binary
 * values, Strings that outlive their result, and text beyond U+FFFF in both directions.
 */
class ResultsTest extends ConnectedTest {
    static final int PGRES_COMMAND_OK = 1;
    static final int PGRES_TUPLES_OK = 2;
    static final String SELECT_SAMPLE = "SELECT id, name, note, data, 2.5::numeric(5,2) AS ratio FROM sample ORDER BY id";

    private long res;

    @BeforeEach
    void query() {
        LTideWire.PQclear(exec("CREATE TEMP TABLE sample (id int4 PRIMARY KEY, name varchar(12), note text, data bytea)",
                PGRES_COMMAND_OK));
        long insert = exec("INSERT INTO sample VALUES (1, 'one', NULL, '\\x41004243'), (2, '😀 two', 'n', '')",
                PGRES_COMMAND_OK);
        assertEquals("INSERT 0 2", LTideWire.PQcmdStatus(insert));
        assertEquals("2", LTideWire.PQcmdTuples(insert));
        assertEquals("0", LTideWire.PQoidStatus(insert));
        LTideWire.PQclear(insert);
        res = exec(SELECT_SAMPLE, PGRES_TUPLES_OK);
    }

    @AfterEach
    void clear() {
        LTideWire.PQclear(res);
    }

    private long exec(String sql, int status) {
        return Sql.exec(conn, sql, status);
    }

    private String firstValue(String sql) {
        long result = exec(sql, PGRES_TUPLES_OK);
        try {
            return LTideWire.PQgetvalue(result, 0, 0);
        } finally {
            LTideWire.PQclear(result);
        }
    }

    private static int oidIn(long box) {
        assertNotEquals(0, box, "an Oid box is never the null handle");
        return NativeMemory.getInt(box);
    }

    @Test
    void shapeOfTheResult() {
        assertAll(
                () -> assertEquals(PGRES_TUPLES_OK, LTideWire.PQresultStatus(res)),
                () -> assertEquals(2, LTideWire.PQntuples(res)),
                () -> assertEquals(5, LTideWire.PQnfields(res)),
                () -> assertEquals(0, LTideWire.PQbinaryTuples(res)),
                () -> assertEquals(0, LTideWire.PQnparams(res)),
                () -> assertEquals("SELECT 2", LTideWire.PQcmdStatus(res)),
                () -> assertEquals("2", LTideWire.PQcmdTuples(res)),
                () -> assertEquals("", LTideWire.PQoidStatus(res)),
                () -> assertEquals(0, oidIn(LTideWire.PQoidValue(res)), "InvalidOid, still in a box"),
                () -> assertEquals("", LTideWire.PQresultErrorMessage(res)));
    }

    static Stream<Arguments> columns() {
        // column, name, type oid, column in its table, size, modifier
        return Stream.of(
                Arguments.of(0, "id", 23, 1, 4, -1),
                Arguments.of(1, "name", 1043, 2, -1, 12 + 4),
                Arguments.of(2, "note", 25, 3, -1, -1),
                Arguments.of(3, "data", 17, 4, -1, -1),
                Arguments.of(4, "ratio", 1700, 0, -1, (5 << 16 | 2) + 4));
    }

    @ParameterizedTest(name = "column {1}")
    @MethodSource("columns")
    void columnDescriptions(int column, String name, int type, int tableColumn, int size, int modifier) {
        int table = Integer.parseInt(firstValue("SELECT 'sample'::regclass::oid"));
        assertAll(
                () -> assertEquals(name, LTideWire.PQfname(res, column)),
                () -> assertEquals(column, LTideWire.PQfnumber(res, name)),
                () -> assertEquals(column, LTideWire.PQfnumber(res, name.toUpperCase()), "unquoted names fold"),
                () -> assertEquals(column, LTideWire.PQfnumber(res, "\"" + name + "\"")),
                () -> assertEquals(type, oidIn(LTideWire.PQftype(res, column))),
                () -> assertEquals(tableColumn == 0 ? 0 : table, oidIn(LTideWire.PQftable(res, column))),
                () -> assertEquals(tableColumn, LTideWire.PQftablecol(res, column)),
                () -> assertEquals(0, LTideWire.PQfformat(res, column)),
                () -> assertEquals(size, LTideWire.PQfsize(res, column)),
                () -> assertEquals(modifier, LTideWire.PQfmod(res, column)));
    }

    @Test
    void namesThatMatchNoColumn() {
        assertEquals(-1, LTideWire.PQfnumber(res, "nosuch"));
        assertEquals(-1, LTideWire.PQfnumber(res, "\"ID\""), "quoted names do not fold");
        assertNull(LTideWire.PQfname(res, 5), "out of range");
    }

    static Stream<Arguments> values() {
        // row, column, text, length, null
        return Stream.of(
                Arguments.of(0, 0, "1", 1, 0),
                Arguments.of(0, 1, "one", 3, 0),
                Arguments.of(0, 2, "", 0, 1),
                Arguments.of(0, 3, "\\x41004243", 10, 0),
                Arguments.of(0, 4, "2.50", 4, 0),
                Arguments.of(1, 1, "😀 two", 8, 0),
                Arguments.of(1, 2, "n", 1, 0),
                Arguments.of(1, 3, "\\x", 2, 0));
    }

    @ParameterizedTest(name = "row {0} column {1}")
    @MethodSource("values")
    void valuesLengthsAndNulls(int row, int column, String text, int length, int isNull) {
        assertEquals(text, LTideWire.PQgetvalue(res, row, column));
        assertEquals(length, LTideWire.PQgetlength(res, row, column));
        assertEquals(isNull, LTideWire.PQgetisnull(res, row, column));
    }

    @Test
    void oidBoxesAreNewOnEveryCall() {
        long first = LTideWire.PQftype(res, 0);
        long second = LTideWire.PQftype(res, 0);
        assertNotEquals(first, second);
        assertEquals(23, NativeMemory.getInt(first));
        assertEquals(23, NativeMemory.getInt(second));
        long invalidFirst = LTideWire.PQftable(res, 4);
        long invalidSecond = LTideWire.PQftable(res, 4);
        assertNotEquals(invalidFirst, invalidSecond, "InvalidOid gets a new box too");
        assertEquals(0, NativeMemory.getInt(invalidFirst));
        assertNotEquals(LTideWire.PQoidValue(res), LTideWire.PQoidValue(res));
    }

    @Test
    void binaryValueIsCutAtItsFirstZeroByte() {
        long binary = LTideWire.PQexecParams(conn, "SELECT data, id FROM sample WHERE id = 1", 0, 0, 0, 0, 0, 1);
        try {
            assertEquals(PGRES_TUPLES_OK, LTideWire.PQresultStatus(binary), LTideWire.PQresultErrorMessage(binary));
            assertEquals(1, LTideWire.PQbinaryTuples(binary));
            assertEquals(1, LTideWire.PQfformat(binary, 0));
            assertEquals("A", LTideWire.PQgetvalue(binary, 0, 0));
            assertEquals(4, LTideWire.PQgetlength(binary, 0, 0));
            // int4 1 in network order starts with a zero byte
            assertEquals("", LTideWire.PQgetvalue(binary, 0, 1));
            assertEquals(4, LTideWire.PQgetlength(binary, 0, 1));
        } finally {
            LTideWire.PQclear(binary);
        }
    }

    @Test
    void stringsOutliveTheirResult() {
        long result = exec("SELECT 'survives'::text AS kept", PGRES_TUPLES_OK);
        String value = LTideWire.PQgetvalue(result, 0, 0);
        String name = LTideWire.PQfname(result, 0);
        String status = LTideWire.PQcmdStatus(result);
        LTideWire.PQclear(result);
        // Reuse the freed memory before looking at the strings again.
        LTideWire.PQclear(exec("SELECT repeat('z', 64) AS overwrite", PGRES_TUPLES_OK));
        assertEquals("survives", value);
        assertEquals("kept", name);
        assertEquals("SELECT 1", status);
    }

    static Stream<String> texts() {
        return Stream.of("plain", "é ü ß", "日本語", "a😀z €", "𝄞𝄞", "😀");
    }

    @ParameterizedTest
    @MethodSource("texts")
    void textCrossesExactlyAsALiteral(String text) {
        long result = exec("SELECT '" + text + "'::text AS \"" + text + "\", octet_length('" + text + "'), length('"
                + text + "')", PGRES_TUPLES_OK);
        try {
            assertEquals(text, LTideWire.PQgetvalue(result, 0, 0));
            assertEquals(text, LTideWire.PQfname(result, 0));
            assertEquals(0, LTideWire.PQfnumber(result, "\"" + text + "\""));
            assertEquals(String.valueOf(text.getBytes(StandardCharsets.UTF_8).length),
                    LTideWire.PQgetvalue(result, 0, 1), "the server received standard UTF-8");
            assertEquals(String.valueOf(text.codePointCount(0, text.length())), LTideWire.PQgetvalue(result, 0, 2));
        } finally {
            LTideWire.PQclear(result);
        }
    }

    @ParameterizedTest
    @MethodSource("texts")
    void textCrossesExactlyAsAParameter(String text) {
        long values = NativeMemory.calloc(NativeMemory.pointerSize());
        long value = NativeMemory.newCString(text);
        NativeMemory.putPointer(values, value);
        long result = LTideWire.PQexecParams(conn, "SELECT $1::text", 1, 0, values, 0, 0, 0);
        try {
            assertEquals(PGRES_TUPLES_OK, LTideWire.PQresultStatus(result), LTideWire.PQresultErrorMessage(result));
            assertEquals(text, LTideWire.PQgetvalue(result, 0, 0));
        } finally {
            LTideWire.PQclear(result);
            NativeMemory.free(value);
            NativeMemory.free(values);
        }
    }
}
