package com.velk.replication.tests;

import static org.junit.jupiter.api.Assertions.assertEquals;

import com.velk.replication.backend.lpq.LTideWire;
import java.util.List;
import java.util.function.LongSupplier;
import org.junit.jupiter.api.Test;

/** The bulk, cursor and OUT-parameter entry points answer 0 for any arguments and change nothing. */
class ExtendedTest {
    private static final int PQTRANS_IDLE = 0;

    /** Every extended entry point, called with connection or result `handle` and text `text`. */
    private static List<LongSupplier> calls(long handle, String text) {
        return List.of(
                () -> LTideWire.PQprepareOut(handle, text, text, 1, handle, handle),
                () -> LTideWire.PQsendPrepareOut(handle, text, text, 1, handle, handle),
                () -> LTideWire.PQsendQueryPreparedOut(handle, text, 1, handle, handle, handle, 0),
                () -> LTideWire.PQgetOutResult(handle),
                () -> LTideWire.PQgetCursorResult(handle, 0, 0),
                () -> LTideWire.PQsendBulkStart(handle, text, 1, handle),
                () -> LTideWire.PQsendBulk(handle, handle, handle, 1),
                () -> LTideWire.PQsendBulkFinish(handle),
                () -> LTideWire.PQBulkStart(handle, text, 1, handle),
                () -> LTideWire.PQexecBulk(handle, handle, handle, 1),
                () -> LTideWire.PQBulkFinish(handle),
                () -> LTideWire.PQexecBulkPrepared(handle, text, 1, handle, handle, handle, 1),
                () -> LTideWire.PQCursorResult(handle, handle),
                () -> LTideWire.PQnCursor(handle));
    }

    @Test
    void everyOneAnswersZeroForZeroHandlesAndNullStrings() {
        List<LongSupplier> calls = calls(0, null);
        assertEquals(14, calls.size());
        for (int i = 0; i < calls.size(); i++) assertEquals(0, calls.get(i).getAsLong(), "call " + i);
    }

    @Test
    void everyOneAnswersZeroOnAnIdleConnectionAndLeavesItIdle() {
        long conn = Sql.connect(false);
        for (String text : new String[] {"SELECT 1", "stmt 😀", ""}) {
            List<LongSupplier> calls = calls(conn, text);
            for (int i = 0; i < calls.size(); i++) assertEquals(0, calls.get(i).getAsLong(), "call " + i);
        }
        assertEquals(0, LTideWire.PQisBusy(conn));
        assertEquals(PQTRANS_IDLE, LTideWire.PQtransactionStatus(conn));
        assertEquals(0, LTideWire.PQgetResult(conn), "nothing was dispatched");
        long res = Sql.exec(conn, "SELECT 'idle'", 2);
        assertEquals("idle", LTideWire.PQgetvalue(res, 0, 0));
        LTideWire.PQclear(res);
        LTideWire.PQfinish(conn);
    }
}
