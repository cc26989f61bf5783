package com.velk.replication.bench;

import com.velk.replication.backend.lpq.ChangeReceiver;
import com.velk.replication.backend.lpq.LTideWire;
import com.velk.replication.backend.lpq.StreamContext;

/**
 * N streams in one JVM: one thread per slot, each on its own replication connection, each running
 * tidewire's logstream until it has seen the last expected INSERT line.
 *
 * <pre>ScaleStream --slots SLOT1,SLOT2,... --changes N [--plugin P]</pre>
 *
 * Prints "STREAM i seconds" for every stream (from the common start to its last INSERT line) and
 * "RESULT wall_seconds cpu_seconds inserts 0": wall from the common start to the last stream's
 * end, CPU of the whole process over that time, inserts over all streams.
 */
public final class ScaleStream {
    private static final int CONNECTION_OK = 0;

    private ScaleStream() {}

    public static void main(String[] args) throws Exception {
        java.util.Map<String, String> extra = new java.util.HashMap<>();
        extra.put("--slots", "");
        String[] withSlot = java.util.Arrays.copyOf(args, args.length + 2);
        withSlot[args.length] = "--slot";
        withSlot[args.length + 1] = "unused";
        Measure options = Measure.fromArguments("ScaleStream", withSlot, extra);
        String[] slots = extra.get("--slots").split(",");
        int n = slots.length;
        long[] conns = new long[n];
        Measure[] measures = new Measure[n];
        for (int i = 0; i < n; i++) {
            conns[i] = LTideWire.PQconnectdb("replication=database");
            if (LTideWire.PQstatus(conns[i]) != CONNECTION_OK) {
                System.err.print("connection failed: " + LTideWire.PQerrorMessage(conns[i]));
                System.exit(1);
            }
            measures[i] = Measure.fromArguments("ScaleStream", new String[] {"--slot", slots[i], "--changes",
                Long.toString(options.changes), "--plugin", options.plugin});
        }
        Thread[] threads = new Thread[n];
        java.util.concurrent.CountDownLatch ready = new java.util.concurrent.CountDownLatch(n);
        java.util.concurrent.CountDownLatch go = new java.util.concurrent.CountDownLatch(1);
        for (int i = 0; i < n; i++) {
            final int index = i;
            threads[i] = new Thread(() -> {
                Measure measure = measures[index];
                StreamContext context = new StreamContext(slots[index], 0);
                ChangeReceiver receiver = (change, lsn) -> {
                    if (measure.count(change)) context.setCallToAbortStreaming(true);
                };
                ready.countDown();
                try {
                    go.await();
                } catch (InterruptedException e) {
                    return;
                }
                LTideWire.logstream(conns[index], slots[index], receiver, context);
            }, "stream-" + i);
            threads[i].start();
        }
        ready.await();
        Measure total = options;
        for (Measure measure : measures) measure.start();
        total.start();
        go.countDown();
        for (Thread thread : threads) thread.join();
        long inserts = 0;
        double slowest = 0;
        for (int i = 0; i < n; i++) {
            if (!measures[i].done()) {
                System.err.println("stream " + i + " ended early");
                System.exit(1);
            }
            double seconds = measures[i].wallSeconds();
            slowest = Math.max(slowest, seconds);
            System.out.printf("STREAM %d %.6f%n", i, seconds);
            inserts += options.changes;
            LTideWire.PQfinish(conns[i]);
        }
        System.out.printf("RESULT %.6f %.6f %d 0%n", slowest, total.cpuSecondsSinceStart(), inserts);
    }
}
