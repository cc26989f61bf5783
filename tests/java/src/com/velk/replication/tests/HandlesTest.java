package com.velk.replication.tests;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assumptions.assumeTrue;

import com.velk.replication.backend.lpq.LTideWire;
import com.velk.replication.testkit.NativeMemory;
import java.util.LinkedHashMap;
import java.util.Map;
import org.junit.jupiter.api.AfterAll;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;

/**
 * Handles and sizes where pointers are 32 bits wide: results carry the address in the low 32
 * bits with the high ones zero (never sign-extended, though addresses above 2 GiB are common
 * under a 64-bit kernel), incoming handles and size_t arguments count by their low 32 bits only.
 * The JVM that runs the tests is checked to be the one the run asked for.
 */
class HandlesTest {
    private static final int PGRES_TUPLES_OK = 2;
    private static final long[] HIGH_BITS = {0xFFFF_FFFF_0000_0000L, 0x1234_5678_0000_0000L, 1L << 32};

    private static long conn;
    private static long res;

    @BeforeAll
    static void query() {
        conn = Sql.connect(false);
        res = Sql.exec(conn, "SELECT 'value'::text AS name, 7 AS number", PGRES_TUPLES_OK);
    }

    @AfterAll
    static void clear() {
        LTideWire.PQclear(res);
        LTideWire.PQfinish(conn);
    }

    private static boolean pointersAre32Bits() {
        return NativeMemory.pointerSize() == 4;
    }

    @Test
    void theJvmIsTheOneOfThePlatformUnderTest() {
        String platform = System.getProperty("tidewire.platform", "native");
        int bits = Integer.parseInt(System.getProperty("sun.arch.data.model"));
        assertEquals(bits / 8, NativeMemory.pointerSize(), "the native pointer width is the JVM's");
        switch (platform) {
        case "linux-i386" -> {
            assertEquals(32, bits);
            assertTrue(System.getProperty("os.name").startsWith("Linux"));
        }
        case "linux-aarch64" -> {
            assertEquals(64, bits);
            assertTrue(System.getProperty("os.name").startsWith("Linux"));
            assertEquals("aarch64", System.getProperty("os.arch"));
        }
        case "windows-x86_64" -> {
            assertEquals(64, bits);
            assertTrue(System.getProperty("os.name").startsWith("Windows"));
        }
        default -> assertEquals("native", platform);
        }
    }

    @Test
    void handleResultsHaveTheirHighBitsZero() {
        assumeTrue(pointersAre32Bits(), "32-bit pointers only");
        Map<String, Long> handles = new LinkedHashMap<>();
        handles.put("PQconnectdbParams", conn);
        handles.put("PQexec", res);
        long empty = LTideWire.PQmakeEmptyPGresult(conn, PGRES_TUPLES_OK);
        handles.put("PQmakeEmptyPGresult", empty);
        handles.put("PQresultAlloc of 16 bytes", LTideWire.PQresultAlloc(empty, 16));
        // Large blocks are mapped on their own, at the top of the address space.
        handles.put("PQresultAlloc of 4 MiB", LTideWire.PQresultAlloc(empty, 4L << 20));
        handles.put("PQoidValue", LTideWire.PQoidValue(res));
        long notify = LTideWire.new_PGnotify();
        handles.put("new_PGnotify", notify);
        long options = LTideWire.PQconndefaults();
        handles.put("PQconndefaults", options);
        try {
            handles.forEach((source, handle) -> {
                assertNotEquals(0L, handle, source);
                assertEquals(0L, handle >>> 32, source + " gave " + Long.toHexString(handle));
            });
            assertTrue(handles.values().stream().anyMatch(handle -> handle >= 0x8000_0000L),
                    "no handle above 2 GiB, so sign extension went untested: " + handles);
        } finally {
            LTideWire.PQconninfoFree(options, null);
            LTideWire.delete_PGnotify(notify);
            LTideWire.PQclear(empty);
        }
    }

    @Test
    void handleWithHighBitsAddressesTheSameObject() {
        assumeTrue(pointersAre32Bits(), "32-bit pointers only");
        long notify = LTideWire.new_PGnotify();
        try {
            for (long high : HIGH_BITS) {
                assertEquals(LTideWire.PQdb(conn), LTideWire.PQdb(conn | high));
                assertEquals(1, LTideWire.PQntuples(res | high));
                assertEquals("value", LTideWire.PQgetvalue(res | high, 0, 0));
                assertEquals("number", LTideWire.PQfname(res | high, 1));
                int pid = (int) (high >>> 40) + 1;
                LTideWire.PGnotify_be_pid_set(notify | high, null, pid);
                assertEquals(pid, LTideWire.PGnotify_be_pid_get(notify, null));
            }
        } finally {
            LTideWire.delete_PGnotify(notify);
        }
    }

    @Test
    void sizeArgumentReachesLibpqAsItsLow32Bits() {
        assumeTrue(pointersAre32Bits(), "32-bit pointers only");
        long empty = LTideWire.PQmakeEmptyPGresult(conn, PGRES_TUPLES_OK);
        try {
            // 4 GiB + 64 is a 64-byte request: a usable block.
            long block = LTideWire.PQresultAlloc(empty, (1L << 32) + 64);
            assertNotEquals(0L, block);
            byte[] bytes = new byte[64];
            for (int i = 0; i < bytes.length; i++) bytes[i] = (byte) (i * 3 + 1);
            NativeMemory.putBytes(block, bytes);
            assertArrayEquals(bytes, NativeMemory.getBytes(block, bytes.length));
            // 8 GiB - 1 is a request of 4 GiB - 1, which no 32-bit process can satisfy.
            assertEquals(0L, LTideWire.PQresultAlloc(empty, (2L << 32) - 1));
        } finally {
            LTideWire.PQclear(empty);
        }
        // An escaping length: libpq reads the first 3 bytes only.
        assertEquals("'abc'", LTideWire.PQescapeLiteral(conn, "abcdef", (1L << 32) + 3));
        assertEquals("\"ab\"", LTideWire.PQescapeIdentifier(conn, "abcdef", (7L << 32) + 2));
    }
}
