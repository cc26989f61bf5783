package com.velk.replication.bench;

import com.velk.replication.backend.lpq.ChangeReceiver;
import com.velk.replication.backend.lpq.LTideWire;
import com.velk.replication.backend.lpq.StreamContext;

/**
 * Reads a slot's backlog through tidewire's logstream with a receiver that only counts lines, and
 * asks the run to end when the last expected INSERT line has arrived.
 *
 * <pre>TidewireStream --slot SLOT --changes N [--table TABLE] [--sample-every K]</pre>
 *
 * The libpq environment variables (PGHOST, PGPORT, PGUSER, PGDATABASE, PGPASSFILE) name the
 * server. With --sample-every it also prints the process's memory figures before streaming and
 * after every K INSERT lines (see {@link Measure#sample}).
 */
public final class TidewireStream {
    private static final int CONNECTION_OK = 0;

    private TidewireStream() {}

    public static void main(String[] args) {
        Measure measure = Measure.fromArguments("TidewireStream", args);
        long conn = LTideWire.PQconnectdb("replication=database");
        if (LTideWire.PQstatus(conn) != CONNECTION_OK) {
            System.err.print("connection failed: " + LTideWire.PQerrorMessage(conn));
            LTideWire.PQfinish(conn);
            System.exit(1);
        }
        StreamContext context = new StreamContext(measure.slot, 0);
        ChangeReceiver receiver = (change, lsn) -> {
            if (measure.count(change)) context.setCallToAbortStreaming(true);
        };
        if (measure.sampleEvery > 0) Measure.sample(0);
        measure.start();
        LTideWire.logstream(conn, measure.slot, receiver, context);
        LTideWire.PQfinish(conn);
        measure.report();
    }
}
