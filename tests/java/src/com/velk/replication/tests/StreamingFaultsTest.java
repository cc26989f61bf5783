package com.velk.replication.tests;

import static com.velk.replication.tests.StreamingTest.DELIVERY;
import static com.velk.replication.tests.StreamingTest.ONE_WAIT;
import static com.velk.replication.tests.StreamingTest.await;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.velk.replication.backend.lpq.BinaryChangeReceiver;
import com.velk.replication.backend.lpq.ChangeReceiver;
import com.velk.replication.backend.lpq.ChangeReceiver.Change;
import com.velk.replication.backend.lpq.LTideWire;
import com.velk.replication.backend.lpq.StreamContext;
import com.velk.replication.testkit.ChildJvm;
import com.velk.replication.testkit.StartsLinuxPrograms;
import com.velk.replication.testkit.TestDatabase;
import com.velk.replication.tests.StreamingTest.Recorder;
import com.velk.replication.tests.StreamingTest.Server;
import com.velk.replication.tests.StreamingTest.Stream;
import java.util.ArrayList;
import java.util.Collections;
import java.util.HashSet;
import java.util.List;
import java.util.Set;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.regex.Matcher;
import java.util.regex.Pattern;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;
import org.junit.jupiter.params.provider.ValueSource;

/**
 * How runs end when things go wrong, against the real server: the walsender killed or the server
 * restarted mid-stream (and nothing lost when a new run resumes from the last confirmed
 * position), slot names that are refused, missing methods, Java methods that throw, and
 * confirmations without a stream. Where the exact lines on standard error matter, the run
 * happens in a child JVM ({@link Scenario}).
 */
class StreamingFaultsTest {
    private static final String FINAL_LINE = "inside libpq logstream, error flag set!\n";

    // --- Faults mid-stream, and resuming without loss -----------------------------------------

    @StartsLinuxPrograms
    @ParameterizedTest
    @ValueSource(strings = {"terminate", "restart"})
    void resumedRunLosesNothingAfterAFault(String fault) throws Exception {
        String slot = "stream_fault_" + fault;
        String table = slot;
        Server.psql("CREATE TABLE " + table + " (id int PRIMARY KEY)");
        Server.createSlot(slot, "test_decoding");
        try {
            Recorder first = new Recorder(slot, 0);
            streamUntilFault(fault, first, table);
            assertTrue(first.isErrorReportedByLPQWrapper());
            long confirmed = first.getLastConsumedLSN();

            // Committed after the fault, to be found by the resumed run.
            Server.commitEach("INSERT INTO " + table + " VALUES (i)", 1001, 1020, 0).join();
            Recorder second = new Recorder(slot, confirmed);
            try (Stream resumed = Stream.open(second)) {
                resumed.start();
                await(() -> transactions(second.changes()).stream().anyMatch(t -> t.ids().contains(1020)), DELIVERY,
                        "the resumed run reaches the last row");
                resumed.abortAndAwait(ONE_WAIT);
            }

            Set<Integer> committed = new HashSet<>();
            for (String id : Server.psql("SELECT id FROM " + table).split("\n")) committed.add(Integer.parseInt(id));
            Set<Integer> delivered = new HashSet<>();
            for (Transaction t : transactions(first.changes())) delivered.addAll(t.ids());
            Set<Integer> again = new HashSet<>();
            for (Transaction t : transactions(second.changes())) {
                assertTrue(Long.compareUnsigned(t.commitLsn(), confirmed) > 0, "transaction " + t.xid() + " at "
                        + StreamContext.formatLsn(t.commitLsn()) + " is not after the confirmed "
                        + StreamContext.formatLsn(confirmed));
                for (int id : t.ids()) assertTrue(again.add(id), "row " + id + " delivered twice by one run");
                delivered.addAll(t.ids());
            }
            Set<Integer> lost = new HashSet<>(committed);
            lost.removeAll(delivered);
            assertEquals(Set.of(), lost, "committed rows that no run delivered");
            assertTrue(committed.containsAll(delivered));
        } finally {
            Server.dropSlot(slot);
        }
    }

    /**
     * Streams from the context's slot while rows are committed one by one and the last whole
     * transaction received is confirmed every 40 ms, as a consumer would; then the fault strikes
     * and the run must end. Returns once the run has ended and its connection is closed.
     */
    private static void streamUntilFault(String fault, Recorder context, String table) throws Exception {
        String slot = context.getSlotName();
        try (Stream stream = Stream.open(context)) {
            stream.start();
            Thread writer = Server.commitEach("INSERT INTO " + table + " VALUES (i)", 1, 400, 0.003);
            Thread confirmer = new Thread(() -> {
                while (stream.running()) {
                    long commit = lastCommit(context.changes());
                    if (commit != 0) stream.confirm(commit);
                    StreamingTest.sleep(40);
                }
            });
            confirmer.start();
            await(() -> context.getLastConsumedLSN() != 0 && context.count() > 150, DELIVERY, "changes are confirmed");
            injectFault(fault, stream, slot);
            stream.awaitEnd(DELIVERY);
            confirmer.join();
            writer.join();
        }
    }

    /** Ends the stream of `slot` from the server's side: "terminate" its walsender, or "restart". */
    static void injectFault(String fault, Stream stream, String slot) throws InterruptedException {
        if (fault.equals("terminate")) {
            Server.psql("SELECT pg_terminate_backend(active_pid) FROM pg_replication_slots WHERE slot_name = '" + slot + "'");
        } else {
            restartClosingWhenTheRunEnds(stream);
        }
    }

    /**
     * Restarts the server. Its shutdown waits for the walsender, which waits for the client, so
     * the connection is closed as soon as the run has ended.
     */
    static void restartClosingWhenTheRunEnds(Stream stream) throws InterruptedException {
        Thread closer = new Thread(() -> {
            await(() -> !stream.running(), DELIVERY, "the run ends");
            stream.finish();
        });
        closer.start();
        TestDatabase.restartServer();
        closer.join();
    }

    /** One whole transaction of test_decoding lines: BEGIN, inserted ids, COMMIT. */
    record Transaction(long xid, List<Integer> ids, long commitLsn) {}

    private static final Pattern INSERTED_ID = Pattern.compile("INSERT: id\\[integer\\]:(\\d+)");

    /** The whole transactions among the changes; a transaction cut off before its COMMIT is left out. */
    static List<Transaction> transactions(List<Change> changes) {
        List<Transaction> whole = new ArrayList<>();
        List<Integer> ids = null;
        for (Change change : changes) {
            String text = change.text();
            if (text.startsWith("BEGIN ")) {
                ids = new ArrayList<>();
            } else if (text.startsWith("COMMIT ") && ids != null) {
                whole.add(new Transaction(Long.parseLong(text.split(" ")[1]), ids, change.lsn()));
                ids = null;
            } else if (ids != null) {
                Matcher m = INSERTED_ID.matcher(text);
                if (m.find()) ids.add(Integer.parseInt(m.group(1)));
            }
        }
        return whole;
    }

    static long lastCommit(List<Change> changes) {
        for (int i = changes.size() - 1; i >= 0; i--) {
            if (changes.get(i).text().startsWith("COMMIT ")) return changes.get(i).lsn();
        }
        return 0;
    }

    // --- Messages on standard error, in a child JVM --------------------------------------------

    @StartsLinuxPrograms
    @Test
    void faultsEndTheRunWithTheirMessage() {
        ChildJvm.Result terminated = ChildJvm.run(Scenario.class, "terminate", "stream_msg_terminate");
        assertClean(terminated);
        assertTrue(terminated.stdout().contains("flag=true"), terminated.stdout());
        assertTrue(terminated.stderr().contains("terminating connection due to administrator command"), terminated.stderr());
        assertTrue(terminated.stderr().endsWith(FINAL_LINE), terminated.stderr());

        ChildJvm.Result restarted = ChildJvm.run(Scenario.class, "restart", "stream_msg_restart");
        assertClean(restarted);
        assertTrue(restarted.stdout().contains("flag=true"), restarted.stdout());
        // At shutdown the server asks for a reply, which ends the run.
        assertTrue(restarted.stderr().contains("Keep alive message from server for stream_msg_restart\n"
                + "ZORQ: the server asked for a reply to its keepalive; ending the stream without one\n"),
                restarted.stderr());
        assertTrue(restarted.stderr().endsWith(FINAL_LINE), restarted.stderr());
    }

    @Test
    void refusedSlotNamesAreNeverSent() {
        String longest = "a".repeat(63);
        ChildJvm.Result result = ChildJvm.run(Scenario.class, "slot-names");
        assertClean(result);
        String refused = "ZORQ: invalid replication slot name \"%s\": a slot name has 1 to 63 lower-case letters,"
                + " digits and underscores\n" + FINAL_LINE;
        String expected = "ZORQ: no replication slot name given\n" + FINAL_LINE
                + refused.formatted("") + refused.formatted("Upper") + refused.formatted("has space")
                + refused.formatted("x\" LOGICAL 0/0 --") + refused.formatted("a".repeat(64))
                + refused.formatted("caf\u00e9")
                // The longest valid name is sent; the server has no such slot.
                + "ZORQ: starting log streaming (slot " + longest + ") at lsn 0\n"
                + "ZORQ: could not send replication command \"START_REPLICATION SLOT \"" + longest
                + "\" LOGICAL 0/0\": ERROR:  replication slot \"" + longest + "\" does not exist\n\n" + FINAL_LINE;
        assertEquals(expected, result.stderr());
        assertEquals("flag=true\n".repeat(8) + "identify=ok\n", result.stdout());
    }

    @StartsLinuxPrograms
    @Test
    void startMessageCarriesTheWholeStartPosition() {
        ChildJvm.Result result = ChildJvm.run(Scenario.class, "start-position", "stream_msg_start");
        assertClean(result);
        assertTrue(result.stderr().startsWith("ZORQ: starting log streaming (slot stream_msg_start) at lsn 4294967301\n"
                + "ZORQ: initiated streaming\n"), result.stderr());
        assertTrue(result.stderr().endsWith(FINAL_LINE), result.stderr());
        assertEquals("flag=true\n", result.stdout());
    }

    @ParameterizedTest
    @ValueSource(strings = {"receiver-without-method", "context-without-method"})
    void missingMethodRaisesAndCallsNothing(String which) {
        ChildJvm.Result result = ChildJvm.run(Scenario.class, which);
        assertClean(result);
        String missing = which.startsWith("receiver") ? "dataReceived" : "isSkipEmptyXacts";
        // The JVM writes the first words of ExceptionDescribe's report through its own C stream,
        // which on Windows may reach the pipe only when the JVM exits; they are not the library's.
        String stderr = result.stderr().replace("Exception in thread \"main\" ", "");
        assertTrue(stderr.startsWith("exception  is java/lang/Exception"), stderr);
        assertTrue(stderr.contains("java.lang.NoSuchMethodError") && stderr.contains(missing), stderr);
        assertTrue(stderr.endsWith(FINAL_LINE), stderr);
        // Nothing else was called: no start message, and the error flag stays unset.
        assertFalse(stderr.contains("ZORQ"), stderr);
        assertEquals("thrown=java.lang.Exception: method not found\nflag=false\ncalls=0\n", result.stdout());
    }

    @Test
    void nullReceiverRaisesNullPointerException() {
        ChildJvm.Result result = ChildJvm.run(Scenario.class, "null-receiver");
        assertClean(result);
        assertEquals("exception  is java/lang/NullPointerException" + FINAL_LINE, result.stderr());
        assertEquals("thrown=java.lang.NullPointerException: logstream needs a change receiver and a stream context\n"
                + "flag=false\ncalls=0\n", result.stdout());
    }

    /**
     * A context whose option getter throws: the run ends before anything is sent, says why in one
     * line, and the exception reaches logstream's caller.
     */
    @StartsLinuxPrograms
    @Test
    void aThrowingSetupMethodEndsTheRunBeforeAnythingIsSent() {
        ChildJvm.Result result = ChildJvm.run(Scenario.class, "throwing", "stream_msg_throwing");
        assertClean(result);
        assertEquals("thrown=java.lang.IllegalStateException: no options today\nreason=JAVA_FAILURE\nflag=true\n",
                result.stdout());
        String stderr = result.stderr();
        assertTrue(stderr.contains("ZORQ: java.lang.IllegalStateException: no options today thrown by the change "
                + "receiver or the stream context; ending the stream\n"), stderr);
        assertFalse(stderr.contains("initiated streaming"), stderr);
        assertTrue(stderr.endsWith(FINAL_LINE), stderr);
    }

    /**
     * Each change costs the run the same calls in the same order, position, change, abort
     * request, status time, until one of them throws: that is the run's last call of them, the
     * changes after it are not delivered, and the exception reaches logstream's caller. With text
     * and with bytes, whichever step throws.
     */
    @StartsLinuxPrograms
    @ParameterizedTest
    @CsvSource({"text, P, 1", "text, C, 3", "text, A, 4", "text, S, 5", "bytes, P, 1", "bytes, C, 3", "bytes, A, 4",
            "bytes, S, 5"})
    void aThrowingStepIsTheRunsLastCall(String way, String step, int delivered) {
        ChildJvm.Result result = ChildJvm.run(Scenario.class, "throwing-steps",
                "stream_msg_steps_" + way + "_" + step.toLowerCase(), way, step);
        assertClean(result);
        String[] lines = result.stdout().split("\n");
        assertEquals("thrown=java.lang.IllegalStateException: step " + step + " refused", lines[0], result.stdout());
        List<String> calls = List.of(lines[1].substring("calls=".length()).split(" "));
        assertEquals(step + "!", calls.get(calls.size() - 1), "the throwing step is the last call: " + calls);
        assertEquals(1, calls.stream().filter(c -> c.endsWith("!")).count(), calls.toString());
        // Every change before the throw had its steps in order.
        int changes = 0;
        for (int i = 0; i < calls.size(); i++) {
            if (!calls.get(i).startsWith("C")) continue;
            changes++;
            assertTrue(i >= 1 && calls.get(i - 1).equals("P"), "change " + changes + " in " + calls);
            if (i + 2 < calls.size()) {
                assertTrue(calls.get(i + 1).startsWith("A") && calls.get(i + 2).startsWith("S"),
                        "change " + changes + " in " + calls);
            }
        }
        assertEquals(delivered, changes, calls.toString());
        assertEquals("reason=JAVA_FAILURE", lines[2], result.stdout());
        assertTrue(result.stderr().endsWith(FINAL_LINE), result.stderr());
    }

    @Test
    void feedbackWithoutAStreamFailsButStillRecords() {
        ChildJvm.Result result = ChildJvm.run(Scenario.class, "feedback-without-stream");
        assertClean(result);
        String failed = "ZORQ: Connection status: ok\nZORQ: could not send feedback packet: no COPY in progress\n\n";
        assertEquals(failed + "ZORQ: confirming write up to 1/0, (slot feedback_idle)\n"
                + failed + "ZORQ: confirming write up to 0/0, (slot feedback_idle)\n", result.stderr());
        // The context keeps the highest position it was given; a lower one is still handed to it.
        assertEquals("sent=false stored=4294967296 consumed=4294967296 status=true\n"
                + "sent=false stored=0 consumed=77 status=true\n", result.stdout());
    }

    /** A connection handle of 0 reaches libpq as no connection: both entry points fail with its message. */
    @Test
    void noConnectionFailsWithLibpqsMessage() {
        ChildJvm.Result result = ChildJvm.run(Scenario.class, "no-connection");
        assertClean(result);
        assertEquals("ZORQ: starting log streaming (slot none) at lsn 0\n"
                + "ZORQ: could not send replication command \"START_REPLICATION SLOT \"none\" LOGICAL 0/0\": "
                + "connection pointer is NULL\n\n" + FINAL_LINE
                + "ZORQ: Connection status: bad\nZORQ: could not send feedback packet: connection pointer is NULL\n\n"
                + "ZORQ: confirming write up to 0/5, (slot none)\n", result.stderr());
        assertEquals("flag=true sent=false consumed=5\n", result.stdout());
    }

    private static void assertClean(ChildJvm.Result result) {
        assertEquals(0, result.exitCode(), result.stdout() + result.stderr());
        assertFalse(result.stderr().contains("WARNING"), result.stderr());
        assertFalse(result.stderr().contains("FATAL ERROR"), result.stderr());
    }

    private static int count(String text, String part) {
        int n = 0;
        for (int at = text.indexOf(part); at >= 0; at = text.indexOf(part, at + 1)) n++;
        return n;
    }

    /** The child JVM's side: one scenario per run, results on standard output. */
    public static final class Scenario {
        private Scenario() {}

        public static void main(String[] args) throws Exception {
            switch (args[0]) {
            case "slot-names" -> slotNames();
            case "start-position" -> startPosition(args[1]);
            case "receiver-without-method" -> missingMethod(new Object(), new Recorder("s", 0));
            case "context-without-method" -> missingMethod(new Recorder("s", 0), new ContextWithoutSkipOption());
            case "null-receiver" -> missingMethod(null, new Recorder("s", 0));
            case "throwing" -> throwing(args[1]);
            case "throwing-steps" -> throwingSteps(args[1], args[2], args[3]);
            case "feedback-without-stream" -> feedbackWithoutStream();
            case "no-connection" -> noConnection();
            case "terminate", "restart" -> fault(args[0], args[1]);
            default -> throw new IllegalArgumentException(args[0]);
            }
        }

        /** Null, the refused names, and the longest valid name last. */
        static final String[] SLOT_NAMES = {
            null, "", "Upper", "has space", "x\" LOGICAL 0/0 --", "a".repeat(64), "caf\u00e9", "a".repeat(63)};

        private static void slotNames() {
            long conn = Server.connect(true);
            for (String name : SLOT_NAMES) {
                Recorder context = new Recorder("s", 0);
                LTideWire.logstream(conn, name, context, context);
                System.out.println("flag=" + context.isErrorReportedByLPQWrapper());
            }
            Server.assertIdentifySystem(conn);
            System.out.println("identify=ok");
            LTideWire.PQfinish(conn);
        }

        private static void startPosition(String slot) throws Exception {
            Server.createSlot(slot, "test_decoding");
            Recorder context = new Recorder(slot, (1L << 32) + 5);
            try (Stream stream = Stream.open(context)) {
                stream.start();
                await(() -> Server.slotActive(slot), DELIVERY, "the slot becomes active");
                stream.abortAndAwait(ONE_WAIT);
            }
            System.out.println("flag=" + context.isErrorReportedByLPQWrapper());
            Server.dropSlot(slot);
        }

        private static final AtomicInteger calls = new AtomicInteger();

        /** Has every method of the contract but isSkipEmptyXacts. */
        static final class ContextWithoutSkipOption {
            boolean errorReported;
            public void setOutputWrittenLSN(long lsn) { calls.incrementAndGet(); }
            public void setLastSyncLsn(long lsn) { calls.incrementAndGet(); }
            public long getLastSyncLsn() { return calls.incrementAndGet(); }
            public long getLastConsumedLSN() { return calls.incrementAndGet(); }
            public void setLastStatus(long time) { calls.incrementAndGet(); }
            public long getLastStatus() { return calls.incrementAndGet(); }
            public boolean isCallToAbortStreaming() { return calls.incrementAndGet() < 0; }
            public void setCallToAbortStreaming(boolean abort) { calls.incrementAndGet(); }
            public boolean isIncludeTimestamp() { return calls.incrementAndGet() < 0; }
            public boolean isOnlyLocal() { return calls.incrementAndGet() < 0; }
            public void setErrorReportedByLPQWrapper(boolean reported) { errorReported = reported; }
        }

        private static void missingMethod(Object receiver, Object context) {
            long conn = Server.connect(true);
            try {
                LTideWire.logstream(conn, "s", receiver, context);
                System.out.println("returned");
            } catch (Exception e) {
                System.out.println("thrown=" + e);
            }
            boolean flag = context instanceof Recorder r ? r.isErrorReportedByLPQWrapper()
                    : ((ContextWithoutSkipOption) context).errorReported;
            System.out.println("flag=" + flag);
            System.out.println("calls=" + (context instanceof Recorder r ? r.reports() : calls.get()));
            LTideWire.PQfinish(conn);
        }

        private static void throwing(String slot) throws Exception {
            Server.createSlot(slot, "test_decoding");
            Recorder context = new Recorder(slot, 0) {
                @Override
                public boolean isIncludeTimestamp() {
                    throw new IllegalStateException("no options today");
                }
            };
            long conn = Server.connect(true);
            try {
                LTideWire.logstream(conn, slot, context, context);
                System.out.println("thrown=nothing");
            } catch (IllegalStateException e) {
                System.out.println("thrown=" + e);
            }
            System.out.println("reason=" + StreamContext.endReasonName(context.getEndReason()));
            System.out.println("flag=" + context.isErrorReportedByLPQWrapper());
            Server.assertIdentifySystem(conn);
            LTideWire.PQfinish(conn);
            Server.dropSlot(slot);
        }

        /**
         * Nine changes, with one step of the run around a change that throws: the position while
         * one change has arrived (P), the receiver at the third (C), the abort request while four
         * have arrived (A), the status time while five have (S). Prints what logstream threw and
         * the calls in order (P position, C change, A abort request, S status time; "!" where one
         * threw).
         */
        private static void throwingSteps(String slot, String way, String throwing) throws Exception {
            Server.psql("CREATE TABLE " + slot + " (id int)");
            Server.createSlot(slot, "test_decoding");
            for (int i = 1; i <= 3; i++) Server.write("INSERT INTO " + slot + " VALUES (" + i + ")");
            List<String> calls = Collections.synchronizedList(new ArrayList<>());
            AtomicInteger received = new AtomicInteger();
            StreamContext context = new StreamContext(slot, 0) {
                private void step(String name, int throwingAt) {
                    boolean throwsNow = name.equals(throwing) && received.get() == throwingAt;
                    calls.add(throwsNow ? name + "!" : name);
                    if (throwsNow) throw new IllegalStateException("step " + name + " refused");
                }

                @Override
                public void setOutputWrittenLSN(long lsn) {
                    super.setOutputWrittenLSN(lsn);
                    if (lsn != 0) step("P", 1);
                }

                @Override
                public boolean isCallToAbortStreaming() {
                    if (received.get() > 0) step("A", 4);
                    return super.isCallToAbortStreaming();
                }

                @Override
                public long getLastStatus() {
                    if (received.get() > 0) step("S", 5);
                    return super.getLastStatus();
                }
            };
            Runnable change = () -> {
                int index = received.incrementAndGet();
                boolean throwsNow = throwing.equals("C") && index == 3;
                calls.add(throwsNow ? "C!" : "C");
                if (throwsNow) throw new IllegalStateException("step C refused");
            };
            Object receiver = way.equals("bytes")
                    ? (BinaryChangeReceiver) (bytes, lsn) -> change.run()
                    : (ChangeReceiver) (text, lsn) -> change.run();
            long conn = Server.connect(true);
            try {
                LTideWire.logstream(conn, slot, receiver, context);
                System.out.println("thrown=nothing");
            } catch (IllegalStateException e) {
                System.out.println("thrown=" + e);
            }
            synchronized (calls) {
                System.out.println("calls=" + String.join(" ", calls));
            }
            System.out.println("reason=" + StreamContext.endReasonName(context.getEndReason()));
            LTideWire.PQfinish(conn);
            Server.dropSlot(slot);
        }

        private static void noConnection() {
            StreamContext context = new StreamContext("none", 0);
            LTideWire.logstream(0, "none", new ChangeReceiver.Queued(), context);
            boolean sent = LTideWire.sendFeedback(0, 5, context);
            System.out.println("flag=" + context.isErrorReportedByLPQWrapper() + " sent=" + sent + " consumed="
                    + context.getLastConsumedLSN());
        }

        private static void feedbackWithoutStream() {
            for (long lsn : new long[] {1L << 32, 0}) {
                long conn = Server.connect(true);
                long[] stored = {-1};
                StreamContext context = new StreamContext("feedback_idle", 77) {
                    @Override
                    public void setLastConsumedLSN(long position) {
                        stored[0] = position;
                        super.setLastConsumedLSN(position);
                    }
                };
                boolean sent = LTideWire.sendFeedback(conn, lsn, context);
                System.out.println("sent=" + sent + " stored=" + stored[0] + " consumed=" + context.getLastConsumedLSN()
                        + " status=" + (context.getLastStatus() != StreamContext.NO_STATUS));
                LTideWire.PQfinish(conn);
            }
        }

        private static void fault(String fault, String slot) throws Exception {
            Server.psql("CREATE TABLE " + slot + " (id int)");
            Server.createSlot(slot, "test_decoding");
            Recorder context = new Recorder(slot, 0);
            Stream stream = Stream.open(context);
            stream.start();
            Server.write("INSERT INTO " + slot + " VALUES (1)");
            context.awaitChanges(3, DELIVERY);
            injectFault(fault, stream, slot);
            stream.awaitEnd(DELIVERY);
            stream.finish();
            System.out.println("flag=" + context.isErrorReportedByLPQWrapper());
            Server.dropSlot(slot);
        }
    }
}
