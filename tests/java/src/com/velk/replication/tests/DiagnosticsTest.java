package com.velk.replication.tests;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assertions.fail;

import com.velk.replication.backend.lpq.ChangeReceiver;
import com.velk.replication.backend.lpq.LTideWire;
import com.velk.replication.backend.lpq.StreamContext;
import com.velk.replication.testkit.ChildJvm;
import com.velk.replication.testkit.FakeReplicationServer;
import com.velk.replication.testkit.FakeReplicationServer.Frame;
import java.io.IOException;
import java.io.UncheckedIOException;
import java.lang.System.Logger.Level;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.text.MessageFormat;
import java.time.Duration;
import java.util.ArrayList;
import java.util.List;
import java.util.MissingResourceException;
import java.util.ResourceBundle;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.CopyOnWriteArrayList;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.TimeUnit;
import java.util.function.Supplier;
import java.util.logging.Handler;
import java.util.logging.LogRecord;
import java.util.regex.Pattern;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;

/**
 * Where the library's diagnostic lines go under each value of {@code tidewire.diagnostics}. A
 * child JVM ({@link Child}) streams from the fake server (keepalives, a message of an unknown
 * kind, a change), confirms a position with a context whose status setter throws on that thread,
 * raises twice (a null value box, and a
 * receiver without {@code dataReceived}, whose lookup leaves the JVM's NoSuchMethodError pending)
 * and prints what its logger received: either a {@code System.LoggerFinder} of the test's own,
 * registered as a service on the child's class path, or a handler on the java.util.logging logger
 * behind the JDK's default finder. Its standard error is the library's.
 */
class DiagnosticsTest {
    private static final Duration WAIT = FakeReplicationServer.DEFAULT_WAIT;
    private static final String SLOT = "diag_slot";
    private static final long CHANGE_LSN = 0x20;
    private static final String LOGGER_NAME = "com.velk.replication.backend.lpq";
    private static final String CONTEXT_FAILURE = "context failure";
    private static final String STREAM_THREAD = "stream";
    /** Stands for an unset property. */
    private static final String UNSET = "-";

    /** A record the child's logger received: its level, thread, message and exception. */
    record Logged(String level, String thread, String message, String thrown, String topFrame) {
        String encode() {
            return String.join("\t", level, thread, escape(message), thrown, topFrame);
        }

        static Logged decode(String line) {
            String[] fields = line.split("\t", -1);
            if (fields.length != 5) throw new AssertionError("not a record: " + line);
            return new Logged(fields[0], fields[1], fields[2].replace("\\n", "\n").replace("\\\\", "\\"), fields[3],
                    fields[4]);
        }

        private static String escape(String text) {
            return text.replace("\\", "\\\\").replace("\n", "\\n").replace("\t", " ");
        }
    }

    /** A record expected: level, thread, a pattern for the message, the exception's class or "". */
    record Expected(String level, String thread, Pattern message, String thrown) {
        static Expected exactly(String level, String thread, String message) {
            return new Expected(level, thread, Pattern.compile(Pattern.quote(message)), "");
        }

        boolean matches(Logged logged) {
            return logged.level().equals(level) && logged.thread().equals(thread)
                    && message.matcher(logged.message()).matches() && logged.thrown().equals(thrown);
        }
    }

    private static final String FINAL_LINE = "inside libpq logstream, error flag set!";

    /** What the child's calls write, thread by thread, in the order each thread writes them. */
    private static final List<Expected> EXPECTED = List.of(
            Expected.exactly("INFO", STREAM_THREAD, "ZORQ: starting log streaming (slot " + SLOT + ") at lsn 0"),
            Expected.exactly("INFO", STREAM_THREAD, "ZORQ: initiated streaming"),
            Expected.exactly("DEBUG", STREAM_THREAD, "Keep alive message from server for " + SLOT),
            Expected.exactly("DEBUG", STREAM_THREAD, "Keep alive message from server for " + SLOT),
            Expected.exactly("WARNING", STREAM_THREAD, "ZORQ: unrecognized streaming header: \"x\""),
            Expected.exactly("WARNING", STREAM_THREAD, "ZORQ: streaming buffer data header: \"xy\""),
            Expected.exactly("DEBUG", STREAM_THREAD, FINAL_LINE),
            new Expected("ERROR", "main",
                    Pattern.compile(Pattern.quote("Exception in thread \"main\", caught and cleared by tidewire: "
                            + "java.lang.IllegalStateException: " + CONTEXT_FAILURE)),
                    IllegalStateException.class.getName()),
            Expected.exactly("DEBUG", "main", "ZORQ: confirming write up to 0/20, (slot " + SLOT + ")"),
            Expected.exactly("WARNING", "main", "exception  is java/lang/NullPointerException"),
            Expected.exactly("WARNING", "main", "exception  is java/lang/Exception"),
            new Expected("ERROR", "main",
                    Pattern.compile(Pattern.quote("Exception in thread \"main\", caught and cleared by tidewire: "
                            + "java.lang.NoSuchMethodError") + ".*", Pattern.DOTALL),
                    NoSuchMethodError.class.getName()),
            Expected.exactly("DEBUG", "main", FINAL_LINE));

    /** The lines that standard error holds when the library writes there, in no particular order. */
    private static final List<String> STANDARD_ERROR_LINES = List.of(
            "ZORQ: starting log streaming (slot " + SLOT + ") at lsn 0\n",
            "ZORQ: initiated streaming\n",
            "Keep alive message from server for " + SLOT + "\n",
            "ZORQ: unrecognized streaming header: \"x\"\n",
            "ZORQ: streaming buffer data header: \"xy\"\n",
            // The JVM writes the first words of a description on its own stream, which on Windows
            // is flushed apart from the rest.
            "Exception in thread \"main\" ",
            // The stream's last line may come between the description's lines: the server ends the
            // stream once the confirmation is in, while the description is being written.
            "java.lang.IllegalStateException: " + CONTEXT_FAILURE + System.lineSeparator(),
            "\tat " + ObservedContext.class.getName() + ".setLastStatus",
            "ZORQ: confirming write up to 0/20, (slot " + SLOT + ")\n",
            "exception  is java/lang/NullPointerException",
            "exception  is java/lang/Exception",
            "Exception in thread \"main\" ",
            "java.lang.NoSuchMethodError",
            FINAL_LINE + "\n");

    @TempDir
    Path services;

    @ParameterizedTest(name = "tidewire.diagnostics={0}, recorded by {1}")
    @CsvSource(delimiter = '|', textBlock = """
        logger   | finder | logger
        logger   | jul    | logger
        ' Logger'| finder | logger
        off      | finder | off
        -        | finder | stderr
        stderr   | finder | stderr
        verbose  | finder | stderr
        """)
    void linesGoWhereThePropertySays(String property, String recorder, String expectedMode) {
        List<String> options = property.equals(UNSET) ? List.of() : List.of("-D" + LTideWire.DIAGNOSTICS_PROPERTY + "=" + property);
        List<Path> ahead = recorder.equals("finder") ? List.of(registerFinder()) : List.of();
        ChildRun run = runChild(options, ahead, recorder);
        List<Logged> records = run.records();
        switch (expectedMode) {
            case "logger" -> {
                assertEquals("", run.stderr(), "nothing on standard error");
                assertRecordsInOrderOfEachThread(records);
                Logged thrown = records.stream().filter(r -> r.thrown().equals(IllegalStateException.class.getName()))
                        .findFirst().orElseThrow();
                assertEquals(ObservedContext.class.getName() + ".setLastStatus", thrown.topFrame(),
                        "the context's exception arrives with its stack trace");
            }
            case "off" -> {
                assertEquals("", run.stderr(), "nothing on standard error");
                assertEquals(List.of(), records, "nothing logged");
            }
            case "stderr" -> {
                for (String line : STANDARD_ERROR_LINES) {
                    assertTrue(run.stderr().contains(line), "[" + line + "] in standard error:\n" + run.stderr());
                }
                assertEquals(2, occurrences(run.stderr(), "Keep alive message from server for " + SLOT + "\n"),
                        run.stderr());
                if (property.equals("verbose")) {
                    assertEquals(1, records.size(), records.toString());
                    assertEquals("WARNING", records.get(0).level());
                    assertEquals(LTideWire.DIAGNOSTICS_PROPERTY + "=verbose is not one of stderr, logger and off; "
                            + "the library writes its diagnostics to standard error", records.get(0).message());
                } else {
                    assertEquals(List.of(), records, "nothing logged");
                }
            }
            default -> fail(expectedMode);
        }
    }

    /** Each thread's records are exactly its expected ones, in order; the threads may interleave. */
    private static void assertRecordsInOrderOfEachThread(List<Logged> records) {
        for (String thread : List.of(STREAM_THREAD, "main")) {
            List<Expected> expected = EXPECTED.stream().filter(e -> e.thread().equals(thread)).toList();
            List<Logged> logged = records.stream().filter(r -> r.thread().equals(thread)).toList();
            String all = String.join("\n", logged.stream().map(Logged::encode).toList());
            assertEquals(expected.size(), logged.size(), "records of thread " + thread + ":\n" + all);
            for (int i = 0; i < expected.size(); i++) {
                assertTrue(expected.get(i).matches(logged.get(i)), "record " + i + " of thread " + thread
                        + " is not " + expected.get(i) + ":\n" + all);
            }
        }
        assertEquals(EXPECTED.size(), records.size(), "no record of another thread: " + records);
    }

    private static int occurrences(String text, String part) {
        return text.split(Pattern.quote(part), -1).length - 1;
    }

    /** A directory whose only content registers {@link RecordingFinder} as the JVM's LoggerFinder. */
    private Path registerFinder() {
        try {
            Path file = services.resolve("META-INF/services/java.lang.System$LoggerFinder");
            Files.createDirectories(file.getParent());
            Files.writeString(file, RecordingFinder.class.getName() + "\n", StandardCharsets.UTF_8);
            return services;
        } catch (IOException e) {
            throw new UncheckedIOException(e);
        }
    }

    record ChildRun(String stderr, List<Logged> records) {}

    /** Scripts the fake server for the child's run while the child runs. */
    private static ChildRun runChild(List<String> options, List<Path> ahead, String recorder) {
        try (FakeReplicationServer server = new FakeReplicationServer()) {
            Supplier<ChildJvm.Result> start =
                    () -> ChildJvm.run(options, ahead, Child.class, String.valueOf(server.port()), recorder);
            CompletableFuture<ChildJvm.Result> child = CompletableFuture.supplyAsync(start, runnable -> {
                Thread thread = new Thread(runnable, "child-jvm");
                thread.setDaemon(true);
                thread.start();
            });
            server.expectQuery(Duration.ofSeconds(60));
            server.startCopyBoth();
            server.sendKeepalive(0x10, false);
            server.sendKeepalive(0x10, false);
            server.sendRaw((byte) 'x', (byte) 'y');
            server.sendXLogData(CHANGE_LSN, "change");
            // The child confirms the change once its receiver has had it; its run sends no status
            // update of its own in the first 10 seconds.
            awaitConfirmation(server);
            server.endCopy();
            ChildJvm.Result result = child.get(150, TimeUnit.SECONDS);
            assertEquals(0, result.exitCode(), result.stdout() + result.stderr());
            List<Logged> records = new ArrayList<>();
            for (String line : result.stdout().lines().toList()) records.add(Logged.decode(line));
            return new ChildRun(result.stderr(), records);
        } catch (Exception e) {
            throw new AssertionError("the child JVM's run failed", e);
        }
    }

    private static void awaitConfirmation(FakeReplicationServer server) {
        long deadline = System.nanoTime() + WAIT.toNanos();
        while (System.nanoTime() < deadline) {
            Frame frame = server.receivedCopyData(Duration.ofSeconds(1));
            if (frame != null && frame.statusUpdate().write() == CHANGE_LSN) return;
        }
        fail("the child did not confirm " + Long.toHexString(CHANGE_LSN) + " within " + WAIT);
    }

    /** A receiver that tells when the change has come. */
    public static final class CountingReceiver implements ChangeReceiver {
        final CountDownLatch received = new CountDownLatch(1);

        @Override
        public void dataReceived(String change, long lsn) {
            received.countDown();
        }
    }

    /**
     * A context that tells when the run has asked for an abort request after the change, and whose
     * status setter throws on the main thread, the one that confirms: sendFeedback describes
     * that exception (a run would end on it); the test finds this method on top of its stack trace.
     */
    static final class ObservedContext extends StreamContext {
        final CountDownLatch received;
        final CountDownLatch afterChange = new CountDownLatch(1);

        ObservedContext(CountDownLatch received) {
            super(SLOT, 0);
            this.received = received;
        }

        @Override
        public boolean isCallToAbortStreaming() {
            if (received.getCount() == 0) afterChange.countDown();
            return super.isCallToAbortStreaming();
        }

        @Override
        public void setLastStatus(long time) {
            super.setLastStatus(time);
            if (Thread.currentThread().getName().equals("main")) throw new IllegalStateException(CONTEXT_FAILURE);
        }
    }

    /** The records of the logger named {@value #LOGGER_NAME}, in the order they were logged. */
    static final List<Logged> RECORDED = new CopyOnWriteArrayList<>();

    private static void record(String level, String message, Throwable thrown) {
        String type = thrown == null ? "" : thrown.getClass().getName();
        String top = "";
        if (thrown != null && thrown.getStackTrace().length > 0) {
            StackTraceElement frame = thrown.getStackTrace()[0];
            top = frame.getClassName() + "." + frame.getMethodName();
        }
        RECORDED.add(new Logged(level, Thread.currentThread().getName(), message, type, top));
    }

    /** The child JVM's LoggerFinder when the test registers it: records the library's logger. */
    public static final class RecordingFinder extends System.LoggerFinder {
        @Override
        public System.Logger getLogger(String name, Module module) {
            return new RecordingLogger(name);
        }
    }

    private static final class RecordingLogger implements System.Logger {
        private final String name;

        RecordingLogger(String name) {
            this.name = name;
        }

        @Override
        public String getName() {
            return name;
        }

        @Override
        public boolean isLoggable(Level level) {
            return name.equals(LOGGER_NAME);
        }

        @Override
        public void log(Level level, ResourceBundle bundle, String message, Throwable thrown) {
            if (isLoggable(level)) record(level.getName(), localized(bundle, message), thrown);
        }

        @Override
        public void log(Level level, ResourceBundle bundle, String format, Object... params) {
            if (!isLoggable(level)) return;
            String pattern = localized(bundle, format);
            record(level.getName(), params == null || params.length == 0 ? pattern : MessageFormat.format(pattern, params),
                    null);
        }

        private static String localized(ResourceBundle bundle, String message) {
            if (bundle == null || message == null) return message;
            try {
                return bundle.getString(message);
            } catch (MissingResourceException e) {
                return message;
            }
        }
    }

    /** Records the java.util.logging logger behind the JDK's default finder, mapping its levels back. */
    private static final class RecordingHandler extends Handler {
        @Override
        public void publish(LogRecord logged) {
            String level = switch (logged.getLevel().getName()) {
                case "FINE" -> "DEBUG";
                case "SEVERE" -> "ERROR";
                default -> logged.getLevel().getName();
            };
            Object[] params = logged.getParameters();
            String message = params == null || params.length == 0
                    ? logged.getMessage() : MessageFormat.format(logged.getMessage(), params);
            record(level, message, logged.getThrown());
        }

        @Override
        public void flush() {}

        @Override
        public void close() {}
    }

    /**
     * The child JVM: the fake server's port and the recorder ("finder" or "jul"). Streams on the
     * thread {@value #STREAM_THREAD}, confirms the change from the main thread, raises twice, and
     * prints what was logged, one record a line.
     */
    public static final class Child {
        public static void main(String[] args) throws Exception {
            // Held here: java.util.logging keeps its loggers only weakly.
            java.util.logging.Logger julLogger = java.util.logging.Logger.getLogger(LOGGER_NAME);
            if (args[1].equals("jul")) {
                julLogger.setLevel(java.util.logging.Level.ALL);
                julLogger.setUseParentHandlers(false);
                julLogger.addHandler(new RecordingHandler());
            }
            long conn = StreamingProtocolTest.connect(Integer.parseInt(args[0]));
            CountingReceiver receiver = new CountingReceiver();
            ObservedContext context = new ObservedContext(receiver.received);
            Thread stream = new Thread(() -> LTideWire.logstream(conn, SLOT, receiver, context), STREAM_THREAD);
            stream.start();
            // Confirms once the change has been handed over, so that the two threads' lines on
            // standard error do not mix.
            if (!context.afterChange.await(60, TimeUnit.SECONDS)) throw new AssertionError("no change arrived");
            LTideWire.sendFeedback(conn, CHANGE_LSN, context);
            stream.join(TimeUnit.SECONDS.toMillis(60));
            if (stream.isAlive()) throw new AssertionError("the run did not end");
            LTideWire.PQfinish(conn);

            try {
                LTideWire.PGresAttDesc_typid_set(0, null, 0);
                throw new AssertionError("a null box did not raise");
            } catch (NullPointerException expected) {
                // The raise under test.
            }
            try {
                LTideWire.logstream(0, SLOT, new Object(), context);
                throw new AssertionError("a receiver without dataReceived did not raise");
            } catch (Exception expected) {
                if (expected.getClass() != Exception.class) throw expected;
            }
            for (Logged logged : RECORDED) System.out.println(logged.encode());
            System.out.flush();
            julLogger.setLevel(java.util.logging.Level.OFF);
        }
    }
}
