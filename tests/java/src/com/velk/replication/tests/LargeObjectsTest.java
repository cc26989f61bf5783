package com.velk.replication.tests;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.velk.replication.backend.lpq.LTideWire;
import com.velk.replication.testkit.NativeMemory;
import com.velk.replication.testkit.Program;
import com.velk.replication.testkit.StartsLinuxPrograms;
import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.time.Duration;
import java.util.HexFormat;
import java.util.function.Supplier;
import java.util.stream.Stream;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;

/**
 * Large objects on the test cluster: object ids and 64-bit offsets in value boxes, data in
 * standard UTF-8, offsets beyond 4 GiB (stored sparsely by the server) and client-side files.
 */
class LargeObjectsTest extends ConnectedTest {
    private static final int PGRES_COMMAND_OK = 1;
    private static final int PGRES_TUPLES_OK = 2;
    private static final int INV_READ = 0x40000;
    private static final int INV_WRITE = 0x20000;
    private static final int SEEK_SET = 0;
    private static final int SEEK_END = 2;
    private static final long FIVE_GIB = 5L << 30;

    @BeforeEach
    void begin() {
        LTideWire.PQclear(Sql.exec(conn, "BEGIN", PGRES_COMMAND_OK));
    }

    private static long oidBox(int oid) {
        long box = NativeMemory.calloc(4);
        NativeMemory.putInt(box, oid);
        return box;
    }

    private static long int64Box(long value) {
        long box = NativeMemory.calloc(8);
        NativeMemory.putLong(box, value);
        return box;
    }

    /** The server's own hex form of a large object's bytes (lo_get), from `offset` on. */
    private String serverHex(int oid, long offset, int length) {
        long res = Sql.exec(conn, "SELECT encode(lo_get(" + Integer.toUnsignedString(oid) + ", " + offset + ", "
                + length + "), 'hex')", PGRES_TUPLES_OK);
        String hex = LTideWire.PQgetvalue(res, 0, 0);
        LTideWire.PQclear(res);
        return hex;
    }

    private static String hex(String text) {
        return HexFormat.of().formatHex(text.getBytes(StandardCharsets.UTF_8));
    }

    private int newObject() {
        long box = LTideWire.lo_creat(conn, INV_READ | INV_WRITE);
        assertNotEquals(0, box);
        int oid = NativeMemory.getInt(box);
        assertNotEquals(0, oid, LTideWire.PQerrorMessage(conn));
        return oid;
    }

    @Test
    void wholeLifeCycleInATransaction() {
        int oid = newObject();
        long oidBox = oidBox(oid);
        int fd = LTideWire.lo_open(conn, oidBox, INV_READ | INV_WRITE);
        assertTrue(fd >= 0, LTideWire.PQerrorMessage(conn));
        String text = "hé 😀 wörld";
        int bytes = text.getBytes(StandardCharsets.UTF_8).length;
        assertEquals(bytes, LTideWire.lo_write(conn, fd, text, bytes));
        assertEquals(1, LTideWire.lo_write(conn, fd, "", 1), "the terminating zero alone");
        assertEquals(bytes + 1, LTideWire.lo_tell(conn, fd));
        assertEquals(0, LTideWire.lo_lseek(conn, fd, 0, SEEK_SET));
        assertEquals(bytes + 1, LTideWire.lo_read(conn, fd, null, 100), "bytes read, none of them to Java");
        assertEquals(0, LTideWire.lo_read(conn, fd, "", 100), "at the end");
        assertEquals(hex(text) + "00", serverHex(oid, 0, 100));

        assertEquals(0, LTideWire.lo_truncate(conn, fd, 3));
        assertEquals(3, LTideWire.lo_lseek(conn, fd, 0, SEEK_END));
        assertEquals(hex("hé"), serverHex(oid, 0, 100));
        assertEquals(0, LTideWire.lo_close(conn, fd));
        assertEquals(1, LTideWire.lo_unlink(conn, oidBox));
        assertEquals("0", count("SELECT count(*) FROM pg_largeobject_metadata WHERE oid = "
                + Integer.toUnsignedString(oid)));

        long wanted = oidBox(oid);
        long created = LTideWire.lo_create(conn, wanted);
        assertEquals(oid, NativeMemory.getInt(created), "the id asked for");
        assertEquals(oid, NativeMemory.getInt(wanted), "the argument box is unchanged");
        long again = LTideWire.lo_create(conn, wanted);
        assertNotEquals(0, again, "a failed call still gets a box");
        assertNotEquals(created, again, "a new one");
        assertEquals(0, NativeMemory.getInt(again), "holding InvalidOid");
    }

    private String count(String sql) {
        long res = Sql.exec(conn, sql, PGRES_TUPLES_OK);
        String value = LTideWire.PQgetvalue(res, 0, 0);
        LTideWire.PQclear(res);
        return value;
    }

    @Test
    void offsetsBeyondFourGibibytes() {
        int oid = newObject();
        int fd = LTideWire.lo_open(conn, oidBox(oid), INV_READ | INV_WRITE);
        long offset = int64Box(FIVE_GIB + 7);
        long at = LTideWire.lo_lseek64(conn, fd, offset, SEEK_SET);
        assertEquals(FIVE_GIB + 7, NativeMemory.getLong(at));
        assertEquals(FIVE_GIB + 7, NativeMemory.getLong(offset), "the argument box is unchanged");
        assertEquals(3, LTideWire.lo_write(conn, fd, "end", 3));
        long tell = LTideWire.lo_tell64(conn, fd);
        assertEquals(FIVE_GIB + 10, NativeMemory.getLong(tell));
        assertNotEquals(tell, LTideWire.lo_tell64(conn, fd), "a new box every call");

        assertEquals(0, LTideWire.lo_truncate64(conn, fd, int64Box(FIVE_GIB + 9)));
        assertEquals(FIVE_GIB + 9, NativeMemory.getLong(LTideWire.lo_lseek64(conn, fd, int64Box(0), SEEK_END)));
        assertEquals(hex("en"), serverHex(oid, FIVE_GIB + 7, 10));
        assertEquals("00000000", serverHex(oid, FIVE_GIB - 2, 4), "a hole reads as zeros");
        assertEquals(0, LTideWire.lo_close(conn, fd));
        assertEquals(-1, NativeMemory.getLong(LTideWire.lo_tell64(conn, fd)), "-1 is boxed too");
    }

    static Stream<Arguments> nullBoxes() {
        String oid = "Attempt to dereference null Oid";
        String int64 = "Attempt to dereference null pg_int64";
        return Stream.of(
                Arguments.of("lo_open", oid, (Supplier<Long>) () -> (long) LTideWire.lo_open(0, 0, INV_READ)),
                Arguments.of("lo_create", oid, (Supplier<Long>) () -> LTideWire.lo_create(0, 0)),
                Arguments.of("lo_unlink", oid, (Supplier<Long>) () -> (long) LTideWire.lo_unlink(0, 0)),
                Arguments.of("lo_import_with_oid", oid,
                        (Supplier<Long>) () -> LTideWire.lo_import_with_oid(0, "fïle 😀", 0)),
                Arguments.of("lo_export", oid, (Supplier<Long>) () -> (long) LTideWire.lo_export(0, 0, "fïle 😀")),
                Arguments.of("lo_lseek64", int64, (Supplier<Long>) () -> LTideWire.lo_lseek64(0, 0, 0, SEEK_SET)),
                Arguments.of("lo_truncate64", int64, (Supplier<Long>) () -> (long) LTideWire.lo_truncate64(0, 0, 0)));
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("nullBoxes")
    void nullBoxRaisesBeforeLibpqIsCalled(String name, String message, Supplier<Long> call) {
        // With connection handle 0 libpq would have set no message; the raise is the bridge's.
        NullPointerException e = assertThrows(NullPointerException.class, call::get);
        assertEquals(message, e.getMessage());
    }

    @StartsLinuxPrograms
    @Test
    void nullBoxWithAFileNameLeavesNoFileAndNoObject() throws IOException, InterruptedException {
        Path dir = newDirectory();
        String name = dir + "/nö 😀";
        String before = count("SELECT count(*) FROM pg_largeobject_metadata");
        assertThrows(NullPointerException.class, () -> LTideWire.lo_import_with_oid(conn, name, 0));
        assertThrows(NullPointerException.class, () -> LTideWire.lo_export(conn, 0, name));
        assertEquals(before, count("SELECT count(*) FROM pg_largeobject_metadata"));
        assertEquals("", namesIn(dir), "lo_export never reached libpq");
        removeDirectory(dir);
    }

    @Test
    void countsBeyondTheDataAreRefused() {
        int fd = LTideWire.lo_open(conn, oidBox(newObject()), INV_READ | INV_WRITE);
        Object[][] cases = {
            {"abc", 5L, "len is 5 but buf holds 4 bytes with its terminating zero"},
            {"😀", 6L, "len is 6 but buf holds 5 bytes with its terminating zero"},
            {null, 1L, "len is 1 but buf is null (0 bytes)"},
        };
        for (Object[] c : cases) {
            IndexOutOfBoundsException e = assertThrows(IndexOutOfBoundsException.class,
                    () -> LTideWire.lo_write(conn, fd, (String) c[0], (Long) c[1]));
            assertEquals(c[2], e.getMessage());
        }
        assertEquals(0, LTideWire.lo_tell(conn, fd), "nothing written");
        // libpq refuses a write above INT_MAX (-1 taken as unsigned among them) itself, before it
        // reads the data.
        assertEquals(-1, LTideWire.lo_write(conn, fd, "abc", -1L));
        assertEquals("argument of lo_write exceeds integer range\n", LTideWire.PQerrorMessage(conn));
        assertEquals(0, LTideWire.lo_tell(conn, fd), "nothing written");
        // libpq refuses a read above INT_MAX itself, before it would use a buffer of that size.
        assertEquals(-1, LTideWire.lo_read(conn, fd, null, Long.MAX_VALUE));
        assertEquals("argument of lo_read exceeds integer range\n", LTideWire.PQerrorMessage(conn));
        assertEquals(0, LTideWire.lo_read(conn, fd, null, 0));
    }

    @StartsLinuxPrograms
    @Test
    void importAndExportClientFilesWithNonAsciiNames() throws IOException, InterruptedException {
        Path dir = newDirectory();
        // libpq's lo_import and lo_export read and write files on the client, here the test's
        // machine; the names go to the C library as standard UTF-8 bytes.
        int oid = newObject();
        int fd = LTideWire.lo_open(conn, oidBox(oid), INV_WRITE);
        String content = "ïnhalt 😀\n";
        int bytes = content.getBytes(StandardCharsets.UTF_8).length;
        assertEquals(bytes, LTideWire.lo_write(conn, fd, content, bytes));
        assertEquals(0, LTideWire.lo_close(conn, fd));

        String fileName = "lö € 😀.bin";
        String path = dir + "/" + fileName;
        assertEquals(1, LTideWire.lo_export(conn, oidBox(oid), path), LTideWire.PQerrorMessage(conn));
        assertEquals(fileName, namesIn(dir));

        long imported = LTideWire.lo_import(conn, path);
        int importedOid = NativeMemory.getInt(imported);
        assertNotEquals(0, importedOid, LTideWire.PQerrorMessage(conn));
        assertEquals(hex(content), serverHex(importedOid, 0, 100));

        long chosen = LTideWire.lo_import_with_oid(conn, path, oidBox(importedOid + 1000));
        assertEquals(importedOid + 1000, NativeMemory.getInt(chosen), LTideWire.PQerrorMessage(conn));
        assertEquals(hex(content), serverHex(importedOid + 1000, 0, 100));

        long missing = LTideWire.lo_import(conn, path + ".missing");
        assertEquals(0, NativeMemory.getInt(missing), "InvalidOid in a box");
        assertTrue(LTideWire.PQerrorMessage(conn).contains(fileName + ".missing"), LTideWire.PQerrorMessage(conn));
        removeDirectory(dir);
    }

    /** A new directory with an ASCII name; what is made inside it may have any name. */
    private static Path newDirectory() throws IOException {
        return Files.createTempDirectory("tidewire-lo");
    }

    /** Removed by rm, which takes the names as bytes whatever the JVM's file name encoding. */
    private static void removeDirectory(Path dir) throws IOException, InterruptedException {
        ProcessBuilder builder = new ProcessBuilder("rm", "-rf", "--", dir.toString());
        builder.environment().remove("LD_PRELOAD");
        Program.Output rm = Program.run(builder, Duration.ofSeconds(60));
        assertTrue(rm.finished());
        assertEquals(0, rm.exitCode(), rm.output());
    }

    /**
     * The names of the files in `dir`, as standard UTF-8 bytes listed by find, so the check does
     * not depend on the JVM's file name encoding; joined by '/'.
     */
    private static String namesIn(Path dir) throws IOException, InterruptedException {
        ProcessBuilder builder = new ProcessBuilder("find", dir.toString(), "-mindepth", "1", "-printf", "%f/");
        builder.environment().remove("LD_PRELOAD");
        Program.Output find = Program.run(builder, Duration.ofSeconds(60));
        assertTrue(find.finished());
        assertEquals(0, find.exitCode(), find.output());
        String names = find.output();
        return names.isEmpty() ? "" : names.substring(0, names.length() - 1);
    }

}
