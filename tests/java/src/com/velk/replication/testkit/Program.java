package com.velk.replication.testkit;

import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.io.InputStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Path;
import java.time.Duration;
import java.util.List;
import java.util.Map;
import java.util.Set;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.ConcurrentHashMap;
import java.util.concurrent.ExecutionException;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.TimeoutException;
import java.util.concurrent.locks.ReentrantLock;

/**
 * Runs a program of the machine to its end, within a time limit, and keeps what it wrote.
 *
 * <p>The limit covers the whole of it: the start (a start that never returns is a hang the
 * limit ends too), the run, and the reading of its output to its end. Where the system property
 * {@value HostLauncher#PROPERTY} names a {@link HostLauncher}'s socket, the program is started by
 * that launcher, outside this JVM, which then starts no process of its own: an emulated JVM
 * (qemu's user mode) can deadlock in the copy that a fork makes of it before that copy reaches
 * exec.
 */
public final class Program {
    /**
     * How a program ended.
     *
     * @param finished whether it ended within the time limit (a program that did not was killed)
     * @param exitCode its exit code, -1 if it did not finish
     * @param output what it wrote on standard output and standard error, as UTF-8 (of a program
     *     that did not finish, what it wrote before it was killed)
     */
    public record Output(boolean finished, int exitCode, String output) {}

    /**
     * How a program ended, its two streams apart.
     *
     * @param finished whether it ended, and its output with it, within the time limit
     * @param exitCode its exit code, -1 if it did not finish
     * @param pid its process id (-1 if it never started)
     * @param stdout what it wrote on standard output (with standard error, if joined)
     * @param stderr what it wrote on standard error, unless joined to standard output
     * @param note why it did not finish, or what went wrong on the way, empty if nothing did
     */
    public record Outcome(boolean finished, int exitCode, long pid, byte[] stdout, byte[] stderr, String note) {
        public String stdoutText() {
            return new String(stdout, StandardCharsets.UTF_8);
        }

        public String stderrText() {
            return new String(stderr, StandardCharsets.UTF_8);
        }
    }

    /**
     * How long a start may take before it counts as hung. A start returns once the new process
     * has reached exec, in well under a second even on a loaded machine under an emulator.
     */
    static final long START_LIMIT_MILLIS = 30_000;

    /** After the kill of a program, how long its output may take to end. */
    private static final long AFTER_KILL_MILLIS = 10_000;

    /** One start at a time, so that a child of this JVM that no start has returned is that start's. */
    private static final ReentrantLock STARTS = new ReentrantLock();

    /** The processes started here that have not ended. */
    private static final Set<Long> STARTED = ConcurrentHashMap.newKeySet();

    private Program() {}

    /**
     * Starts `builder` with standard input closed and standard error joined to standard output,
     * reads that output while the program runs, and waits at most `limit` for its end.
     */
    public static Output run(ProcessBuilder builder, Duration limit) throws IOException, InterruptedException {
        Outcome outcome = execute(builder.command(), builder.environment(), builder.directory() == null
                ? null : builder.directory().toPath(), true, limit, false);
        return new Output(outcome.finished(), outcome.exitCode(), outcome.stdoutText());
    }

    /**
     * Runs `command` with exactly the environment `environment`, in `directory` (null: this
     * JVM's), standard input closed, within `limit`; standard error joined to standard output if
     * `joinStderr`. A program that outlives its limit is killed with what it started, after a
     * SIGQUIT and a moment's wait if `quitFirst` (a JVM then prints its threads). Through the
     * {@link HostLauncher} if one is named, else from this JVM.
     */
    public static Outcome execute(List<String> command, Map<String, String> environment, Path directory,
            boolean joinStderr, Duration limit, boolean quitFirst) throws IOException, InterruptedException {
        String socket = System.getProperty(HostLauncher.PROPERTY, "");
        if (!socket.isEmpty()) {
            return HostLauncher.request(Path.of(socket), command, environment, directory, joinStderr, limit, quitFirst);
        }
        return executeHere(command, environment, directory, joinStderr, limit, quitFirst);
    }

    /** {@link #execute} from this JVM, whatever launcher is named. */
    public static Outcome executeHere(List<String> command, Map<String, String> environment, Path directory,
            boolean joinStderr, Duration limit, boolean quitFirst) throws IOException, InterruptedException {
        long deadline = System.nanoTime() + limit.toNanos();
        ProcessBuilder builder = new ProcessBuilder(command).redirectErrorStream(joinStderr);
        builder.environment().clear();
        builder.environment().putAll(environment);
        if (directory != null) builder.directory(directory.toFile());
        Process process = start(builder, deadline);
        if (process == null) {
            String note = "did not start within " + limit.toSeconds() + " s: " + command;
            log(note);
            return new Outcome(false, -1, -1, new byte[0], new byte[0], note);
        }
        process.getOutputStream().close();
        Drain out = new Drain(process.getInputStream());
        Drain err = joinStderr ? Drain.NOTHING : new Drain(process.getErrorStream());
        boolean ended;
        boolean drained;
        try {
            ended = process.waitFor(Math.max(0, deadline - System.nanoTime()), TimeUnit.NANOSECONDS);
            // A program that ended may have left a process behind that holds its output open.
            drained = ended && awaitAll(deadline, out, err);
        } catch (InterruptedException e) {
            kill(process);
            throw e;
        }
        if (ended && drained) {
            return new Outcome(true, process.exitValue(), process.pid(), out.bytes(), err.bytes(), "");
        }
        String note = (ended ? "ended, but a process it left held its output open beyond " : "did not end within ")
                + limit.toSeconds() + " s, killed: " + command;
        log("pid " + process.pid() + " " + note);
        if (!ended && quitFirst) askForThreads(process);
        kill(process);
        process.waitFor(AFTER_KILL_MILLIS, TimeUnit.MILLISECONDS);
        awaitAll(System.nanoTime() + TimeUnit.MILLISECONDS.toNanos(AFTER_KILL_MILLIS), out, err);
        return new Outcome(false, -1, process.pid(), out.bytes(), err.bytes(), note);
    }

    /**
     * Starts `builder` before `deadline`, or returns null. A start that takes longer than
     * {@link #START_LIMIT_MILLIS} has hung in the new process before exec (it is a copy of this
     * JVM still): that process is found among this JVM's children as the one no start returned,
     * killed, which ends the start, and the start is made again while time is left.
     */
    private static Process start(ProcessBuilder builder, long deadline) throws IOException, InterruptedException {
        if (!STARTS.tryLock(Math.max(0, deadline - System.nanoTime()), TimeUnit.NANOSECONDS)) return null;
        try {
            for (int attempt = 1; deadline - System.nanoTime() > 0; attempt++) {
                CompletableFuture<Process> started = new CompletableFuture<>();
                Thread starter = new Thread(() -> {
                    try {
                        Process process = builder.start();
                        STARTED.add(process.pid());
                        process.onExit().thenRun(() -> STARTED.remove(process.pid()));
                        started.complete(process);
                    } catch (Throwable e) {
                        started.completeExceptionally(e);
                    }
                }, "testkit start of " + builder.command().get(0));
                starter.setDaemon(true);
                starter.start();
                long wait = Math.min(TimeUnit.MILLISECONDS.toNanos(START_LIMIT_MILLIS), deadline - System.nanoTime());
                try {
                    return started.get(Math.max(0, wait), TimeUnit.NANOSECONDS);
                } catch (InterruptedException e) {
                    // Nobody waits for it any more.
                    started.thenAccept(Program::kill);
                    throw e;
                } catch (ExecutionException e) {
                    if (e.getCause() instanceof IOException io) throw io;
                    throw new IllegalStateException(e.getCause());
                } catch (TimeoutException e) {
                    List<ProcessHandle> stuck = ProcessHandle.current().children()
                            .filter(child -> !STARTED.contains(child.pid())).toList();
                    boolean again = deadline - System.nanoTime() > 0;
                    log("the start of " + builder.command() + " (attempt " + attempt + ") did not return within "
                            + TimeUnit.NANOSECONDS.toMillis(wait) / 1000.0 + " s; its process never reached exec: "
                            + describe(stuck) + "; killed it" + (again ? ", starting again" : ", giving up"));
                    stuck.forEach(ProcessHandle::destroyForcibly);
                    try {
                        // Unless the start got there after all, it fails now that its process is gone.
                        Process late = started.get(AFTER_KILL_MILLIS, TimeUnit.MILLISECONDS);
                        kill(late);
                    } catch (ExecutionException | TimeoutException ignored) {
                        // Nothing to clean up, or nothing more that can be done.
                    }
                    if (!again) return null;
                }
            }
            return null;
        } finally {
            STARTS.unlock();
        }
    }

    /**
     * Kills `process` and what it started. The program goes first, so that it cannot go on once
     * one of its own has gone; its descendants are taken before, as they are no longer its
     * descendants once it has gone.
     */
    private static void kill(Process process) {
        List<ProcessHandle> descendants = process.descendants().toList();
        process.destroyForcibly();
        descendants.forEach(ProcessHandle::destroyForcibly);
    }

    private static String describe(List<ProcessHandle> processes) {
        if (processes.isEmpty()) return "none found";
        StringBuilder text = new StringBuilder();
        for (ProcessHandle process : processes) {
            if (text.length() > 0) text.append(", ");
            text.append("pid ").append(process.pid()).append(' ')
                    .append(process.info().commandLine().orElse("(command line unknown)"));
        }
        return text.toString();
    }

    /** Asks a JVM that outlived its limit to print its threads (SIGQUIT, not on Windows) and waits a moment. */
    private static void askForThreads(Process process) throws IOException, InterruptedException {
        if (System.getProperty("os.name", "").startsWith("Windows")) return;
        Outcome kill = executeHere(List.of("kill", "-QUIT", Long.toString(process.pid())), System.getenv(), null,
                true, Duration.ofSeconds(10), false);
        if (kill.finished() && kill.exitCode() == 0) process.waitFor(3, TimeUnit.SECONDS);
    }

    private static boolean awaitAll(long deadline, Drain... streams) throws InterruptedException {
        for (Drain stream : streams) {
            if (!stream.await(deadline)) return false;
        }
        return true;
    }

    static void log(String line) {
        System.err.println("testkit: " + line);
    }

    /**
     * Reads a stream to its end on a thread of its own, so that a full pipe never holds up its
     * writer; what it read so far can be taken at any time.
     */
    static final class Drain {
        static final Drain NOTHING = new Drain(InputStream.nullInputStream());

        private final ByteArrayOutputStream read = new ByteArrayOutputStream();
        private final CompletableFuture<Void> ended = new CompletableFuture<>();

        Drain(InputStream stream) {
            Thread reader = new Thread(() -> {
                try (stream) {
                    byte[] buffer = new byte[65536];
                    for (int n; (n = stream.read(buffer)) >= 0; ) {
                        synchronized (read) {
                            read.write(buffer, 0, n);
                        }
                    }
                } catch (IOException e) {
                    // Read as far as it went (the stream is closed when its program is killed).
                }
                ended.complete(null);
            }, "testkit output reader");
            reader.setDaemon(true);
            reader.start();
        }

        /** Whether the stream ended before `deadline` (System.nanoTime()). */
        boolean await(long deadline) throws InterruptedException {
            try {
                ended.get(Math.max(0, deadline - System.nanoTime()), TimeUnit.NANOSECONDS);
                return true;
            } catch (TimeoutException e) {
                return false;
            } catch (ExecutionException e) {
                throw new IllegalStateException(e);
            }
        }

        byte[] bytes() {
            synchronized (read) {
                return read.toByteArray();
            }
        }
    }
}
