package com.velk.replication.bench;

import com.velk.replication.backend.lpq.BinaryChangeReceiver;
import com.velk.replication.backend.lpq.ChangeReceiver;
import com.velk.replication.backend.lpq.LTideWire;
import com.velk.replication.backend.lpq.StreamContext;

/**
 * Reads a slot's backlog through tidewire's logstream with a receiver that only counts lines, and
 * asks the run to end when the last expected INSERT line has arrived.
 *
 * <pre>TidewireStream --slot SLOT --changes N [--table TABLE] [--sample-every K] [--plugin P]
 *                [--latency true] [--idle-seconds S] [--sleep-only true] [--binary true]</pre>
 *
 * With --binary the receiver takes every change as bytes ({@code changeReceived(ByteBuffer,
 * long)}) and counts it on the bytes; --plugin wal2json-v2 is wal2json with format-version 2.
 *
 * The libpq environment variables (PGHOST, PGPORT, PGUSER, PGDATABASE, PGPASSFILE) name the
 * server. With --sample-every it also prints the process's memory figures before streaming and
 * after every K INSERT lines (see {@link Measure#sample}). With --idle-seconds it streams from a
 * slot that receives nothing, prints "IDLE cpu_seconds" for S seconds after a 2-second settling
 * time, and aborts the run; with --sleep-only as well it opens no stream and only sleeps, the
 * JVM's own idle cost.
 */
public final class TidewireStream {
    private static final int CONNECTION_OK = 0;
    private static final com.sun.management.OperatingSystemMXBean OS =
            (com.sun.management.OperatingSystemMXBean) java.lang.management.ManagementFactory.getOperatingSystemMXBean();

    private TidewireStream() {}

    public static void main(String[] args) throws Exception {
        java.util.Map<String, String> extra = new java.util.HashMap<>();
        extra.put("--idle-seconds", "0");
        extra.put("--sleep-only", "false");
        extra.put("--binary", "false");
        Measure measure = Measure.fromArguments("TidewireStream", args, extra);
        double idleSeconds = Double.parseDouble(extra.get("--idle-seconds"));
        if (Boolean.parseBoolean(extra.get("--sleep-only"))) {
            System.out.printf("IDLE %.3f%n", idleCpu(idleSeconds));
            return;
        }
        long conn = LTideWire.PQconnectdb("replication=database");
        if (LTideWire.PQstatus(conn) != CONNECTION_OK) {
            System.err.print("connection failed: " + LTideWire.PQerrorMessage(conn));
            LTideWire.PQfinish(conn);
            System.exit(1);
        }
        StreamContext context = new StreamContext(measure.slot, 0);
        if (measure.plugin.equals("wal2json-v2")) context.setPluginOptions("format-version", "2");
        if (idleSeconds > 0) {
            Thread idle = new Thread(() -> {
                try {
                    System.out.printf("IDLE %.3f%n", idleCpu(idleSeconds));
                } catch (InterruptedException e) {
                    Thread.currentThread().interrupt();
                }
                context.setCallToAbortStreaming(true);
            });
            idle.start();
            LTideWire.logstream(conn, measure.slot, (ChangeReceiver) (change, lsn) -> {}, context);
            idle.join();
            LTideWire.PQfinish(conn);
            return;
        }
        Object receiver = Boolean.parseBoolean(extra.get("--binary"))
                ? new BytesReceiver(measure, context)
                : (ChangeReceiver) (change, lsn) -> {
                    if (measure.count(change)) context.setCallToAbortStreaming(true);
                };
        if (measure.sampleEvery > 0) Measure.sample(0);
        measure.start();
        LTideWire.logstream(conn, measure.slot, receiver, context);
        LTideWire.PQfinish(conn);
        measure.report();
    }

    /** A receiver that takes every change as bytes (the run's binary path) and counts it so. */
    private static final class BytesReceiver implements BinaryChangeReceiver {
        private final Measure measure;
        private final StreamContext context;

        BytesReceiver(Measure measure, StreamContext context) {
            this.measure = measure;
            this.context = context;
        }

        @Override
        public void changeReceived(java.nio.ByteBuffer change, long lsn) {
            if (measure.count(change)) context.setCallToAbortStreaming(true);
        }
    }

    /** The process's CPU seconds over `seconds` of wall time, after 2 seconds of settling. */
    private static double idleCpu(double seconds) throws InterruptedException {
        Thread.sleep(2000);
        long before = OS.getProcessCpuTime();
        Thread.sleep((long) (seconds * 1000));
        return (OS.getProcessCpuTime() - before) / 1e9;
    }
}
