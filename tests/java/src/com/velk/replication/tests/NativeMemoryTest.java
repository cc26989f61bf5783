package com.velk.replication.tests;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertThrows;

import com.velk.replication.backend.lpq.LTideWire;
import com.velk.replication.backend.lpq.NativeMemory;
import java.util.ArrayList;
import java.util.List;
import java.util.stream.Stream;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;

/**
 * The NativeMemory companion library: cells and blocks, the library's UTF-8 rules both ways,
 * string arrays, refusals instead of crashes, and the README's uses with libpq (a parameterised
 * query with an object id, a COPY read loop).
 */
class NativeMemoryTest {
    private static final int P = NativeMemory.POINTER_SIZE;
    private static final int PGRES_COPY_OUT = 3;

    @Test
    void cellsHoldWhatIsWrittenAndBlocksStartZeroed() {
        long block = NativeMemory.allocate(64);
        try {
            assertArrayEquals(new byte[64], NativeMemory.getBytes(block, 64));
            NativeMemory.putByte(block, (byte) -2);
            NativeMemory.putInt(block + 4, 0x12345678);
            NativeMemory.putLong(block + 8, Long.MIN_VALUE + 5);
            NativeMemory.putPointer(block + 16, block);
            NativeMemory.putInt(block + 24, -1);
            NativeMemory.putBytes(block + 32, new byte[] {1, 2, 3});
            assertEquals((byte) -2, NativeMemory.getByte(block));
            assertEquals(0x12345678, NativeMemory.getInt(block + 4));
            assertEquals(Long.MIN_VALUE + 5, NativeMemory.getLong(block + 8));
            assertEquals(block, NativeMemory.getPointer(block + 16));
            assertEquals(4294967295L, NativeMemory.getOid(block + 24), "object ids are unsigned");
            assertArrayEquals(new byte[] {1, 2, 3, 0}, NativeMemory.getBytes(block + 32, 4));
            assertArrayEquals(new byte[0], NativeMemory.getBytes(0, 0));
        } finally {
            NativeMemory.free(block);
        }
        NativeMemory.free(0);
        NativeMemory.free(NativeMemory.allocate(0));
        assertEquals(Integer.parseInt(System.getProperty("sun.arch.data.model")) / 8, P, "the JVM's pointer size");
    }

    @Test
    void address0AndNegativeSizesAreRefusedNotFollowed() {
        assertThrows(NullPointerException.class, () -> NativeMemory.getByte(0));
        assertThrows(NullPointerException.class, () -> NativeMemory.getInt(0));
        assertThrows(NullPointerException.class, () -> NativeMemory.putLong(0, 1));
        assertThrows(NullPointerException.class, () -> NativeMemory.getPointer(0));
        assertThrows(NullPointerException.class, () -> NativeMemory.getBytes(0, 1));
        assertThrows(NullPointerException.class, () -> NativeMemory.putBytes(0, new byte[1]));
        assertThrows(NullPointerException.class, () -> NativeMemory.getString(0, 1));
        assertThrows(IllegalArgumentException.class, () -> NativeMemory.allocate(-1));
        assertThrows(IllegalArgumentException.class, () -> NativeMemory.getBytes(8, -1));
        assertNull(NativeMemory.getString(0));
        assertEquals(0, NativeMemory.newString(null));
    }

    static Stream<Arguments> texts() {
        return Stream.of(
                Arguments.of("abc", new byte[] {'a', 'b', 'c'}, "abc"),
                Arguments.of("é€", new byte[] {(byte) 0xC3, (byte) 0xA9, (byte) 0xE2, (byte) 0x82, (byte) 0xAC}, "é€"),
                Arguments.of("🌊", new byte[] {(byte) 0xF0, (byte) 0x9F, (byte) 0x8C, (byte) 0x8A}, "🌊"),
                Arguments.of("a\uD800b", new byte[] {'a', (byte) 0xEF, (byte) 0xBF, (byte) 0xBD, 'b'}, "a\uFFFDb"),
                Arguments.of("a\u0000b", new byte[] {'a', (byte) 0xC0, (byte) 0x80, 'b'}, "a\u0000b"),
                Arguments.of("", new byte[0], ""));
    }

    @ParameterizedTest
    @MethodSource("texts")
    void stringsBecomeTheLibrarysUtf8AndReadBack(String text, byte[] bytes, String readBack) {
        assertEquals(bytes.length, NativeMemory.utf8Length(text));
        long copy = NativeMemory.newString(text);
        try {
            assertArrayEquals(bytes, NativeMemory.getBytes(copy, bytes.length));
            assertEquals(0, NativeMemory.getByte(copy + bytes.length), "zero-terminated");
            assertEquals(readBack, NativeMemory.getString(copy));
            assertEquals(readBack, NativeMemory.getString(copy, bytes.length));
        } finally {
            NativeMemory.free(copy);
        }
    }

    @Test
    void textWithACountIsReadExactlyInvalidBytesIncluded() {
        byte[] bytes = {'a', (byte) 0xFF, 'b', 0, 'c', (byte) 0xE2, (byte) 0x82};
        // A block of exactly these bytes: a read beyond them shows in the sanitized run.
        long block = NativeMemory.allocate(bytes.length);
        try {
            NativeMemory.putBytes(block, bytes);
            assertEquals("a\uFFFDb\u0000c\uFFFD", NativeMemory.getString(block, bytes.length));
            assertEquals("a\uFFFDb", NativeMemory.getString(block, 3));
            assertEquals("", NativeMemory.getString(block, 0));
        } finally {
            NativeMemory.free(block);
        }
    }

    @Test
    void aStringArrayIsOneBlockEndingInANullPointer() {
        long array = NativeMemory.newStringArray("one", null, "🌊", "");
        try {
            assertEquals("one", NativeMemory.getString(NativeMemory.getPointer(array)));
            assertEquals(0, NativeMemory.getPointer(array + P));
            assertEquals("🌊", NativeMemory.getString(NativeMemory.getPointer(array + 2L * P)));
            assertEquals("", NativeMemory.getString(NativeMemory.getPointer(array + 3L * P)));
            assertEquals(0, NativeMemory.getPointer(array + 4L * P));
        } finally {
            NativeMemory.free(array);
        }
        long empty = NativeMemory.newStringArray();
        assertEquals(0, NativeMemory.getPointer(empty));
        NativeMemory.free(empty);
        long ints = NativeMemory.newIntArray(23, -1);
        assertEquals(23, NativeMemory.getInt(ints));
        assertEquals(4294967295L, NativeMemory.getOid(ints + 4));
        NativeMemory.free(ints);
    }

    @Test
    void parameterisedQueryWithTypesAndAnObjectId() {
        long conn = Sql.connect(false);
        long types = NativeMemory.newIntArray(CommandsTest.INT4OID, CommandsTest.TEXTOID, 0);  // 0: inferred
        long values = NativeMemory.newStringArray("41", "wave 🌊", null);
        try {
            long res = LTideWire.PQexecParams(conn, "SELECT $1 + 1, $2 || '!', $3::text IS NULL", 3, types, values,
                    0, 0, 0);
            try {
                assertEquals(CommandsTest.PGRES_TUPLES_OK, LTideWire.PQresultStatus(res),
                        LTideWire.PQresultErrorMessage(res));
                assertEquals("42", LTideWire.PQgetvalue(res, 0, 0));
                assertEquals("wave 🌊!", LTideWire.PQgetvalue(res, 0, 1));
                assertEquals("t", LTideWire.PQgetvalue(res, 0, 2));
                long box = LTideWire.PQftype(res, 1);
                assertEquals(CommandsTest.TEXTOID, NativeMemory.getOid(box));
                NativeMemory.free(box);
            } finally {
                LTideWire.PQclear(res);
            }
        } finally {
            NativeMemory.free(values);
            NativeMemory.free(types);
            LTideWire.PQfinish(conn);
        }
    }

    @Test
    void copyRowsAreReadThroughABufferCell() {
        long conn = Sql.connect(false);
        long cell = NativeMemory.allocate(P);
        try {
            LTideWire.PQclear(Sql.exec(conn, "COPY (SELECT i, 'wave 🌊 ' || i FROM generate_series(1, 3) i) TO STDOUT",
                    PGRES_COPY_OUT));
            List<String> rows = new ArrayList<>();
            int length;
            while ((length = LTideWire.PQgetCopyData(conn, cell, 0)) > 0) {
                long row = NativeMemory.getPointer(cell);
                rows.add(NativeMemory.getString(row, length));
                LTideWire.PQfreemem(row);
            }
            assertEquals(-1, length, LTideWire.PQerrorMessage(conn));
            assertEquals(List.of("1\twave 🌊 1\n", "2\twave 🌊 2\n", "3\twave 🌊 3\n"), rows);
            long res = LTideWire.PQgetResult(conn);
            assertNotEquals(0, res);
            assertEquals(CommandsTest.PGRES_COMMAND_OK, LTideWire.PQresultStatus(res));
            LTideWire.PQclear(res);
        } finally {
            NativeMemory.free(cell);
            LTideWire.PQfinish(conn);
        }
    }
}
