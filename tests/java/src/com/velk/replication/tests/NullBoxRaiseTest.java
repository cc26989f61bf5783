package com.velk.replication.tests;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.velk.replication.backend.lpq.LTideWire;
import com.velk.replication.testkit.ChildJvm;
import com.velk.replication.testkit.NativeMemory;
import org.junit.jupiter.api.Test;

/**
 * A null value box given to an Oid setter raises NullPointerException through the exception
 * raiser, leaves the record as it was, and writes the raiser's line to standard error.
 */
class NullBoxRaiseTest {
    private static final String MESSAGE = "Attempt to dereference null Oid";
    private static final String RAISE_LINE = "exception  is java/lang/NullPointerException";
    private static final int P = NativeMemory.pointerSize();

    @Test
    void nullBoxRaisesEvenWithRecordHandleZero() {
        NullPointerException e = assertThrows(
                NullPointerException.class, () -> LTideWire.PGresAttDesc_typid_set(0, null, 0));
        assertEquals(MESSAGE, e.getMessage());
        assertEquals(NullPointerException.class, e.getClass(), "exactly the class of code 7");
    }

    @Test
    void nullBoxLeavesTheRecordUnchanged() {
        long desc = LTideWire.new_PGresAttDesc();
        long box = NativeMemory.calloc(4);
        NativeMemory.putInt(box, 1259);
        LTideWire.PGresAttDesc_tableid_set(desc, null, box);
        LTideWire.PGresAttDesc_typid_set(desc, null, box);
        LTideWire.PGresAttDesc_columnid_set(desc, null, 3);
        LTideWire.PGresAttDesc_name_set(desc, null, "relname");
        byte[] before = NativeMemory.getBytes(desc, P + 24);

        NullPointerException tableid = assertThrows(
                NullPointerException.class, () -> LTideWire.PGresAttDesc_tableid_set(desc, null, 0));
        assertEquals(MESSAGE, tableid.getMessage());
        NullPointerException typid = assertThrows(
                NullPointerException.class, () -> LTideWire.PGresAttDesc_typid_set(desc, null, 0));
        assertEquals(MESSAGE, typid.getMessage());

        assertArrayEquals(before, NativeMemory.getBytes(desc, P + 24), "every field as it was");
        long read = LTideWire.PGresAttDesc_tableid_get(desc, null);
        assertEquals(1259, NativeMemory.getInt(read));
        assertEquals("relname", LTideWire.PGresAttDesc_name_get(desc, null));

        LTideWire.PGresAttDesc_name_set(desc, null, null);
        NativeMemory.free(read);
        NativeMemory.free(box);
        LTideWire.delete_PGresAttDesc(desc);
    }

    @Test
    void raiseWritesItsLineWithoutLineEndToStandardError() {
        ChildJvm.Result child = ChildJvm.run(RaiseOnce.class);
        assertEquals(0, child.exitCode(), "child failed: " + child.stdout() + child.stderr());
        assertTrue(child.stderr().contains(RaiseOnce.BEFORE + RAISE_LINE + RaiseOnce.AFTER),
                "standard error of the child: [" + child.stderr() + "]");
        assertEquals(1, child.stderr().split(RAISE_LINE, -1).length - 1, "exactly one raise line");
        assertEquals("caught: " + MESSAGE + "\n", child.stdout());
    }

    /**
     * Child JVM: one null box raise between two markers on standard error, so the parent sees
     * exactly what the raiser wrote there (and that it ends no line).
     */
    public static final class RaiseOnce {
        static final String BEFORE = "<before>";
        static final String AFTER = "<after>";

        public static void main(String[] args) {
            System.err.print(BEFORE);
            System.err.flush();
            try {
                LTideWire.PGresAttDesc_typid_set(0, null, 0);
                System.out.println("no exception");
                System.exit(2);
            } catch (NullPointerException e) {
                System.err.print(AFTER);
                System.err.flush();
                System.out.println("caught: " + e.getMessage());
            }
        }
    }
}
