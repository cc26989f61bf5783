package com.velk.replication.bench;

import com.velk.replication.backend.lpq.ChangeReceiver;
import com.velk.replication.backend.lpq.LTideWire;
import com.velk.replication.backend.lpq.StreamContext;
import java.lang.management.ManagementFactory;
import java.lang.management.ThreadMXBean;
import java.util.ArrayList;
import java.util.Collections;
import java.util.List;
import java.util.Locale;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.TimeUnit;

/**
 * How soon a run on a quiet stream ends after its abort request, and what the run costs while the
 * stream is quiet.
 *
 * <pre>AbortLatency --port P [--rounds R]</pre>
 *
 * Against the stand-in server on 127.0.0.1:P (ReplayServer with a one-change recording: after it
 * the stream stays quiet but for nothing at all), each round starts a run, waits for its one
 * change, lets it idle for 1, 4 and 7 s (each in a run of its own; round r adds r × 167 ms modulo
 * 500 ms, so that the aborts fall at different points of the run's waits), then requests the abort and
 * measures the time until logstream returns. While the run idles, it measures the CPU time of the
 * run's thread and of the whole JVM.
 */
public final class AbortLatency {
    private static final int CONNECTION_OK = 0;
    private static final long[] IDLE_MILLIS = {1000, 4000, 7000};

    private AbortLatency() {}

    record Sample(long idleMillis, double abortMillis, double threadCpuPercent, double processCpuPercent) {}

    public static void main(String[] args) throws Exception {
        int port = 0;
        int rounds = 3;
        for (int i = 0; i + 1 < args.length; i += 2) {
            switch (args[i]) {
                case "--port" -> port = Integer.parseInt(args[i + 1]);
                case "--rounds" -> rounds = Integer.parseInt(args[i + 1]);
                default -> port = 0;
            }
        }
        if (port == 0 || rounds < 1) {
            System.err.println("usage: AbortLatency --port P [--rounds R]");
            System.exit(2);
        }
        List<Sample> samples = new ArrayList<>();
        for (int round = 0; round < rounds; round++) {
            // Each round shifts the abort by a different part of the run's half-second wait.
            long shift = (round * 167L) % 500;
            for (long idle : IDLE_MILLIS) samples.add(measure(port, idle, shift));
        }
        System.out.println("| idle before the abort (+ shift) | runs | abort to return, median ms | max ms "
                + "| run thread CPU, % of a core | JVM CPU, % of a core |");
        System.out.println("|---|---|---|---|---|---|");
        for (long idle : IDLE_MILLIS) {
            List<Sample> of = samples.stream().filter(s -> s.idleMillis() == idle).toList();
            System.out.printf(Locale.ROOT, "| %d s | %d | %.0f | %.0f | %.3f | %.3f |%n", idle / 1000, of.size(),
                    median(of.stream().map(Sample::abortMillis).toList()),
                    of.stream().mapToDouble(Sample::abortMillis).max().orElse(0),
                    median(of.stream().map(Sample::threadCpuPercent).toList()),
                    median(of.stream().map(Sample::processCpuPercent).toList()));
        }
    }

    private static Sample measure(int port, long idleMillis, long shiftMillis) throws InterruptedException {
        long conn = LTideWire.PQconnectdbParams(
                new String[] {"host", "port", "user", "dbname", "replication", "sslmode", "gssencmode"},
                new String[] {"127.0.0.1", String.valueOf(port), "bench", "bench", "database", "disable", "disable"},
                0);
        if (LTideWire.PQstatus(conn) != CONNECTION_OK) {
            System.err.print("connection failed: " + LTideWire.PQerrorMessage(conn));
            System.exit(1);
        }
        StreamContext context = new StreamContext("bench_idle", 0);
        CountDownLatch started = new CountDownLatch(1);
        ChangeReceiver receiver = (change, lsn) -> started.countDown();
        Thread run = new Thread(() -> LTideWire.logstream(conn, "bench_idle", receiver, context), "logstream");
        run.start();
        if (!started.await(30, TimeUnit.SECONDS)) throw new IllegalStateException("the stream did not start");

        ThreadMXBean threads = ManagementFactory.getThreadMXBean();
        com.sun.management.OperatingSystemMXBean os =
                (com.sun.management.OperatingSystemMXBean) ManagementFactory.getOperatingSystemMXBean();
        long threadCpu = threads.getThreadCpuTime(run.getId());
        long processCpu = os.getProcessCpuTime();
        long from = System.nanoTime();
        Thread.sleep(idleMillis + shiftMillis);
        long idled = System.nanoTime() - from;
        double threadPercent = 100.0 * (threads.getThreadCpuTime(run.getId()) - threadCpu) / idled;
        double processPercent = 100.0 * (os.getProcessCpuTime() - processCpu) / idled;

        long abortAt = System.nanoTime();
        context.setCallToAbortStreaming(true);
        run.join();
        double abortMillis = (System.nanoTime() - abortAt) / 1e6;
        LTideWire.PQfinish(conn);
        return new Sample(idleMillis, abortMillis, threadPercent, processPercent);
    }

    private static double median(List<Double> values) {
        List<Double> sorted = new ArrayList<>(values);
        Collections.sort(sorted);
        int n = sorted.size();
        return n % 2 == 1 ? sorted.get(n / 2) : (sorted.get(n / 2 - 1) + sorted.get(n / 2)) / 2;
    }
}
