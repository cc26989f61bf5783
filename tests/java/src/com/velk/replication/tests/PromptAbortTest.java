package com.velk.replication.tests;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.velk.replication.backend.lpq.ChangeReceiver;
import com.velk.replication.backend.lpq.ChangeReceiver.Change;
import com.velk.replication.backend.lpq.LTideWire;
import com.velk.replication.backend.lpq.StreamContext;
import com.velk.replication.testkit.ChildJvm;
import com.velk.replication.testkit.FakeReplicationServer;
import com.velk.replication.testkit.PlainLibpq;
import com.velk.replication.testkit.StartsLinuxPrograms;
import com.velk.replication.tests.StreamingTest.Server;
import com.velk.replication.tests.StreamingTest.Stream;
import java.time.Duration;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicBoolean;
import java.util.concurrent.atomic.AtomicLong;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.EnumSource;

/**
 * An abort ends the run promptly whatever the server is doing: streaming a transaction of
 * millions of rows, not reading, never answering the command, ignoring the end of the stream.
 * The run is to return within about a second; the bound asserted here is far looser, for a
 * loaded machine, and still far from the 10 s that a run waiting for the server would take.
 * A stop requested before the run starts holds; an abort request made then is withdrawn.
 */
class PromptAbortTest {
    private static final Duration WAIT = FakeReplicationServer.DEFAULT_WAIT;
    private static final double BOUND_SECONDS = 4;
    private static final String FINAL_LINE = "inside libpq logstream, error flag set!\n";

    /**
     * Mid-way through one transaction of 3,000,000 rows on the real server, in a child JVM so
     * that its standard error can be read: the run reports the abort and nothing else.
     */
    @StartsLinuxPrograms
    @Test
    void abortMidWayThroughAHugeTransaction() {
        String slot = "abort_huge";
        try {
            ChildJvm.Result result = ChildJvm.run(HugeTransaction.class, slot);
            assertEquals(0, result.exitCode(), result.stdout() + result.stderr());
            System.err.println("huge transaction: " + result.stdout().trim());
            String[] words = result.stdout().trim().split(" ");
            assertEquals("reason=ABORTED", words[0], result.stdout() + result.stderr());
            double seconds = Double.parseDouble(words[1].substring("seconds=".length()));
            long changes = Long.parseLong(words[2].substring("changes=".length()));
            assertTrue(seconds < BOUND_SECONDS, "the run returned " + seconds + " s after the abort");
            assertTrue(changes < 3_000_000, "the whole transaction arrived before the abort: " + changes);
            // Keepalives that came while the transaction streamed are traced as always; no failure is told.
            String keepalive = "Keep alive message from server for " + slot + "\n";
            assertEquals("ZORQ: starting log streaming (slot " + slot + ") at lsn 0\nZORQ: initiated streaming\n"
                    + FINAL_LINE, result.stderr().replace(keepalive, ""));
        } finally {
            Server.dropSlot(slot);
            Server.psql("DROP TABLE IF EXISTS " + slot);
        }
    }

    /** The child JVM: streams the huge transaction, aborts after 200,000 changes, prints what happened. */
    public static final class HugeTransaction {
        public static void main(String[] args) throws Exception {
            String slot = args[0];
            Server.psql("CREATE TABLE " + slot + " (id int)");
            Server.createSlot(slot, "test_decoding");
            Server.write("INSERT INTO " + slot + " SELECT generate_series(1, 3000000)");
            StreamContext context = new StreamContext(slot, 0);
            AtomicLong changes = new AtomicLong();
            ChangeReceiver counting = (text, lsn) -> changes.incrementAndGet();
            long conn = Server.connect(true);
            Thread run = new Thread(() -> LTideWire.logstream(conn, slot, counting, context), "logstream");
            run.setDaemon(true);
            run.start();
            long giveUp = System.nanoTime() + TimeUnit.SECONDS.toNanos(100);
            while (changes.get() < 200_000 && run.isAlive() && System.nanoTime() < giveUp) Thread.sleep(10);
            long asked = System.nanoTime();
            context.setCallToAbortStreaming(true);
            run.join(30_000);
            double seconds = (System.nanoTime() - asked) / 1e9;
            System.out.println("reason=" + (run.isAlive() ? "STILL_RUNNING" : StreamContext.endReasonName(context.getEndReason()))
                    + " seconds=" + seconds + " changes=" + changes.get());
            if (!run.isAlive()) LTideWire.PQfinish(conn); // after an abort mid-stream: fit for closing only
        }
    }

    enum Misbehaviour { NEVER_ANSWERS_THE_COMMAND, STOPS_READING, IGNORES_COPY_DONE, KEEPS_SENDING }

    @ParameterizedTest
    @EnumSource(Misbehaviour.class)
    void abortIsPromptAgainstAServerThat(Misbehaviour misbehaviour) throws Exception {
        // A small receive buffer, so that the client's sends fill it soon once it stops reading.
        try (FakeReplicationServer server = new FakeReplicationServer(4096)) {
            long conn = StreamingProtocolTest.connect(server.port());
            // Small on this side too, or the confirmations fill a buffer that the system lets grow
            // to megabytes: too slowly to tell a wait for room where a call is slow (under wine).
            assertTrue(PlainLibpq.limitSendBuffer(conn, 4096));
            StreamContext context = new StreamContext("slot", 0);
            ChangeReceiver.Queued receiver = new ChangeReceiver.Queued();
            Stream run = new Stream(conn, context, receiver);
            CompletableFuture<Boolean> confirmations = null;
            AtomicBoolean sending = new AtomicBoolean(true);
            Thread sender = null;
            try {
                run.start();
                server.expectQuery();
                if (misbehaviour != Misbehaviour.NEVER_ANSWERS_THE_COMMAND) {
                    server.startCopyBoth();
                    server.sendXLogData(1, "streaming");
                    assertEquals(new Change("streaming", 1), receiver.poll(WAIT.toMillis(), TimeUnit.MILLISECONDS));
                }
                if (misbehaviour == Misbehaviour.STOPS_READING) {
                    server.stopReading();
                    confirmations = confirmUntilBlocked(conn, context);
                }
                long asked = System.nanoTime();
                context.setCallToAbortStreaming(true);
                if (misbehaviour == Misbehaviour.KEEPS_SENDING) {
                    assertTrue(server.awaitClientCopyDone(WAIT), "the run ended its side of the stream");
                    sender = new Thread(() -> {
                        for (int i = 0; sending.get() && i < 20_000; i++) {
                            server.sendXLogData(0x100 + i, "still sending " + i);
                            StreamingTest.sleep(1);
                        }
                    }, "server still sending");
                    sender.setDaemon(true);
                    sender.start();
                }
                run.awaitEnd(WAIT);
                double seconds = (System.nanoTime() - asked) / 1e9;
                System.err.println("abort against a server that " + misbehaviour + ": " + seconds + " s");
                assertTrue(seconds < BOUND_SECONDS, "the run returned " + seconds + " s after the abort");
                assertEquals(StreamContext.END_ABORTED, context.getEndReason(), context.getEndMessage());
                assertTrue(context.isErrorReportedByLPQWrapper());
                if (confirmations != null) {
                    assertFalse(confirmations.get(WAIT.toMillis(), TimeUnit.MILLISECONDS),
                            "a confirmation the server never read counts as failed");
                }
            } finally {
                sending.set(false);
                if (sender != null) sender.join(WAIT.toMillis());
                server.resumeReading();
                if (confirmations != null) confirmations.get(WAIT.toMillis(), TimeUnit.MILLISECONDS);
                if (!run.running()) LTideWire.PQfinish(conn);
            }
        }
    }

    /**
     * Confirms on a thread of its own until a call waits for room; returns then. The future tells
     * whether every call succeeded.
     */
    private static CompletableFuture<Boolean> confirmUntilBlocked(long conn, StreamContext context)
            throws InterruptedException {
        AtomicLong lastCall = new AtomicLong(System.nanoTime());
        CompletableFuture<Boolean> result = new CompletableFuture<>();
        Thread thread = new Thread(() -> {
            long end = System.nanoTime() + TimeUnit.SECONDS.toNanos(60);
            boolean all = true;
            for (long lsn = 2; all && System.nanoTime() < end; lsn++) {
                all = LTideWire.sendFeedback(conn, lsn, context);
                lastCall.set(System.nanoTime());
            }
            result.complete(all);
        }, "confirmations until the buffers are full");
        thread.setDaemon(true);
        thread.start();
        long giveUp = System.nanoTime() + WAIT.toNanos();
        while (System.nanoTime() - lastCall.get() < TimeUnit.MILLISECONDS.toNanos(500)) {
            assertTrue(System.nanoTime() < giveUp, "the connection kept taking confirmations");
            Thread.sleep(50);
        }
        assertFalse(result.isDone(), "a confirmation waits for room");
        return result;
    }

    /**
     * Starts a run of `context` against the fake server, which opens the stream and sends `text`
     * at `lsn`; returns the run once its receiver has the change.
     */
    private static Stream streamOneChange(FakeReplicationServer server, long conn, StreamContext context, long lsn,
            String text) throws InterruptedException {
        ChangeReceiver.Queued receiver = new ChangeReceiver.Queued();
        Stream run = new Stream(conn, context, receiver);
        run.start();
        server.expectQuery();
        server.startCopyBoth();
        server.sendXLogData(lsn, text);
        assertEquals(new Change(text, lsn), receiver.poll(WAIT.toMillis(), TimeUnit.MILLISECONDS));
        return run;
    }

    /**
     * An abort request made before the run is withdrawn at its start; a stop request holds, until
     * it is cleared.
     */
    @Test
    void stopRequestedBeforeTheRunHoldsAndAnAbortRequestDoesNot() throws Exception {
        StreamContext context = new StreamContext("slot", 0);
        context.setCallToAbortStreaming(true);
        try (FakeReplicationServer server = new FakeReplicationServer()) {
            long conn = StreamingProtocolTest.connect(server.port());
            try {
                Stream run = streamOneChange(server, conn, context, 0x10, "streaming");
                StreamingTest.sleep(1000);
                assertTrue(run.running(), "the abort request made before the run ended it");
                server.endCopy();
                run.awaitEnd(WAIT);
                assertEquals(StreamContext.END_SERVER_ENDED, context.getEndReason(), context.getEndMessage());
            } finally {
                LTideWire.PQfinish(conn);
            }
        }

        context.requestStop();
        assertTrue(context.isStopRequested() && context.isCallToAbortStreaming());
        for (int round = 0; round < 2; round++) {
            try (FakeReplicationServer server = new FakeReplicationServer()) {
                long conn = StreamingProtocolTest.connect(server.port());
                try {
                    Stream run = new Stream(conn, context, new ChangeReceiver.Queued());
                    long started = System.nanoTime();
                    run.start();
                    run.awaitEnd(WAIT);
                    double seconds = (System.nanoTime() - started) / 1e9;
                    assertTrue(seconds < BOUND_SECONDS, "the stopped run took " + seconds + " s");
                    assertEquals(StreamContext.END_ABORTED, context.getEndReason(), context.getEndMessage());
                    assertTrue(context.isStopRequested(), "the stop request stays for the next run");
                } finally {
                    LTideWire.PQfinish(conn);
                }
            }
        }

        context.clearStopRequest();
        try (FakeReplicationServer server = new FakeReplicationServer()) {
            long conn = StreamingProtocolTest.connect(server.port());
            try {
                Stream run = streamOneChange(server, conn, context, 0x20, "after the stop was cleared");
                server.endCopy();
                run.awaitEnd(WAIT);
                assertEquals(StreamContext.END_SERVER_ENDED, context.getEndReason(), context.getEndMessage());
            } finally {
                LTideWire.PQfinish(conn);
            }
        }
    }
}
