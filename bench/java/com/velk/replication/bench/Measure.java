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
    final String plugin;
    final boolean latency;
    private final String insertPrefix;
    private final byte[] insertPrefixBytes;
    private final long[] latencies;

    private long startWall;
    private long startCpu;
    private long stopWall;
    private long stopCpu;
    private long lines;
    private long inserts;

    private Measure(String slot, String table, long changes, long sampleEvery, String plugin, boolean latency) {
        this.slot = slot;
        this.table = latency ? "bench_latency" : table;
        this.changes = changes;
        this.sampleEvery = sampleEvery;
        this.plugin = plugin;
        this.latency = latency;
        // test_decoding writes "table public.t: INSERT: id[bigint]:1 ..." for each inserted row.
        this.insertPrefix = "table public." + this.table + ": INSERT: ";
        this.insertPrefixBytes = insertPrefix.getBytes(java.nio.charset.StandardCharsets.US_ASCII);
        this.latencies = latency ? new long[Math.toIntExact(changes)] : null;
    }

    /**
     * Reads {@code --slot S --changes N [--table T] [--sample-every K] [--plugin P] [--latency
     * true]} and the further options the caller accepts (their values land in {@code extra});
     * exits on anything else.
     */
    static Measure fromArguments(String program, String[] args, java.util.Map<String, String> extra) {
        String slot = null;
        String table = "bench_rows";
        String plugin = "test_decoding";
        boolean latency = false;
        long changes = 0;
        long sampleEvery = 0;
        for (int i = 0; i + 1 < args.length; i += 2) {
            switch (args[i]) {
                case "--slot" -> slot = args[i + 1];
                case "--table" -> table = args[i + 1];
                case "--changes" -> changes = Long.parseLong(args[i + 1]);
                case "--sample-every" -> sampleEvery = Long.parseLong(args[i + 1]);
                case "--plugin" -> plugin = args[i + 1];
                case "--latency" -> latency = Boolean.parseBoolean(args[i + 1]);
                default -> {
                    if (extra == null || !extra.containsKey(args[i])) usage(program);
                    extra.put(args[i], args[i + 1]);
                }
            }
        }
        if (slot == null || changes <= 0 || args.length % 2 != 0) usage(program);
        return new Measure(slot, table, changes, sampleEvery, plugin, latency);
    }

    static Measure fromArguments(String program, String[] args) {
        return fromArguments(program, args, null);
    }

    private static void usage(String program) {
        System.err.println("usage: " + program + " --slot SLOT --changes N [--table TABLE] [--sample-every K]"
                + " [--plugin test_decoding|wal2json] [--latency true] [options of the client]");
        System.exit(2);
    }

    /** Wall-clock microseconds since 1970, for latencies against the row's own time stamp. */
    private static long wallMicros() {
        java.time.Instant now = java.time.Instant.now();
        return now.getEpochSecond() * 1_000_000L + now.getNano() / 1000;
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
        if (plugin.equals("wal2json-v2")) {
            // wal2json's format 2: one message per change, an insert's beginning {"action":"I".
            if (!change.startsWith(JSON2_INSERT)) return false;
            return countInsert();
        }
        if (plugin.equals("wal2json") && !latency) {
            // wal2json's default format: one message per transaction, one "kind":"insert" per row.
            for (int at = change.indexOf(JSON_INSERT); at >= 0; at = change.indexOf(JSON_INSERT, at + 1)) inserts++;
            if (inserts < changes) return false;
            stopWall = System.nanoTime();
            stopCpu = OS.getProcessCpuTime();
            return true;
        }
        if (!change.startsWith(insertPrefix)) return false;
        if (latency) {
            int stamp = change.indexOf("t[bigint]:");
            int end = stamp + 10;
            while (end < change.length() && Character.isDigit(change.charAt(end))) end++;
            latencies[(int) inserts] = wallMicros() - Long.parseLong(change, stamp + 10, end, 10);
        }
        inserts++;
        if (sampleEvery > 0 && inserts % sampleEvery == 0) sample(inserts);
        if (inserts != changes) return false;
        stopWall = System.nanoTime();
        stopCpu = OS.getProcessCpuTime();
        return true;
    }

    private static final String JSON_INSERT = "\"kind\":\"insert\"";
    private static final String JSON2_INSERT = "{\"action\":\"I\"";
    private static final byte[] JSON_INSERT_BYTES = JSON_INSERT.getBytes(java.nio.charset.StandardCharsets.US_ASCII);
    private static final byte[] JSON2_INSERT_BYTES = JSON2_INSERT.getBytes(java.nio.charset.StandardCharsets.US_ASCII);

    /** One more INSERT; true (the clocks stopped) when it was the last one expected. */
    private boolean countInsert() {
        inserts++;
        if (inserts != changes) return false;
        stopWall = System.nanoTime();
        stopCpu = OS.getProcessCpuTime();
        return true;
    }

    /**
     * As {@link #count(String)}, for a change handed over as bytes: the same tests made on the
     * bytes, without a string.
     */
    boolean count(java.nio.ByteBuffer change) {
        lines++;
        switch (plugin) {
            case "wal2json-v2" -> {
                return startsWith(change, JSON2_INSERT_BYTES) && countInsert();
            }
            case "wal2json" -> {
                int limit = change.limit() - JSON_INSERT_BYTES.length;
                for (int at = 0; at <= limit; at++) {
                    if (change.get(at) == '"' && matchesAt(change, at, JSON_INSERT_BYTES)) inserts++;
                }
                if (inserts < changes) return false;
                stopWall = System.nanoTime();
                stopCpu = OS.getProcessCpuTime();
                return true;
            }
            default -> {
                return startsWith(change, insertPrefixBytes) && countInsert();
            }
        }
    }

    private static boolean startsWith(java.nio.ByteBuffer buffer, byte[] prefix) {
        return buffer.limit() >= prefix.length && matchesAt(buffer, 0, prefix);
    }

    private static boolean matchesAt(java.nio.ByteBuffer buffer, int at, byte[] bytes) {
        for (int i = 0; i < bytes.length; i++) {
            if (buffer.get(at + i) != bytes[i]) return false;
        }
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
        if (latency) {
            long[] sorted = latencies.clone();
            java.util.Arrays.sort(sorted);
            int n = sorted.length;
            System.out.printf("LATENCY %d %.3f %.3f %.3f%n", n, sorted[n / 2] / 1000.0, sorted[(n * 99) / 100] / 1000.0,
                    sorted[n - 1] / 1000.0);
            return;
        }
        System.out.printf("RESULT %.6f %.6f %d %d%n", (stopWall - startWall) / 1e9, (stopCpu - startCpu) / 1e9,
                inserts, lines);
    }

    /** The process's CPU seconds since start(). */
    double cpuSecondsSinceStart() {
        return (OS.getProcessCpuTime() - startCpu) / 1e9;
    }

    /** The wall seconds between start() and the last INSERT line. */
    double wallSeconds() {
        return (stopWall - startWall) / 1e9;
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
