package com.velk.replication.tests;

import static com.velk.replication.tests.StreamingTest.DELIVERY;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assertions.fail;

import com.velk.replication.testkit.ChildJvm;
import com.velk.replication.testkit.StartsLinuxPrograms;
import com.velk.replication.testkit.TestDatabase;
import com.velk.replication.tests.StreamingTest.Server;
import java.io.File;
import java.io.IOException;
import java.io.UncheckedIOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.time.Duration;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.TimeUnit;
import java.util.regex.Pattern;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

/**
 * The streaming program of the README, as the demo's {@code CdcExample} runs it in a JVM of its
 * own: streaming an idle slot, it lets the server's fast shutdown complete (it confirms the
 * written position while nothing is pending, which the stopping walsender waits for), resumes
 * once the server is back without losing a transaction, and ends with exit status 0 on SIGTERM.
 */
class StreamingProgramTest {
    private static final String SLOT = "program_shutdown";
    private static final Pattern JVM_OR_SANITIZER_REPORT = Pattern.compile(
            "WARNING in native method|FATAL ERROR in native method|WARNING: JNI|AddressSanitizer|runtime error:");

    /** The demo's classes, built beside the jar of the library. */
    private static Path demoClasses() {
        for (String entry : System.getProperty("java.class.path").split(File.pathSeparator)) {
            Path path = Path.of(entry);
            if (path.getFileName() != null && path.getFileName().toString().equals("tidewire.jar")) {
                Path demo = path.toAbsolutePath().resolveSibling("demo-classes");
                assertTrue(Files.isDirectory(demo), "the demo is not built: " + demo);
                return demo;
            }
        }
        throw new AssertionError("no tidewire.jar on the class path " + System.getProperty("java.class.path"));
    }

    /**
     * A program in a JVM of its own. Its output goes to files, read as it comes: a pipe's reader
     * may lose the last lines, which the JDK takes from the pipe itself once the process ends.
     */
    static final class Example implements AutoCloseable {
        final Process process;
        private final Path out;
        private final Path err;

        Example(List<String> command, Path folder) throws IOException {
            out = folder.resolve("stdout");
            err = folder.resolve("stderr");
            process = new ProcessBuilder(command).redirectOutput(out.toFile()).redirectError(err.toFile()).start();
            process.getOutputStream().close();
        }

        /** Waits for the program's end. */
        boolean awaitEnd(Duration limit) throws InterruptedException {
            return process.waitFor(limit.toMillis(), TimeUnit.MILLISECONDS);
        }

        private static String read(Path file) {
            try {
                return Files.readString(file, StandardCharsets.UTF_8);
            } catch (IOException e) {
                throw new UncheckedIOException(e);
            }
        }

        /** The whole lines written to standard output so far. */
        List<String> out() {
            String text = read(out);
            List<String> lines = new ArrayList<>(List.of(text.split("\n", -1)));
            lines.remove(lines.size() - 1);   // after the last line end: a line not yet whole, or nothing
            return lines;
        }

        String err() {
            return read(err);
        }

        /** Waits until the program has written `count` lines to standard output, as long as it runs. */
        void awaitLines(int count, Duration limit, String what) {
            long end = System.nanoTime() + limit.toNanos();
            while (out().size() < count) {
                if (!process.isAlive()) fail("the program ended before " + what + ":\n" + err());
                if (System.nanoTime() > end) fail("timed out waiting until " + what + ":\n" + err());
                StreamingTest.sleep(50);
            }
        }

        /** Kills a program that still runs (a failed test), which releases its walsender. */
        @Override
        public void close() {
            if (process.isAlive()) {
                process.destroyForcibly();
                try {
                    process.waitFor(30, TimeUnit.SECONDS);
                } catch (InterruptedException e) {
                    Thread.currentThread().interrupt();
                }
            }
        }
    }

    private static Example startExample(Path folder) throws IOException {
        List<String> command = new ArrayList<>();
        command.add(ChildJvm.launcher());
        command.add("-Xcheck:jni");
        for (String property : new String[] {"tidewire.library", "tidewire.memory.library", ChildJvm.LAUNCHER_PROPERTY}) {
            String value = System.getProperty(property);
            if (value != null) command.add("-D" + property + "=" + value);
        }
        command.add("-cp");
        command.add(demoClasses() + File.pathSeparator + System.getProperty("java.class.path"));
        command.add("com.velk.replication.demo.CdcExample");
        // The empty conninfo takes the cluster's settings from the PG* variables, as psql does.
        command.addAll(List.of("--slot", SLOT, "--position-file", folder.resolve("position").toString()));
        return new Example(command, folder);
    }

    @StartsLinuxPrograms
    @Test
    void aFastShutdownCompletesWhileTheProgramStreamsAnIdleSlot(@TempDir Path folder) throws Exception {
        Server.psql("CREATE TABLE program_rows (id int)");
        Server.createSlot(SLOT, "test_decoding");
        boolean serverDown = false;
        try (Example example = startExample(folder)) {
            Server.write("INSERT INTO program_rows VALUES (1)");
            example.awaitLines(3, DELIVERY, "the first transaction is applied");
            // Log that holds nothing for the slot (a checkpoint's records) takes the server past
            // the last commit, as the log of other databases and the server's own records do on
            // an idle slot. The stop asks the walsender to end, which it does once the program has
            // confirmed everything it sent, this log included: far within the stop's limit of 60 s
            // for a program that confirms the written position while nothing is pending, never
            // for one that confirms only commits.
            Server.psql("CHECKPOINT");
            serverDown = true;
            long asked = System.nanoTime();
            try {
                TestDatabase.stopServer();
            } catch (IllegalStateException e) {
                fail("the fast shutdown did not complete within 60 s:\n" + e.getMessage() + "\n" + example.err());
            }
            long stopMillis = (System.nanoTime() - asked) / 1_000_000;
            TestDatabase.startServer();
            serverDown = false;
            System.err.println("the fast shutdown took " + stopMillis + " ms");

            // The program resumes on the server that is back, from its own record.
            Server.write("INSERT INTO program_rows VALUES (2)");
            example.awaitLines(6, DELIVERY, "the transaction after the restart is applied");

            example.process.destroy();   // SIGTERM
            assertTrue(example.awaitEnd(DELIVERY), "the program did not stop");
            String err = example.err();
            assertEquals(0, example.process.exitValue(), "exit status after SIGTERM:\n" + err);
            assertFalse(JVM_OR_SANITIZER_REPORT.matcher(err).find(), err);
            assertTrue(err.contains("cdc: the run ended: CONNECTION_LOST"), "the shutdown ended the run as a lost connection:\n" + err);
            assertTrue(err.contains("cdc: the run ended: ABORTED") && err.contains("cdc: stopped after 2 transactions"), err);
            List<String> applied = example.out();
            assertEquals(List.of("BEGIN", "INSERT 1", "COMMIT", "BEGIN", "INSERT 2", "COMMIT"),
                    applied.stream().map(StreamingProgramTest::shape).toList(),
                    "each transaction applied once, in order: " + applied);
        } finally {
            if (serverDown) restartAfterAFailedStop();
            Server.dropSlot(SLOT);
            Server.psql("DROP TABLE program_rows");
        }
    }

    /** A line of test_decoding, without what changes from run to run: "BEGIN", "INSERT 1", "COMMIT". */
    private static String shape(String line) {
        if (line.startsWith("BEGIN")) return "BEGIN";
        if (line.startsWith("COMMIT")) return "COMMIT";
        int id = line.lastIndexOf("id[integer]:");
        return id < 0 ? line : "INSERT " + line.substring(id + "id[integer]:".length());
    }

    /**
     * After a stop that failed (the program has been ended meanwhile, so the walsender is gone),
     * the server is stopped for sure and started again, for the tests that follow.
     */
    private static void restartAfterAFailedStop() {
        try {
            TestDatabase.stopServer();
        } catch (IllegalStateException e) {
            // stopped already
        }
        TestDatabase.startServer();
    }
}
