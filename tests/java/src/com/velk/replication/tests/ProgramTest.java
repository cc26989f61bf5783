package com.velk.replication.tests;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.velk.replication.testkit.HostLauncher;
import com.velk.replication.testkit.Program;
import com.velk.replication.testkit.StartsLinuxPrograms;
import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.time.Duration;
import java.util.ArrayList;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.TimeUnit;
import org.junit.jupiter.api.AfterAll;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.MethodSource;

/**
 * How the test kit runs programs, each way it can: through a host launcher (the one this run
 * names, else one this test serves itself), and from this JVM, unless a launcher is named
 * because this JVM must not start programs itself (an emulated JVM).
 */
@StartsLinuxPrograms
class ProgramTest {
    /** Far beyond what any of these programs takes, and far from the two seconds of the one that is killed. */
    private static final Duration AMPLE = Duration.ofSeconds(120);

    private static final int PIPE_MULTIPLES = 16;
    /** More than a pipe holds: 64 KiB on Linux by default. */
    private static final int BIG = PIPE_MULTIPLES * 65536;

    private static Path folder;
    private static HostLauncher ownLauncher;

    /** One way of running a program. */
    interface Way {
        Program.Outcome run(List<String> command, Map<String, String> environment, boolean joinStderr,
                Duration limit) throws IOException, InterruptedException;
    }

    @BeforeAll
    static void serveALauncher() throws IOException {
        if (!System.getProperty(HostLauncher.PROPERTY, "").isEmpty()) return;
        // A short path: a Unix socket's name has room for about a hundred bytes.
        folder = Files.createTempDirectory("tw-launch");
        ownLauncher = HostLauncher.serve(folder.resolve("s"));
    }

    @AfterAll
    static void stopTheLauncher() throws IOException {
        if (ownLauncher == null) return;
        ownLauncher.close();
        Files.deleteIfExists(folder);
    }

    static List<Object[]> ways() {
        List<Object[]> ways = new ArrayList<>();
        String named = System.getProperty(HostLauncher.PROPERTY, "");
        Path socket = named.isEmpty() ? folder.resolve("s") : Path.of(named);
        ways.add(new Object[] {"through a launcher", (Way) (command, environment, join, limit) ->
                HostLauncher.request(socket, command, environment, null, join, limit, false)});
        if (named.isEmpty()) {
            ways.add(new Object[] {"from this JVM", (Way) (command, environment, join, limit) ->
                    Program.executeHere(command, environment, null, join, limit, false)});
        }
        return ways;
    }

    private static List<String> sh(String script) {
        return List.of("sh", "-c", script);
    }

    private static Map<String, String> environment() {
        return new HashMap<>(System.getenv());
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("ways")
    void aProgramThatFailsHandsBackItsExitCodeAndBothStreams(String name, Way way) throws Exception {
        String script = "echo to-out; echo to-err >&2; exit 3";
        Program.Outcome apart = way.run(sh(script), environment(), false, AMPLE);
        assertTrue(apart.finished(), apart.note());
        assertEquals(3, apart.exitCode());
        assertEquals("to-out\n", apart.stdoutText());
        assertEquals("to-err\n", apart.stderrText());
        assertTrue(apart.pid() > 0);

        Program.Outcome joined = way.run(sh(script), environment(), true, AMPLE);
        assertEquals(3, joined.exitCode());
        assertEquals("to-out\nto-err\n", joined.stdoutText());
        assertEquals("", joined.stderrText());
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("ways")
    void aProgramThatWritesMoreThanAPipeHoldsOnBothStreamsRunsToItsEnd(String name, Way way) throws Exception {
        // Standard error first: a reader that waited for standard output's end first would hold it up.
        String script = "head -c " + BIG + " /dev/zero | tr '\\0' e >&2; head -c " + BIG + " /dev/zero | tr '\\0' o";
        Program.Outcome apart = way.run(sh(script), environment(), false, AMPLE);
        assertTrue(apart.finished(), apart.note());
        assertEquals(0, apart.exitCode());
        assertEquals("o".repeat(BIG), apart.stdoutText());
        assertEquals("e".repeat(BIG), apart.stderrText());

        Program.Outcome joined = way.run(sh(script), environment(), true, AMPLE);
        assertTrue(joined.finished(), joined.note());
        assertEquals("e".repeat(BIG) + "o".repeat(BIG), joined.stdoutText());
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("ways")
    void aProgramThatOutlivesItsLimitIsKilledWithWhatItStartedAndReported(String name, Way way) throws Exception {
        long before = System.nanoTime();
        // The shell waits for a sleep of its own, whose pid it prints first.
        Program.Outcome outcome = way.run(sh("sleep 600 & echo $!; wait; echo never"), environment(), true,
                Duration.ofSeconds(2));
        Duration took = Duration.ofNanos(System.nanoTime() - before);
        assertFalse(outcome.finished());
        assertEquals(-1, outcome.exitCode());
        assertTrue(outcome.note().contains("did not end within 2 s"), outcome.note());
        String output = outcome.stdoutText();
        assertTrue(output.matches("[0-9]+\n"), "the output so far: " + output);
        // Without the kill, the run would last the sleep's ten minutes.
        assertTrue(took.compareTo(Duration.ofMinutes(5)) < 0, "took " + took);
        assertTrue(dies(outcome.pid()), "the shell lives on");
        // The shell has been waited for; the sleep, which its killer does not wait for, dies once it
        // runs again after the kill, a moment later on a busy machine.
        long sleep = Long.parseLong(output.trim());
        assertTrue(dies(sleep), "its sleep lives on");
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("ways")
    void aProgramWhoseCallerIsInterruptedIsKilled(String name, Way way, @TempDir Path temporary) throws Exception {
        Path pidFile = temporary.resolve("pid");
        CompletableFuture<Throwable> ended = new CompletableFuture<>();
        Thread caller = new Thread(() -> {
            try {
                way.run(sh("echo $$ > '" + pidFile + "'; exec sleep 600"), environment(), true, Duration.ofMinutes(10));
                ended.complete(null);
            } catch (Throwable e) {
                ended.complete(e);
            }
        });
        caller.start();
        // The program has started once it has written its pid.
        long pid = -1;
        for (long giveUp = System.nanoTime() + AMPLE.toNanos(); pid < 0 && System.nanoTime() < giveUp; ) {
            String text = Files.exists(pidFile) ? Files.readString(pidFile) : "";
            if (text.endsWith("\n")) pid = Long.parseLong(text.trim());
            else Thread.sleep(50);
        }
        assertTrue(pid > 0, "the program never started");
        caller.interrupt();
        assertTrue(ended.get(AMPLE.toSeconds(), TimeUnit.SECONDS) instanceof InterruptedException);
        // Killed, not left to its ten minutes; its kill may reach it a moment after the caller's end.
        assertTrue(dies(pid), "the program lives on");
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("ways")
    void aProgramGetsExactlyTheEnvironmentGiven(String name, Way way) throws Exception {
        Map<String, String> environment = environment();
        environment.put("TIDEWIRE_PROBE", "a value with spaces and \u00e9");
        environment.remove("HOME");
        Program.Outcome outcome = way.run(sh("printf '%s|%s' \"$TIDEWIRE_PROBE\" \"${HOME-unset}\""), environment,
                false, AMPLE);
        assertEquals(0, outcome.exitCode(), outcome.stderrText());
        assertEquals("a value with spaces and \u00e9|unset", new String(outcome.stdout(), StandardCharsets.UTF_8));
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("ways")
    void aProgramThatCannotBeStartedFailsTheStart(String name, Way way) {
        IOException failure = assertThrows(IOException.class,
                () -> way.run(List.of("/nonexistent/tidewire-no-such-program"), environment(), true, AMPLE));
        assertTrue(failure.getMessage().contains("tidewire-no-such-program"), failure.getMessage());
    }

    /** Whether process `pid` is gone within {@link #AMPLE}, far beyond the moment a killed process takes. */
    private static boolean dies(long pid) throws IOException, InterruptedException {
        for (long giveUp = System.nanoTime() + AMPLE.toNanos(); System.nanoTime() < giveUp; Thread.sleep(20)) {
            if (!alive(pid)) return true;
        }
        return false;
    }

    /** Whether a process lives, not counting one that has ended and waits for its parent (a zombie). */
    private static boolean alive(long pid) throws IOException {
        // The launcher and this JVM reap what they start; a process reparented elsewhere may linger
        // as a zombie for a moment, which /proc shows as state Z.
        Path status = Path.of("/proc", Long.toString(pid), "stat");
        if (!Files.exists(status)) return false;
        String stat;
        try {
            stat = Files.readString(status);
        } catch (IOException e) {
            return false;
        }
        return !stat.substring(stat.lastIndexOf(')') + 2).startsWith("Z");
    }
}
