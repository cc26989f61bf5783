package com.velk.replication.tests;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assertions.fail;

import com.velk.replication.backend.lpq.ChangeReceiver;
import com.velk.replication.backend.lpq.ChangeReceiver.Change;
import com.velk.replication.backend.lpq.LTideWire;
import com.velk.replication.backend.lpq.StreamContext;
import com.velk.replication.testkit.ChildJvm;
import com.velk.replication.testkit.FakeReplicationServer;
import com.velk.replication.testkit.FakeReplicationServer.Frame;
import com.velk.replication.testkit.FakeReplicationServer.StatusUpdate;
import java.nio.charset.StandardCharsets;
import java.time.Duration;
import java.time.Instant;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.CopyOnWriteArrayList;
import java.util.concurrent.Executor;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.function.Supplier;
import java.util.stream.Stream;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.CsvSource;
import org.junit.jupiter.params.provider.MethodSource;
import org.junit.jupiter.params.provider.ValueSource;

/**
 * The streaming run against a scripted fake server, for what a real server will not do on
 * demand: the exact replication command, the standby status updates, keepalives, malformed and
 * unusual messages, and every way a stream can end. Where the exact lines on standard error
 * matter, the run happens in a child JVM ({@link Client}) and the test scripts the server here.
 */
class StreamingProtocolTest {
    private static final Duration WAIT = FakeReplicationServer.DEFAULT_WAIT;
    /** Long enough for a child JVM to start and connect. */
    private static final Duration CHILD_WAIT = Duration.ofSeconds(60);
    private static final String SLOT = "slot";
    private static final long START = 0x1_0000_00A0L; // 1/A0: both halves in use
    private static final String FINAL_LINE = "inside libpq logstream, error flag set!\n";
    /** Stands for a null slot name on the child's command line. */
    private static final String NULL_SLOT = "<null>";
    private static final String ABORT_ON_FIRST_CHANGE = "abort-on-first-change";

    // --- The replication command ----------------------------------------------------------------

    @ParameterizedTest
    @CsvSource(delimiter = '|', quoteCharacter = '`', textBlock = """
        slot    | 0         | false | false | false | START_REPLICATION SLOT "slot" LOGICAL 0/0
        slot    | 0         | true  | true  | true  | START_REPLICATION SLOT "slot" LOGICAL 0/0("include-timestamp" 'true',"only-local" 'true',"skip-empty-xacts" 'true')
        slot    | 1000000A0 | false | false | false | START_REPLICATION SLOT "slot" LOGICAL 1/A0
        slot    | 1000000A0 | true  | false | false | START_REPLICATION SLOT "slot" LOGICAL 1/A0("include-timestamp" 'true')
        slot    | 1000000A0 | false | true  | false | START_REPLICATION SLOT "slot" LOGICAL 1/A0("only-local" 'true')
        slot    | 1000000A0 | false | false | true  | START_REPLICATION SLOT "slot" LOGICAL 1/A0("skip-empty-xacts" 'true')
        slot    | 1000000A0 | true  | true  | false | START_REPLICATION SLOT "slot" LOGICAL 1/A0("include-timestamp" 'true',"only-local" 'true')
        slot    | 1000000A0 | true  | false | true  | START_REPLICATION SLOT "slot" LOGICAL 1/A0("include-timestamp" 'true',"skip-empty-xacts" 'true')
        slot    | 1000000A0 | false | true  | true  | START_REPLICATION SLOT "slot" LOGICAL 1/A0("only-local" 'true',"skip-empty-xacts" 'true')
        slot    | 1000000A0 | true  | true  | true  | START_REPLICATION SLOT "slot" LOGICAL 1/A0("include-timestamp" 'true',"only-local" 'true',"skip-empty-xacts" 'true')
        s_0_9   | FFFFFFFFFFFFFFFF | false | false | false | START_REPLICATION SLOT "s_0_9" LOGICAL FFFFFFFF/FFFFFFFF
        a23456789b123456789c123456789d123456789e123456789f123456789g123 | 10 | false | false | false | START_REPLICATION SLOT "a23456789b123456789c123456789d123456789e123456789f123456789g123" LOGICAL 0/10
        """)
    void replicationCommandCarriesSlotPositionAndOptions(String slot, String startHex, boolean includeTimestamp,
            boolean onlyLocal, boolean skipEmptyXacts, String expected) {
        RecordingContext context = new RecordingContext(slot, Long.parseUnsignedLong(startHex, 16));
        context.setIncludeTimestamp(includeTimestamp);
        context.setOnlyLocal(onlyLocal);
        context.setSkipEmptyXacts(skipEmptyXacts);
        try (Session session = new Session(context)) {
            session.start();
            assertEquals(expected, session.server.expectQuery());
            session.server.sendError("42704", "replication slot \"" + slot + "\" does not exist");
            session.server.sendReadyForQuery();
            session.awaitEnd();
            assertTrue(context.isErrorReportedByLPQWrapper());
        }
    }

    /** A name that is not a slot name never reaches the server: no text from Java changes the command. */
    @ParameterizedTest
    @ValueSource(strings = {NULL_SLOT, "", "a23456789b123456789c123456789d123456789e123456789f123456789g1234",
        "Slot", "sl\"ot", "sl ot", "slot\"; DROP"})
    void invalidSlotNameIsRefusedBeforeAnythingIsSent(String slot) {
        try (FakeReplicationServer server = new FakeReplicationServer()) {
            ChildRun run = finish(startChild(server, slot, 0));
            assertTrue(server.awaitClientGone(WAIT));
            assertEquals(List.of(), server.queries());
            List<String> lines = run.stderr().lines().toList();
            assertEquals(2, lines.size(), run.stderr());
            assertTrue(lines.get(0).startsWith("ZORQ: ") && lines.get(0).contains("slot name"), run.stderr());
            assertTrue(run.stderr().endsWith(FINAL_LINE), run.stderr());
            assertTrue(run.outcome().errorReported());
        }
    }

    static Stream<Arguments> refusedCommands() {
        return Stream.of(Arguments.of(0L, "0/0", "0"), Arguments.of(START, "1/A0", "4294967456"));
    }

    @ParameterizedTest
    @MethodSource("refusedCommands")
    void refusedCommandIsReported(long start, String lsnText, String lsnDecimal) {
        try (FakeReplicationServer server = new FakeReplicationServer()) {
            CompletableFuture<ChildRun> child = startChild(server, SLOT, start);
            server.expectQuery(CHILD_WAIT);
            server.sendError("42704", "replication slot \"slot\" does not exist");
            server.sendReadyForQuery();
            ChildRun run = finish(child);
            assertEquals("ZORQ: starting log streaming (slot slot) at lsn " + lsnDecimal + "\n"
                    + "ZORQ: could not send replication command \"START_REPLICATION SLOT \"slot\" LOGICAL " + lsnText
                    + "\": ERROR:  replication slot \"slot\" does not exist\n\n"
                    + FINAL_LINE, run.stderr());
            assertTrue(run.outcome().errorReported());
        }
    }

    // --- Standby status updates -----------------------------------------------------------------

    /** Waits about 20 seconds: two status intervals of an idle stream. */
    @Test
    void idleStreamSendsStatusUpdatesEveryTenSecondsRepeatingTheLastConfirmation() {
        RecordingContext context = new RecordingContext(SLOT, START);
        try (Session session = new Session(context)) {
            session.start();
            session.server.expectQuery();
            session.server.startCopyBoth();
            long streaming = System.nanoTime();
            // The server's log is past every position the test confirms: updates may carry them.
            session.server.sendKeepalive(0x3_0000_0000L, false);

            Frame first = session.server.receivedCopyData(Duration.ofSeconds(15));
            assertNotNull(first, "no status update within 15 s of an idle stream");
            assertStatusUpdate(START, first);
            assertAboutTenSeconds(streaming, first.arrivalNanos());

            long confirmed = 0x2_0000_0010L;
            assertTrue(LTideWire.sendFeedback(session.conn, confirmed, context));
            Frame feedback = session.server.receivedCopyData(WAIT);
            assertNotNull(feedback);
            assertStatusUpdate(confirmed, feedback);
            assertEquals(confirmed, context.getLastConsumedLSN());

            // The run's own next update comes a full interval after the confirmation and repeats it.
            Frame own = session.server.receivedCopyData(Duration.ofSeconds(15));
            assertNotNull(own, "no status update within 15 s of the confirmation");
            assertStatusUpdate(confirmed, own);
            assertAboutTenSeconds(feedback.arrivalNanos(), own.arrivalNanos());

            session.server.endCopy();
            session.awaitEnd();
        }
    }

    @Test
    void streamIdleAfterABurstLooksAtTheAbortRequestOnlyAFewTimesASecond() throws Exception {
        RecordingContext context = new RecordingContext(SLOT, START);
        try (Session session = new Session(context)) {
            session.start();
            session.server.expectQuery();
            session.server.startCopyBoth();
            // About 800 KiB back to back over TCP: the stream flows, and the run coalesces its reads.
            String payload = "x".repeat(8000);
            int count = 100;
            for (int i = 1; i <= count; i++) session.server.sendXLogData(i, payload);
            for (int i = 1; i <= count; i++) assertEquals(new Change(payload, i), session.nextChange());
            // Then the stream is idle: the run sleeps in its ordinary waits again, each of which
            // ends for the abort request twice a second, rather than waking at the coalescing pace.
            Thread.sleep(500);
            int before = context.abortChecks.get();
            Thread.sleep(2000);
            int checks = context.abortChecks.get() - before;
            assertTrue(checks <= 40, checks + " abort checks in 2 s of an idle stream");
            session.server.endCopy();
            session.awaitEnd();
        }
    }

    @Test
    void concurrentConfirmationsArriveAsWholeStatusUpdates() throws Exception {
        int threads = 4;
        int perThread = 100;
        RecordingContext context = new RecordingContext(SLOT, 0);
        try (Session session = new Session(context)) {
            session.start();
            session.server.expectQuery();
            session.server.startCopyBoth();
            session.server.sendXLogData(1, "first");
            assertEquals(new Change("first", 1), session.nextChange());
            // The server's log is past every position the threads confirm, so that each update
            // carries its own; every later change is given that position.
            long serverEnd = 0x10_0000_0000L;
            session.server.sendKeepalive(serverEnd, false);
            session.server.sendXLogData(2, "after the keepalive");
            assertEquals(new Change("after the keepalive", serverEnd), session.nextChange());

            // Thread t confirms (t+1)/0, (t+1)/1 ... in order, while the run keeps taking changes.
            List<CompletableFuture<Boolean>> confirmations = new ArrayList<>();
            for (int t = 0; t < threads; t++) {
                long high = (long) (t + 1) << 32;
                confirmations.add(CompletableFuture.supplyAsync(() -> {
                    boolean all = true;
                    for (int i = 0; i < perThread; i++) all &= LTideWire.sendFeedback(session.conn, high | i, context);
                    return all;
                }, daemon("feedback-" + t)));
            }
            int sent = 0;
            while (!confirmations.stream().allMatch(CompletableFuture::isDone) && sent < 20_000) {
                session.server.sendXLogData(0x100 + sent, "change " + sent);
                sent++;
            }
            for (CompletableFuture<Boolean> confirmation : confirmations) {
                assertTrue(confirmation.get(WAIT.toMillis(), TimeUnit.MILLISECONDS), "a sendFeedback call failed");
            }

            // Every frame is a complete update; each thread's positions arrive once each, in its order.
            long[] nextOfThread = new long[threads];
            for (int n = 0; n < threads * perThread; n++) {
                Frame frame = session.server.receivedCopyData(WAIT);
                assertNotNull(frame, "only " + n + " status updates arrived");
                assertEquals(34, frame.bytes().length);
                StatusUpdate update = frame.statusUpdate();
                assertEquals(update.write(), update.flush());
                int thread = (int) (update.write() >>> 32) - 1;
                assertTrue(thread >= 0 && thread < threads, "unexpected position " + Long.toHexString(update.write()));
                assertEquals(nextOfThread[thread]++, update.write() & 0xFFFFFFFFL);
            }
            for (int i = 0; i < sent; i++) assertEquals(new Change("change " + i, serverEnd), session.nextChange());

            session.server.endCopy(); // returns once the client's CopyDone, sent after every update, is in
            session.awaitEnd();
            assertNull(session.server.receivedCopyData(Duration.ZERO), "more updates than confirmations");
        }
    }

    // --- Keepalives and positions ---------------------------------------------------------------

    @Test
    void keepalivesRaiseTheWrittenPositionAndSetTheSyncPositionOnlyWhileItIsZero() {
        RecordingContext context = new RecordingContext(SLOT, 0);
        try (Session session = new Session(context)) {
            FakeReplicationServer server = session.server;
            session.start();
            server.expectQuery();
            server.startCopyBoth();
            server.sendXLogData(0x100, "a");
            assertEquals(new Change("a", 0x100), session.nextChange());
            server.sendKeepalive(0x80, false); // below the written position: it stays, and is stored again
            server.sendKeepalive(0x900, false);
            server.sendXLogData(0x600, "b"); // delivered with the higher position the keepalive reported
            assertEquals(new Change("b", 0x900), session.nextChange());

            context.forgetSyncPosition(); // as Java code may: the next keepalive sets it again
            server.sendKeepalive(0xA00, false);
            server.sendXLogData(START, "c");
            assertEquals(new Change("c", START), session.nextChange());
            server.endCopy();
            session.awaitEnd();

            assertEquals(List.of(0L, 0x100L, 0x100L, 0x900L, 0x900L, 0xA00L, START), context.written);
            assertEquals(List.of(0L, 0x100L, 0xA00L), context.synced);
            assertEquals(START, context.getOutputWrittenLSN());
            assertTrue(context.isErrorReportedByLPQWrapper());
        }
    }

    @Test
    void keepaliveAskingForAReplyEndsTheRunWithoutOne() {
        try (FakeReplicationServer server = new FakeReplicationServer()) {
            CompletableFuture<ChildRun> child = startChild(server, SLOT, 0);
            server.expectQuery(CHILD_WAIT);
            server.startCopyBoth();
            server.sendKeepalive(0x200, true);
            // The run ends its side of the stream without a status update, and the server its own.
            server.endCopy();
            ChildRun run = finish(child);
            assertEquals(started(SLOT, 0) + "Keep alive message from server for slot\n"
                    + "ZORQ: the server asked for a reply to its keepalive; ending the stream without one\n"
                    + FINAL_LINE, run.stderr());
            assertEquals(new Outcome(true, List.of(0L, 0x200L), List.of(0L, 0x200L), List.of()), run.outcome());
            assertTrue(server.awaitClientGone(WAIT));
            assertNull(server.receivedCopyData(Duration.ZERO), "the run answered the keepalive");
        }
    }

    // --- Malformed and unusual messages ---------------------------------------------------------

    static Stream<Arguments> messagesTooShort() {
        return Stream.of(
                Arguments.of("keepalive of 17 bytes", message('k', 17), "Keep alive message from server for slot\n", 17),
                Arguments.of("keepalive of its type alone", message('k', 1), "Keep alive message from server for slot\n", 1),
                Arguments.of("XLogData without payload", xLogData(0x10, new byte[0]), "", 25),
                Arguments.of("XLogData of its type alone", message('w', 1), "", 1));
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("messagesTooShort")
    void messageTooShortEndsTheRun(String name, byte[] message, String keepaliveLine, int length) {
        try (FakeReplicationServer server = new FakeReplicationServer()) {
            CompletableFuture<ChildRun> child = startChild(server, SLOT, 0);
            server.expectQuery(CHILD_WAIT);
            server.startCopyBoth();
            server.sendRaw(message);
            ChildRun run = finish(child);
            assertEquals(started(SLOT, 0) + keepaliveLine + "ZORQ: streaming header too small: " + length + "\n"
                    + FINAL_LINE, run.stderr());
            assertEquals(new Outcome(true, List.of(0L), List.of(0L), List.of()), run.outcome());
        }
    }

    @Test
    void unknownMessageTypeIsReportedAndSkipped() {
        try (FakeReplicationServer server = new FakeReplicationServer()) {
            CompletableFuture<ChildRun> child = startChild(server, SLOT, 0);
            server.expectQuery(CHILD_WAIT);
            server.startCopyBoth();
            server.sendRaw("x123".getBytes(StandardCharsets.US_ASCII));
            server.sendXLogData(0x10, "after");
            server.endCopy();
            ChildRun run = finish(child);
            assertEquals(started(SLOT, 0)
                    + "ZORQ: unrecognized streaming header: \"x\"\n"
                    + "ZORQ: streaming buffer data header: \"x123\"\n"
                    + FINAL_LINE, run.stderr());
            assertEquals(new Outcome(true, List.of(0L, 0x10L), List.of(0L), List.of(new Change("after", 0x10))),
                    run.outcome());
        }
    }

    /**
     * Receivers and contexts of every kind get the same strings and positions: a ChangeReceiver,
     * whose plain ASCII changes the run hands over as bytes for the string to be made in Java
     * (with the position stored there too when the context is a StreamContext), and an object
     * that only has a dataReceived method, whose strings are made in native code.
     */
    static Stream<Arguments> receiverKinds() {
        java.util.function.Function<ChangeReceiver, Object> queue = receiver -> receiver;
        java.util.function.Function<ChangeReceiver, Object> lambda = receiver -> (ChangeReceiver) receiver::dataReceived;
        java.util.function.Function<ChangeReceiver, Object> plain = PlainReceiver::new;
        return Stream.of(
                Arguments.of("ChangeReceiver", queue, false),
                Arguments.of("lambda", lambda, false),
                Arguments.of("plain object", plain, false),
                Arguments.of("ChangeReceiver, plain context", queue, true),
                Arguments.of("plain object, plain context", plain, true));
    }

    /** Not a StreamContext: has the context's methods, handing each to a StreamContext. */
    static class PlainContext {
        private final StreamContext into;

        PlainContext(StreamContext into) {
            this.into = into;
        }

        public void setOutputWrittenLSN(long lsn) { into.setOutputWrittenLSN(lsn); }
        public void setLastSyncLsn(long lsn) { into.setLastSyncLsn(lsn); }
        public long getLastSyncLsn() { return into.getLastSyncLsn(); }
        public long getLastConsumedLSN() { return into.getLastConsumedLSN(); }
        public void setLastStatus(long time) { into.setLastStatus(time); }
        public long getLastStatus() { return into.getLastStatus(); }
        public boolean isCallToAbortStreaming() { return into.isCallToAbortStreaming(); }
        public void setCallToAbortStreaming(boolean abort) { into.setCallToAbortStreaming(abort); }
        public boolean isIncludeTimestamp() { return into.isIncludeTimestamp(); }
        public boolean isOnlyLocal() { return into.isOnlyLocal(); }
        public boolean isSkipEmptyXacts() { return into.isSkipEmptyXacts(); }
        public void setErrorReportedByLPQWrapper(boolean reported) { into.setErrorReportedByLPQWrapper(reported); }
    }

    /** Not a ChangeReceiver: found by its method alone, which is private. */
    static final class PlainReceiver {
        private final ChangeReceiver into;

        PlainReceiver(ChangeReceiver into) {
            this.into = into;
        }

        @SuppressWarnings("unused") // called by the run
        private void dataReceived(String change, long lsn) {
            into.dataReceived(change, lsn);
        }
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("receiverKinds")
    void payloadsBecomeJavaStringsByTheUtf8Rule(String kind, java.util.function.Function<ChangeReceiver, Object> wrap,
            boolean plainContext) {
        String longAscii = "x".repeat(300_000) + "~";
        String overBuffer = "INSERT " + "y".repeat(1 << 20); // beyond the run's reused buffer
        byte[][] payloads = {
            "table public.t: INSERT: id[integer]:1".getBytes(StandardCharsets.US_ASCII),
            longAscii.getBytes(StandardCharsets.US_ASCII), // the reused buffer grows
            "\u007F\u0001 ASCII ends".getBytes(StandardCharsets.US_ASCII),
            overBuffer.getBytes(StandardCharsets.US_ASCII),
            "short again".getBytes(StandardCharsets.US_ASCII), // fewer bytes than the buffer holds
            bytes('a', 'b', 0, 'c', 'd'), // a zero byte ends the text
            bytes('a', 0xFF, 'b'), // a byte that is never UTF-8
            bytes(0x80, 'x'), // a continuation byte without a lead
            bytes('a', 0xE2, 0x82, 'b'), // a sequence cut short: one replacement for the whole of it
            bytes('a', 0xC3), // cut short at the very end
            bytes(0xC1, 0xBF), // an overlong form: neither byte can start a character
            "\uD83D\uDE00 \uD834\uDD1E beyond U+FFFF".getBytes(StandardCharsets.UTF_8),
            "za\u017C\u00F3\u0142\u0107 \u4E2D\u6587 \u00FC".getBytes(StandardCharsets.UTF_8),
        };
        String[] expected = {
            "table public.t: INSERT: id[integer]:1", longAscii, "\u007F\u0001 ASCII ends", overBuffer, "short again",
            "ab", "a\uFFFDb", "\uFFFDx", "a\uFFFDb", "a\uFFFD", "\uFFFD\uFFFD",
            "\uD83D\uDE00 \uD834\uDD1E beyond U+FFFF", "za\u017C\u00F3\u0142\u0107 \u4E2D\u6587 \u00FC",
        };
        try (Session session = new Session(new RecordingContext(SLOT, 0))) {
            session.start(wrap.apply(session.receiver),
                    plainContext ? new PlainContext(session.context) : session.context);
            session.server.expectQuery();
            session.server.startCopyBoth();
            for (int i = 0; i < payloads.length; i++) session.server.sendXLogData(0x10 + i, payloads[i]);
            for (int i = 0; i < payloads.length; i++) {
                Change change = session.nextChange();
                assertEquals(0x10 + i, change.lsn(), "payload " + i);
                // Stored before the change was handed over, after the 0 that the run's start stores.
                assertEquals(0x10 + i, session.context.written.get(i + 1), "position of payload " + i);
                String want = expected[i];
                assertTrue(want.equals(change.text()),
                        () -> "payload " + want.length() + " chars " + shortened(want) + ", received "
                                + change.text().length() + " chars " + shortened(change.text()));
            }
            session.server.endCopy();
            session.awaitEnd();
        }
    }

    // --- How a stream ends ----------------------------------------------------------------------

    static Stream<Arguments> closingResultSets() {
        List<String> two = List.of("next_tli", "next_tli_startpos");
        return Stream.of(
                Arguments.of("none", null, List.of(), ""),
                Arguments.of("two columns, one row", two, List.of(List.of("2", "0/3000000")), ""),
                Arguments.of("three columns, one row", List.of("a", "b", "c"), List.of(Arrays.asList("1", null, "3")), ""),
                Arguments.of("one column", List.of("a"), List.of(List.of("1")), "unexpected result set after end-of-streaming"),
                Arguments.of("no row", two, List.of(), "unexpected result set after end-of-streaming"),
                Arguments.of("two rows", two, List.of(List.of("2", "0/3000000"), List.of("3", "0/4000000")),
                        "unexpected result set after end-of-streaming"));
    }

    @ParameterizedTest(name = "result set: {0}")
    @MethodSource("closingResultSets")
    void serverEndingTheStreamEndsTheRun(String name, List<String> columns, List<List<String>> rows, String warning) {
        try (FakeReplicationServer server = new FakeReplicationServer()) {
            CompletableFuture<ChildRun> child = startChild(server, SLOT, 0);
            server.expectQuery(CHILD_WAIT);
            server.startCopyBoth();
            server.sendXLogData(0x10, "last");
            server.endCopy(columns, rows);
            ChildRun run = finish(child);
            // The warning has no line end of its own.
            assertEquals(started(SLOT, 0) + warning + FINAL_LINE, run.stderr());
            assertEquals(new Outcome(true, List.of(0L, 0x10L), List.of(0L), List.of(new Change("last", 0x10))),
                    run.outcome());
            assertTrue(server.awaitClientGone(WAIT));
        }
    }

    @Test
    void errorInTheMiddleOfTheStreamEndsTheRun() {
        try (FakeReplicationServer server = new FakeReplicationServer()) {
            CompletableFuture<ChildRun> child = startChild(server, SLOT, 0);
            server.expectQuery(CHILD_WAIT);
            server.startCopyBoth();
            server.sendXLogData(0x10, "before");
            server.sendError("XX000", "decoding failed on the server");
            server.sendReadyForQuery();
            ChildRun run = finish(child);
            // libpq ends the COPY on the error itself: there is no COPY left for this side to end.
            assertTrue(run.stderr().startsWith(started(SLOT, 0) + "ERROR:  decoding failed on the server\n"),
                    run.stderr());
            assertFalse(run.stderr().contains("end-of-streaming"), run.stderr());
            assertTrue(run.stderr().endsWith(FINAL_LINE), run.stderr());
            assertEquals(List.of(new Change("before", 0x10)), run.outcome().changes());
            assertTrue(run.outcome().errorReported());
        }
    }

    @Test
    void serverClosingTheSocketEndsTheRun() {
        try (FakeReplicationServer server = new FakeReplicationServer()) {
            CompletableFuture<ChildRun> child = startChild(server, SLOT, 0);
            server.expectQuery(CHILD_WAIT);
            server.startCopyBoth();
            server.sendXLogData(0x10, "before");
            server.closeConnection();
            ChildRun run = finish(child);
            String stderr = run.stderr();
            assertTrue(stderr.startsWith(started(SLOT, 0)
                    + "ZORQ: could not receive data from WAL stream: server closed the connection unexpectedly"), stderr);
            assertTrue(stderr.endsWith(".\n" + FINAL_LINE), stderr);
            assertEquals(new Outcome(true, List.of(0L, 0x10L), List.of(0L), List.of(new Change("before", 0x10))),
                    run.outcome());
        }
    }

    @Test
    void serverClosingAfterTheEndOfStreamingIsReportedWithLibpqsReason() {
        try (FakeReplicationServer server = new FakeReplicationServer()) {
            CompletableFuture<ChildRun> child = startChild(server, SLOT, 0);
            server.expectQuery(CHILD_WAIT);
            server.startCopyBoth();
            server.sendXLogData(0x10, "one");
            server.sendKeepalive(0x20, true);
            assertTrue(server.awaitClientCopyDone(WAIT), "the run did not end its side of the COPY");
            server.closeConnection();
            ChildRun run = finish(child);
            String stderr = run.stderr();
            assertTrue(stderr.startsWith(started(SLOT, 0)), stderr);
            assertTrue(stderr.contains("server closed the connection unexpectedly"), stderr);
            assertFalse(stderr.contains("select() failed"), stderr);
            assertTrue(stderr.endsWith(FINAL_LINE), stderr);
            assertEquals(List.of(new Change("one", 0x10)), run.outcome().changes());
            assertTrue(run.outcome().errorReported());
        }
    }

    // --- Helpers ----------------------------------------------------------------------------------

    private static String started(String slot, long start) {
        return "ZORQ: starting log streaming (slot " + slot + ") at lsn " + Long.toUnsignedString(start) + "\n"
                + "ZORQ: initiated streaming\n";
    }

    private static void assertStatusUpdate(long position, Frame frame) {
        assertEquals(34, frame.bytes().length);
        StatusUpdate update = frame.statusUpdate();
        assertEquals(position, update.write(), "write position");
        assertEquals(position, update.flush(), "flush position");
        assertEquals(0, update.apply(), "apply position");
        assertEquals(0, update.replyRequested(), "reply requested");
        long now = FakeReplicationServer.protocolTime(Instant.now());
        assertTrue(Math.abs(now - update.sendTime()) < 60_000_000L, "send time " + update.sendTime() + " is not now");
    }

    /**
     * The status interval, loosely: this is protocol behaviour, not a benchmark. A wait that ends
     * just short of the interval is followed by one of a second, so 11 s is as right as 10 s.
     */
    private static void assertAboutTenSeconds(long fromNanos, long toNanos) {
        double seconds = (toNanos - fromNanos) / 1e9;
        // Measured from before the run's interval begins to after it ends, so a slow machine
        // only lengthens it: the upper bound is the 15 s the test waits for an update at all.
        assertTrue(seconds >= 9 && seconds <= 15, "status updates " + seconds + " s apart");
    }

    private static String shortened(String text) {
        return text.length() <= 80 ? text : text.substring(0, 40) + "..." + text.substring(text.length() - 40);
    }

    private static byte[] bytes(int... values) {
        byte[] bytes = new byte[values.length];
        for (int i = 0; i < values.length; i++) bytes[i] = (byte) values[i];
        return bytes;
    }

    /** A message of `length` bytes: the type, then zeros. */
    private static byte[] message(char type, int length) {
        byte[] bytes = new byte[length];
        bytes[0] = (byte) type;
        return bytes;
    }

    static byte[] xLogData(long dataStart, byte[] payload) {
        byte[] bytes = message('w', 25 + payload.length);
        for (int i = 0; i < 8; i++) bytes[1 + i] = (byte) (dataStart >>> (56 - 8 * i));
        System.arraycopy(payload, 0, bytes, 25, payload.length);
        return bytes;
    }

    private static Executor daemon(String name) {
        return task -> {
            Thread thread = new Thread(task, name);
            thread.setDaemon(true);
            thread.start();
        };
    }

    private static final String[] KEYWORDS = {"host", "port", "user", "dbname", "replication", "sslmode", "gssencmode"};

    /** A replication connection to the fake server. */
    static long connect(int port) {
        long conn = LTideWire.PQconnectdbParams(KEYWORDS,
                new String[] {"127.0.0.1", String.valueOf(port), "u", "d", "database", "disable", "disable"}, 0);
        if (conn == 0) throw new IllegalStateException("PQconnectdbParams returned no connection");
        if (LTideWire.PQstatus(conn) != 0) {
            String error = LTideWire.PQerrorMessage(conn);
            LTideWire.PQfinish(conn);
            throw new IllegalStateException("could not connect to the fake server: " + error);
        }
        return conn;
    }

    /** One fake server, a replication connection to it and a run of logstream on a thread of its own. */
    private static final class Session implements AutoCloseable {
        final FakeReplicationServer server = new FakeReplicationServer();
        final RecordingContext context;
        final ChangeReceiver.Queued receiver = new ChangeReceiver.Queued();
        final long conn;
        private CompletableFuture<Void> run;

        Session(RecordingContext context) {
            this.context = context;
            try {
                this.conn = connect(server.port());
            } catch (RuntimeException e) {
                server.close();
                throw e;
            }
        }

        void start() {
            start(receiver, context);
        }

        /** Runs with `runReceiver` in front of the queue and `runContext` in front of the context. */
        void start(Object runReceiver, Object runContext) {
            run = CompletableFuture.runAsync(
                    () -> LTideWire.logstream(conn, context.getSlotName(), runReceiver, runContext), daemon("logstream"));
        }

        void awaitEnd() {
            try {
                run.get(WAIT.toMillis(), TimeUnit.MILLISECONDS);
            } catch (Exception e) {
                fail("the run did not end", e);
            }
        }

        Change nextChange() {
            try {
                Change change = receiver.poll(WAIT.toMillis(), TimeUnit.MILLISECONDS);
                assertNotNull(change, "no change arrived");
                return change;
            } catch (InterruptedException e) {
                Thread.currentThread().interrupt();
                throw new AssertionError(e);
            }
        }

        /** Closing the server ends a run still going; the connection is finished once the run is over. */
        @Override
        public void close() {
            server.close();
            if (run != null) {
                try {
                    run.get(WAIT.toMillis(), TimeUnit.MILLISECONDS);
                } catch (Exception e) {
                    return; // a run that did not end keeps its connection
                }
            }
            LTideWire.PQfinish(conn);
        }
    }

    /** The reference stream context, recording every position the run stores. */
    static final class RecordingContext extends StreamContext {
        final List<Long> written = new CopyOnWriteArrayList<>();
        final List<Long> synced = new CopyOnWriteArrayList<>();
        final AtomicInteger abortChecks = new AtomicInteger();

        RecordingContext(String slotName, long startLsn) {
            super(slotName, startLsn);
            // The scripted streams here expect a reply request to end the run.
            setAnswerReplyRequests(false);
        }

        @Override
        public boolean isCallToAbortStreaming() {
            abortChecks.incrementAndGet();
            return super.isCallToAbortStreaming();
        }

        @Override
        public void setOutputWrittenLSN(long lsn) {
            written.add(lsn);
            super.setOutputWrittenLSN(lsn);
        }

        @Override
        public void setLastSyncLsn(long lsn) {
            synced.add(lsn);
            super.setLastSyncLsn(lsn);
        }

        /** Sets the sync position back to 0 without recording it. */
        void forgetSyncPosition() {
            super.setLastSyncLsn(0);
        }
    }

    // --- The child JVM -----------------------------------------------------------------------------

    /** What a run in the child JVM left behind, as the child prints it on standard output. */
    record Outcome(boolean errorReported, List<Long> written, List<Long> synced, List<Change> changes) {
        String encode() {
            StringBuilder out = new StringBuilder("errorReported " + errorReported + "\n");
            out.append("written");
            written.forEach(lsn -> out.append(' ').append(Long.toHexString(lsn)));
            out.append("\nsynced");
            synced.forEach(lsn -> out.append(' ').append(Long.toHexString(lsn)));
            out.append('\n');
            for (Change change : changes) {
                out.append("change ").append(Long.toHexString(change.lsn()));
                change.text().chars().forEach(unit -> out.append(' ').append(Integer.toHexString(unit)));
                out.append('\n');
            }
            return out.toString();
        }

        static Outcome decode(String text) {
            List<String> lines = text.lines().toList();
            if (lines.size() < 3) throw new AssertionError("child printed no outcome: " + text);
            List<Change> changes = new ArrayList<>();
            for (String line : lines.subList(3, lines.size())) {
                String[] words = line.split(" ");
                StringBuilder change = new StringBuilder();
                for (int i = 2; i < words.length; i++) change.append((char) Integer.parseInt(words[i], 16));
                changes.add(new Change(change.toString(), Long.parseUnsignedLong(words[1], 16)));
            }
            return new Outcome(lines.get(0).equals("errorReported true"), positions(lines.get(1)),
                    positions(lines.get(2)), changes);
        }

        private static List<Long> positions(String line) {
            String[] words = line.split(" ");
            List<Long> positions = new ArrayList<>();
            for (int i = 1; i < words.length; i++) positions.add(Long.parseUnsignedLong(words[i], 16));
            return positions;
        }
    }

    record ChildRun(String stderr, Outcome outcome) {}

    /** Starts the child's run against `server`, which the test then scripts. */
    private static CompletableFuture<ChildRun> startChild(FakeReplicationServer server, String slot, long start) {
        return startChild(server, slot, start, "");
    }

    /** As above; with {@value #ABORT_ON_FIRST_CHANGE} the child asks for an abort at its first change. */
    private static CompletableFuture<ChildRun> startChild(FakeReplicationServer server, String slot, long start,
            String mode) {
        Supplier<ChildRun> child = () -> {
            ChildJvm.Result result = ChildJvm.run(Client.class, String.valueOf(server.port()), slot,
                    Long.toHexString(start), mode);
            assertEquals(0, result.exitCode(), result.stdout() + result.stderr());
            return new ChildRun(result.stderr(), Outcome.decode(result.stdout()));
        };
        return CompletableFuture.supplyAsync(child, daemon("child-jvm"));
    }

    private static ChildRun finish(CompletableFuture<ChildRun> child) {
        try {
            return child.get(150, TimeUnit.SECONDS);
        } catch (Exception e) {
            throw new AssertionError("the child JVM's run failed", e);
        }
    }

    /**
     * The child JVM: one run against the fake server on the port given, with slot name (or
     * {@value #NULL_SLOT}) and hexadecimal start position; prints the {@link Outcome}. The library
     * writes its lines to this process's standard error, where the test reads them exactly.
     */
    public static final class Client {
        public static void main(String[] args) {
            String slot = args[1].equals(NULL_SLOT) ? null : args[1];
            RecordingContext context = new RecordingContext(slot, Long.parseUnsignedLong(args[2], 16));
            ChangeReceiver.Queued receiver = new ChangeReceiver.Queued();
            boolean abortOnFirst = args.length > 3 && args[3].equals(ABORT_ON_FIRST_CHANGE);
            ChangeReceiver delivered = (change, lsn) -> {
                receiver.dataReceived(change, lsn);
                if (abortOnFirst) context.setCallToAbortStreaming(true);
            };
            long conn = connect(Integer.parseInt(args[0]));
            LTideWire.logstream(conn, slot, delivered, context);
            LTideWire.PQfinish(conn);
            List<Change> changes = new ArrayList<>(receiver.queue());
            System.out.print(new Outcome(context.isErrorReportedByLPQWrapper(), context.written, context.synced,
                    changes).encode());
        }
    }
}
