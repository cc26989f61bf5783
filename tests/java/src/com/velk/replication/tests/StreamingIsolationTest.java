package com.velk.replication.tests;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assertions.fail;

import com.velk.replication.backend.lpq.ChangeReceiver;
import com.velk.replication.backend.lpq.ChangeReceiver.Change;
import com.velk.replication.backend.lpq.LTideWire;
import com.velk.replication.backend.lpq.StreamContext;
import com.velk.replication.testkit.ChildJvm;
import com.velk.replication.testkit.FakeReplicationServer;
import com.velk.replication.testkit.PlainLibpq;
import com.velk.replication.testkit.Program;
import com.velk.replication.testkit.StartsLinuxPrograms;
import com.velk.replication.tests.StreamingTest.Recorder;
import com.velk.replication.tests.StreamingTest.Server;
import java.io.IOException;
import java.time.Duration;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicBoolean;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.concurrent.atomic.AtomicLong;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.Timeout;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.EnumSource;

/**
 * One stuck server costs one stream its progress and nothing else: while a server misbehaves, a
 * run on another connection to another server goes on delivering and confirming, and the stuck
 * run still ends soon after its abort request. Also the lock order between the class monitor and
 * a stream context that synchronises on itself, and the size of what failed confirmations print.
 */
class StreamingIsolationTest {
    private static final Duration WAIT = FakeReplicationServer.DEFAULT_WAIT;
    /**
     * An aborted run ends within this even when its server never ends the stream: the abort is
     * seen within about half a second, and the server has 10 s after this side's end of the stream.
     */
    private static final Duration ABORT_BOUND = Duration.ofSeconds(25);
    /** The rounds of change and confirmation that show a healthy run streaming beside a stuck one. */
    private static final int ROUNDS = 40;
    /**
     * What ROUNDS rounds may take in all. A run that had to wait for another connection's waits
     * (a lock held across a socket wait) would wait up to a wait slice, half a second, for each
     * of a round's calls, which makes 40 s or more for the rounds; unhindered, a round takes
     * milliseconds, or a tenth of a second under wine on a loaded machine.
     */
    private static final Duration ROUNDS_BOUND = Duration.ofSeconds(15);

    /** A fake server, a replication connection to it and a run of logstream on a thread of its own. */
    static final class Run implements AutoCloseable {
        final FakeReplicationServer server;
        final StreamContext context;
        final ChangeReceiver.Queued receiver = new ChangeReceiver.Queued();
        final long conn;
        private final Thread thread;

        Run(FakeReplicationServer server, StreamContext context) {
            this.server = server;
            this.context = context;
            this.conn = StreamingProtocolTest.connect(server.port());
            thread = new Thread(() -> LTideWire.logstream(conn, context.getSlotName(), receiver, context),
                    "logstream " + context.getSlotName());
            thread.setDaemon(true);
        }

        Run(String slot) {
            this(new FakeReplicationServer(), new StreamContext(slot, 0));
        }

        /** Starts the run and, unless told otherwise, opens the stream from the server's side. */
        Run start(boolean answer) {
            thread.start();
            server.expectQuery();
            if (answer) server.startCopyBoth();
            return this;
        }

        boolean awaitEnd(Duration limit) {
            try {
                thread.join(limit.toMillis());
            } catch (InterruptedException e) {
                Thread.currentThread().interrupt();
            }
            return !thread.isAlive();
        }

        Change nextChange(Duration limit) {
            try {
                return receiver.poll(limit.toMillis(), TimeUnit.MILLISECONDS);
            } catch (InterruptedException e) {
                Thread.currentThread().interrupt();
                throw new AssertionError(e);
            }
        }

        /** Closing the server ends a run still going; the connection is finished once the run is over. */
        @Override
        public void close() {
            context.setCallToAbortStreaming(true);
            server.close();
            if (awaitEnd(ABORT_BOUND)) LTideWire.PQfinish(conn);
        }
    }

    enum Misbehaviour { NEVER_ANSWERS_THE_COMMAND, STOPS_READING, IGNORES_COPY_DONE, STOPS_MID_MESSAGE }

    @ParameterizedTest
    @EnumSource(Misbehaviour.class)
    void aStuckServerHoldsUpOnlyItsOwnStream(Misbehaviour misbehaviour) throws Exception {
        // A small receive buffer, so that the stuck connection's sends fill it soon.
        try (Run healthy = new Run("healthy").start(true);
                Run stuck = new Run(new FakeReplicationServer(4096), new StreamContext("stuck", 0))) {
            // Small on this side too, or the confirmations fill a buffer that the system lets grow
            // to megabytes: too slowly to tell a wait for room where a call is slow (under wine).
            assertTrue(PlainLibpq.limitSendBuffer(stuck.conn, 4096));
            stuck.start(misbehaviour != Misbehaviour.NEVER_ANSWERS_THE_COMMAND);
            CompletableFuture<Boolean> stuckConfirmations = null;
            long abortRequested = 0;
            switch (misbehaviour) {
                case NEVER_ANSWERS_THE_COMMAND -> {
                    // The run waits for the answer.
                }
                case STOPS_READING -> {
                    // A change that arrives shows the run streaming: a confirmation before that
                    // fails at once for want of a COPY, not for want of room.
                    stuck.server.sendXLogData(1, "before the server stops reading");
                    assertNotNull(stuck.nextChange(WAIT));
                    stuck.server.stopReading();
                    stuckConfirmations = confirmUntilRefused(stuck);
                }
                case IGNORES_COPY_DONE -> {
                    stuck.server.sendXLogData(1, "before the abort");
                    assertNotNull(stuck.nextChange(WAIT));
                    abortRequested = System.nanoTime();
                    stuck.context.setCallToAbortStreaming(true);
                    assertTrue(stuck.server.awaitClientCopyDone(WAIT), "the run ended its side of the stream");
                }
                case STOPS_MID_MESSAGE -> stuck.server.sendPartialCopyData(
                        StreamingProtocolTest.xLogData(1, "half of a change".getBytes()), 10);
            }

            assertStreamsAndConfirmsPromptly(healthy, ROUNDS);

            if (abortRequested == 0) {
                abortRequested = System.nanoTime();
                stuck.context.setCallToAbortStreaming(true);
            }
            assertTrue(stuck.awaitEnd(ABORT_BOUND), "the stuck run did not end within " + ABORT_BOUND);
            double ended = (System.nanoTime() - abortRequested) / 1e9;
            assertTrue(stuck.context.isErrorReportedByLPQWrapper());
            if (stuckConfirmations != null) {
                assertFalse(stuckConfirmations.get(WAIT.toMillis(), TimeUnit.MILLISECONDS),
                        "a confirmation the server never read counts as failed");
            }
            // Still healthy after the other run ended, and ends as a stream ends.
            assertStreamsAndConfirmsPromptly(healthy, ROUNDS / 4);
            healthy.server.endCopy();
            assertTrue(healthy.awaitEnd(WAIT));
            System.err.println("stuck run (" + misbehaviour + ") ended " + ended + " s after its abort request");
        }
    }

    /**
     * Confirms positions on the run's connection, on a thread of its own, until a confirmation
     * fails: once the server stops reading, the buffers fill and the last call waits its bounded
     * time for room. Returns once that call is waiting; the future tells whether every call
     * succeeded.
     */
    private static CompletableFuture<Boolean> confirmUntilRefused(Run run) throws InterruptedException {
        AtomicLong lastCall = new AtomicLong(System.nanoTime());
        AtomicInteger calls = new AtomicInteger();
        CompletableFuture<Boolean> result = new CompletableFuture<>();
        Thread thread = new Thread(() -> {
            long end = System.nanoTime() + TimeUnit.SECONDS.toNanos(60);
            boolean all = true;
            while (all && System.nanoTime() < end) {
                all = LTideWire.sendFeedback(run.conn, calls.incrementAndGet(), run.context);
                lastCall.set(System.nanoTime());
            }
            result.complete(all);
        }, "confirmations on the stuck connection");
        thread.setDaemon(true);
        thread.start();
        // Waiting in a call: no call has returned for a while.
        long giveUp = System.nanoTime() + WAIT.toNanos();
        while (System.nanoTime() - lastCall.get() < TimeUnit.MILLISECONDS.toNanos(500)) {
            if (System.nanoTime() > giveUp) fail("the stuck connection kept taking data: " + calls.get() + " calls");
            Thread.sleep(50);
        }
        assertFalse(result.isDone(), "the confirmation waits for room");
        return result;
    }

    /**
     * `rounds` times, the server sends a change, which must reach the receiver, and the change is
     * confirmed, which must succeed and reach the server; each within the fake server's wait,
     * and all of them within ROUNDS_BOUND.
     */
    private static void assertStreamsAndConfirmsPromptly(Run run, int rounds) {
        long start = System.nanoTime();
        for (int sent = 0; sent < rounds; sent++) {
            long lsn = 0x1000 + run.context.getOutputWrittenLSN() + 1;
            run.server.sendXLogData(lsn, "change " + sent);
            Change change = run.nextChange(WAIT);
            assertNotNull(change, "change " + sent + " did not arrive within " + WAIT);
            assertEquals("change " + sent, change.text());
            assertTrue(LTideWire.sendFeedback(run.conn, lsn, run.context), "confirmation " + sent);
            assertNotNull(run.server.receivedCopyData(WAIT), "the confirmation reached the server");
        }
        Duration took = Duration.ofNanos(System.nanoTime() - start);
        assertTrue(took.compareTo(ROUNDS_BOUND) < 0,
                rounds + " changes and their confirmations took " + took + ": held up by the other run?");
    }

    /** A stream context whose every method synchronises on the context. */
    static final class SynchronizedContext extends StreamContext {
        SynchronizedContext(String slot) {
            super(slot, 0);
        }

        @Override public synchronized String getSlotName() { return super.getSlotName(); }
        @Override public synchronized long getLastConsumedLSN() { return super.getLastConsumedLSN(); }
        @Override public synchronized void setLastConsumedLSN(long lsn) { super.setLastConsumedLSN(lsn); }
        @Override public synchronized long getOutputWrittenLSN() { return super.getOutputWrittenLSN(); }
        @Override public synchronized void setOutputWrittenLSN(long lsn) { super.setOutputWrittenLSN(lsn); }
        @Override public synchronized long getLastSyncLsn() { return super.getLastSyncLsn(); }
        @Override public synchronized void setLastSyncLsn(long lsn) { super.setLastSyncLsn(lsn); }
        @Override public synchronized long getLastStatus() { return super.getLastStatus(); }
        @Override public synchronized void setLastStatus(long time) { super.setLastStatus(time); }
        @Override public synchronized boolean isCallToAbortStreaming() { return super.isCallToAbortStreaming(); }
        @Override public synchronized void setCallToAbortStreaming(boolean abort) { super.setCallToAbortStreaming(abort); }
        @Override public synchronized void setErrorReportedByLPQWrapper(boolean reported) {
            super.setErrorReportedByLPQWrapper(reported);
        }
    }

    /**
     * Threads that confirm while holding the context's own lock, as a replication server that
     * guards its context does, against a run that calls the same context: neither waits for the
     * other's lock while holding its own, so all finish.
     */
    @Test
    @Timeout(value = 120, threadMode = Timeout.ThreadMode.SEPARATE_THREAD) // a deadlock fails, not hangs
    void confirmationsUnderTheContextsLockNeverDeadlockWithTheRun() throws Exception {
        SynchronizedContext context = new SynchronizedContext("locked");
        try (Run run = new Run(new FakeReplicationServer(), context).start(true)) {
            AtomicBoolean stop = new AtomicBoolean();
            AtomicInteger confirmed = new AtomicInteger();
            List<Thread> threads = new ArrayList<>();
            for (int t = 0; t < 4; t++) {
                Thread thread = new Thread(() -> {
                    while (!stop.get()) {
                        synchronized (context) {
                            if (LTideWire.sendFeedback(run.conn, context.getOutputWrittenLSN(), context)) {
                                confirmed.incrementAndGet();
                            }
                        }
                    }
                }, "confirming under the context's lock " + t);
                thread.setDaemon(true);
                thread.start();
                threads.add(thread);
            }
            Thread drain = new Thread(() -> {
                while (!stop.get()) run.server.receivedCopyData(Duration.ofMillis(100));
            }, "server reading updates");
            drain.setDaemon(true);
            drain.start();
            long end = System.nanoTime() + TimeUnit.SECONDS.toNanos(4);
            int sent = 0;
            while (System.nanoTime() < end) {
                run.server.sendXLogData(0x100 + sent, "change " + sent);
                Change change = run.nextChange(WAIT);
                assertNotNull(change, "change " + sent + " did not arrive: deadlocked?");
                sent++;
            }
            stop.set(true);
            for (Thread thread : threads) {
                thread.join(WAIT.toMillis());
                assertFalse(thread.isAlive(), thread.getName() + " is stuck");
            }
            drain.join(WAIT.toMillis());
            assertTrue(confirmed.get() > 0, "no confirmation succeeded");
            run.server.endCopy();
            assertTrue(run.awaitEnd(WAIT), "the run did not end");
        }
    }

    /**
     * After a run, each failed confirmation prints the same few short lines: what the failure
     * added to the connection's error message, never the messages of earlier failures.
     */
    @Test
    void failedConfirmationsAfterARunPrintBoundedLines() throws Exception {
        int calls = 1000;
        try (FakeReplicationServer server = new FakeReplicationServer()) {
            CompletableFuture<ChildJvm.Result> child = CompletableFuture.supplyAsync(
                    () -> ChildJvm.run(Confirmer.class, String.valueOf(server.port()), String.valueOf(calls)));
            server.expectQuery(Duration.ofSeconds(60));
            server.startCopyBoth();
            server.endCopy();
            ChildJvm.Result result = child.get(150, TimeUnit.SECONDS);
            assertEquals(0, result.exitCode(), result.stdout() + result.stderr());
            assertEquals("refused " + calls + "\n", result.stdout());
            List<String> lines = result.stderr().lines().toList();
            String failure = "ZORQ: could not send feedback packet: no COPY in progress";
            assertEquals(calls, lines.stream().filter(failure::equals).count(), result.stderr());
            for (String line : lines) assertTrue(line.length() < 120, "a long line: " + line);
            assertTrue(result.stderr().length() < calls * 250, "stderr has " + result.stderr().length() + " chars");
        }
    }

    /** The child JVM: one run against the fake server on the port given, then failed confirmations. */
    public static final class Confirmer {
        public static void main(String[] args) {
            long conn = StreamingProtocolTest.connect(Integer.parseInt(args[0]));
            StreamContext context = new StreamContext("slot", 0);
            LTideWire.logstream(conn, "slot", new ChangeReceiver.Queued(), context);
            int refused = 0;
            for (int i = 0; i < Integer.parseInt(args[1]); i++) {
                if (!LTideWire.sendFeedback(conn, i, context)) refused++;
            }
            LTideWire.PQfinish(conn);
            System.out.print("refused " + refused + "\n");
        }
    }

    /**
     * A confirmation borrows the non-blocking mode of an idle connection only for its own send,
     * so a run that starts while confirmations go on finds the caller's blocking mode and gives
     * it back at its end; a connection the caller made non-blocking stays so.
     */
    @Test
    void confirmationsRacingTheStartOfARunLeaveTheCallersMode() throws Exception {
        for (int round = 0; round < 30; round++) {
            boolean callerNonblocking = round % 10 == 9;
            try (FakeReplicationServer server = new FakeReplicationServer()) {
                StreamContext context = new StreamContext("mode", 0);
                long conn = StreamingProtocolTest.connect(server.port());
                if (callerNonblocking) assertEquals(0, LTideWire.PQsetnonblocking(conn, 1));
                AtomicBoolean started = new AtomicBoolean();
                Thread confirmer = new Thread(() -> {
                    while (!started.get()) LTideWire.sendFeedback(conn, 1, context);
                }, "confirmer");
                confirmer.start();
                Thread run = new Thread(() -> LTideWire.logstream(conn, "mode", new ChangeReceiver.Queued(), context),
                        "logstream mode");
                run.start();
                server.expectQuery();
                started.set(true);
                confirmer.join(WAIT.toMillis());
                server.startCopyBoth();
                server.endCopy();
                run.join(WAIT.toMillis());
                assertFalse(run.isAlive(), "round " + round + ": the run has not ended");
                assertEquals(callerNonblocking ? 1 : 0, LTideWire.PQisnonblocking(conn), "round " + round);
                LTideWire.PQfinish(conn);
            }
        }
    }

    /**
     * The same against the real server: a run whose walsender is frozen (SIGSTOP) holds up
     * nothing else and ends within its bound once aborted; the other stream, on its own slot and
     * walsender, goes on delivering and confirming meanwhile.
     */
    @StartsLinuxPrograms
    @Test
    void aFrozenWalsenderHoldsUpOnlyItsOwnStream() throws Exception {
        List<String> slots = List.of("frozen_slot", "thawed_slot");
        Server.psql("CREATE TABLE IF NOT EXISTS isolation_items (id int)");
        for (String slot : slots) Server.createSlot(slot, "test_decoding");
        Recorder frozenContext = new Recorder("frozen_slot", 0);
        Recorder healthyContext = new Recorder("thawed_slot", 0);
        String walsender = null;
        try (StreamingTest.Stream frozen = StreamingTest.Stream.open(frozenContext);
                StreamingTest.Stream healthy = StreamingTest.Stream.open(healthyContext)) {
            frozen.start();
            healthy.start();
            Server.write("INSERT INTO isolation_items VALUES (1)");
            frozenContext.awaitChanges(3, StreamingTest.DELIVERY);
            healthyContext.awaitChanges(3, StreamingTest.DELIVERY);
            walsender = Server.psql("SELECT active_pid FROM pg_replication_slots WHERE slot_name = 'frozen_slot'");
            signal("STOP", walsender);

            // A confirmation that waited for the frozen run's waits would wait up to a wait
            // slice, half a second, each: 10 s or more for the 20; unhindered they take
            // milliseconds each.
            long confirming = 0;
            for (int round = 0; round < 20; round++) {
                int before = healthyContext.count();
                Server.write("INSERT INTO isolation_items VALUES (" + round + ")");
                healthyContext.awaitChanges(before + 3, StreamingTest.DELIVERY);
                long start = System.nanoTime();
                assertTrue(healthy.confirm(healthyContext.lastChange().lsn()));
                confirming += System.nanoTime() - start;
            }
            assertTrue(confirming < TimeUnit.SECONDS.toNanos(4), "20 confirmations took " + confirming / 1e9 + " s");

            long abortRequested = System.nanoTime();
            frozenContext.setCallToAbortStreaming(true);
            frozen.awaitEnd(ABORT_BOUND);
            System.err.println("frozen run ended " + (System.nanoTime() - abortRequested) / 1e9
                    + " s after its abort request");
            assertTrue(frozenContext.isErrorReportedByLPQWrapper());
            signal("CONT", walsender);
            walsender = null;
            frozen.finish();
            healthy.abortAndAwait(StreamingTest.ONE_WAIT);
        } finally {
            if (walsender != null) signal("CONT", walsender);
            for (String slot : slots) Server.dropSlot(slot);
        }
    }

    private static void signal(String name, String pid) throws IOException, InterruptedException {
        assertTrue(pid.matches("[0-9]+"), "no walsender: " + pid);
        Program.Output kill = Program.run(new ProcessBuilder("kill", "-" + name, pid), Duration.ofSeconds(60));
        assertTrue(kill.finished(), "kill -" + name + " " + pid + " did not finish");
        assertEquals(0, kill.exitCode(), "kill -" + name + " " + pid + ": " + kill.output());
    }
}
