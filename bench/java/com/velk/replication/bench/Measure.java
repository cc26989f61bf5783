package com.velk.replication.bench;

import java.io.IOException;
import java.lang.management.ManagementFactory;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.List;

/**
 * What the benchmark clients share: their command line, the test for an INSERT line of
 * test_decoding, the process clocks, memory figures from /proc, and the one result line that
 * bench/run.sh reads.
 *
 * <p>Each client starts its clock once its connection is open, just before it asks for the stream,
 * and stops it inside the receiver when the last expected INSERT line arrives. The CPU time is the
 * whole process's (every thread: the streaming thread, the JIT compilers, the garbage collector),
 * over the same interval.
 */
final class Measure {
    private static final com.sun.management.OperatingSystemMXBean OS =
            (com.sun.management.OperatingSystemMXBean) ManagementFactory.getOperatingSystemMXBean();

    final String slot;
    final String table;
    final long changes;
    final long sampleEvery;
    private final String insertPrefix;

    private long startWall;
    private long startCpu;
    private long stopWall;
    private long stopCpu;
    private long lines;
    private long inserts;

    private Measure(String slot, String table, long changes, long sampleEvery) {
        this.slot = slot;
        this.table = table;
        this.changes = changes;
        this.sampleEvery = sampleEvery;
        // test_decoding writes "table public.t: INSERT: id[bigint]:1 ..." for each inserted row.
        this.insertPrefix = "table public." + table + ": INSERT: ";
    }

    /** Reads {@code --slot S --changes N [--table T] [--sample-every K]}; exits on anything else. */
    static Measure fromArguments(String program, String[] args) {
        String slot = null;
        String table = "bench_rows";
        long changes = 0;
        long sampleEvery = 0;
        for (int i = 0; i + 1 < args.length; i += 2) {
            switch (args[i]) {
                case "--slot" -> slot = args[i + 1];
                case "--table" -> table = args[i + 1];
                case "--changes" -> changes = Long.parseLong(args[i + 1]);
                case "--sample-every" -> sampleEvery = Long.parseLong(args[i + 1]);
                default -> usage(program);
            }
        }
        if (slot == null || changes <= 0 || args.length % 2 != 0) usage(program);
        return new Measure(slot, table, changes, sampleEvery);
    }

    private static void usage(String program) {
        System.err.println("usage: " + program + " --slot SLOT --changes N [--table TABLE] [--sample-every K]");
        System.exit(2);
    }

    void start() {
        startCpu = OS.getProcessCpuTime();
        startWall = System.nanoTime();
    }

    /**
     * Counts one change line. Returns true when it was the last INSERT expected; the clocks have
     * then been stopped.
     */
    boolean count(String change) {
        lines++;
        if (!change.startsWith(insertPrefix)) return false;
        inserts++;
        if (sampleEvery > 0 && inserts % sampleEvery == 0) sample(inserts);
        if (inserts != changes) return false;
        stopWall = System.nanoTime();
        stopCpu = OS.getProcessCpuTime();
        return true;
    }

    boolean done() {
        return inserts >= changes;
    }

    /**
     * Prints "RESULT wall_seconds cpu_seconds inserts lines"; exits with status 1 if fewer INSERT
     * lines than expected arrived.
     */
    void report() {
        if (!done()) {
            System.err.printf("only %d of %d INSERT lines arrived (%d lines in all)%n", inserts, changes, lines);
            System.exit(1);
        }
        System.out.printf("RESULT %.6f %.6f %d %d%n", (stopWall - startWall) / 1e9, (stopCpu - startCpu) / 1e9,
                inserts, lines);
    }

    /**
     * Prints "SAMPLE inserts vmrss_kib rssanon_kib malloc_kib javaheap_kib nonheap_kib": the
     * resident set, its anonymous part, the bytes in use by the C allocator (-1 without the probe
     * library), the Java heap in use, and the JVM's own non-heap memory in use (compiled code,
     * class metadata).
     */
    static void sample(long inserts) {
        Runtime runtime = Runtime.getRuntime();
        long javaHeap = (runtime.totalMemory() - runtime.freeMemory()) / 1024;
        long nonHeap = ManagementFactory.getMemoryMXBean().getNonHeapMemoryUsage().getUsed() / 1024;
        long malloc = NativeHeap.inUse();
        System.out.printf("SAMPLE %d %d %d %d %d %d%n", inserts, statusField("VmRSS:"), statusField("RssAnon:"),
                malloc < 0 ? -1 : malloc / 1024, javaHeap, nonHeap);
    }

    /** A "kB" field of /proc/self/status, in KiB; -1 if absent. */
    private static long statusField(String name) {
        try {
            for (String line : Files.readAllLines(Path.of("/proc/self/status"))) {
                if (line.startsWith(name)) return Long.parseLong(line.substring(name.length()).trim().split("\\s+")[0]);
            }
        } catch (IOException | NumberFormatException e) {
            return -1;
        }
        return -1;
    }

    /**
     * The password for host, port, database and user from the libpq password file named by
     * PGPASSFILE (or ~/.pgpass), for the client that does not read that file itself.
     */
    static String passwordFor(String host, String port, String database, String user) throws IOException {
        String file = System.getenv("PGPASSFILE");
        Path path = file != null ? Path.of(file) : Path.of(System.getProperty("user.home"), ".pgpass");
        if (!Files.exists(path)) return null;
        List<String> lines = Files.readAllLines(path);
        String[] wanted = {host, port, database, user};
        for (String line : lines) {
            String[] fields = line.split(":", 5);
            if (fields.length != 5) continue;
            boolean matches = true;
            for (int i = 0; i < 4; i++) matches &= fields[i].equals("*") || fields[i].equals(wanted[i]);
            if (matches) return fields[4];
        }
        return null;
    }

    static String environment(String name, String fallback) {
        String value = System.getenv(name);
        return value == null || value.isEmpty() ? fallback : value;
    }
}
