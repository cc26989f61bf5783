package com.velk.replication.tests;

import static com.velk.replication.tests.StreamingTest.DELIVERY;
import static com.velk.replication.tests.StreamingTest.ONE_WAIT;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.velk.replication.backend.lpq.ChangeReceiver;
import com.velk.replication.backend.lpq.ChangeReceiver.Change;
import com.velk.replication.backend.lpq.LTideWire;
import com.velk.replication.backend.lpq.StreamContext;
import com.velk.replication.testkit.FakeReplicationServer;
import com.velk.replication.testkit.FakeReplicationServer.Frame;
import com.velk.replication.testkit.FakeReplicationServer.StatusUpdate;
import com.velk.replication.testkit.StartsLinuxPrograms;
import com.velk.replication.tests.StreamingTest.Recorder;
import com.velk.replication.tests.StreamingTest.Server;
import com.velk.replication.tests.StreamingTest.Stream;
import java.time.Duration;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.TimeUnit;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;
import org.junit.jupiter.params.provider.ValueSource;

/**
 * A context that answers the server's requests for a reply keeps its run going, and one that
 * sets its own status interval gets status updates at that pace.
 */
class ReplyAndIntervalTest {
    private static final Duration WAIT = FakeReplicationServer.DEFAULT_WAIT;
    private static final long START = 0x1_0000_00A0L;

    /**
     * The walsender of this connection asks for a reply after a second without one (half its
     * timeout of 2 s) and gives up on the client after 2 s: answered every time, the run streams
     * for 20 s, and a change committed meanwhile arrives.
     */
    @StartsLinuxPrograms
    @Test
    void answeredReplyRequestsKeepAQuietRunGoing() throws Exception {
        Server.psql("CREATE TABLE reply_items (id int)");
        String slot = "reply_answered";
        Server.createSlot(slot, "test_decoding");
        try {
            Recorder context = new Recorder(slot, 0);
            context.setAnswerReplyRequests(true);
            long conn = StreamEndsTest.open(true, false, "-c wal_sender_timeout=2s");
            try (Stream stream = new Stream(conn, context, context)) {
                stream.start();
                long end = System.nanoTime() + TimeUnit.SECONDS.toNanos(20);
                boolean written = false;
                while (System.nanoTime() < end) {
                    assertTrue(stream.running(), "the run ended: " + StreamContext.endReasonName(context.getEndReason())
                            + " " + context.getEndMessage());
                    if (!written && System.nanoTime() > end - TimeUnit.SECONDS.toNanos(10)) {
                        Server.write("INSERT INTO reply_items VALUES (1)");
                        written = true;
                    }
                    StreamingTest.sleep(200);
                }
                context.awaitChanges(3, DELIVERY);
                assertTrue(stream.running());
                assertTrue(Server.slotActive(slot));
                stream.abortAndAwait(ONE_WAIT);
                assertEquals(StreamContext.END_ABORTED, context.getEndReason(), context.getEndMessage());
            }
        } finally {
            Server.dropSlot(slot);
        }
    }

    /** A keepalive that asks for a reply gets a status update at once, and the stream goes on. */
    @Test
    void replyRequestIsAnsweredAtOnce() throws Exception {
        try (FakeReplicationServer server = new FakeReplicationServer()) {
            long conn = StreamingProtocolTest.connect(server.port());
            try {
                StreamContext context = new StreamContext("slot", START);
                context.setAnswerReplyRequests(true);
                ChangeReceiver.Queued receiver = new ChangeReceiver.Queued();
                Stream run = new Stream(conn, context, receiver);
                run.start();
                server.expectQuery();
                server.startCopyBoth();
                long asked = System.nanoTime();
                server.sendKeepalive(0x2_0000_0000L, true);
                Frame reply = server.receivedCopyData(WAIT);
                assertNotNull(reply, "no reply to the keepalive");
                // At once: well before the run's own update, 10 s after the start.
                assertTrue(reply.arrivalNanos() - asked < TimeUnit.SECONDS.toNanos(5),
                        (reply.arrivalNanos() - asked) / 1e9 + " s after the request");
                StatusUpdate update = reply.statusUpdate();
                assertEquals(START, update.write());
                assertEquals(START, update.flush());
                assertEquals(0, update.replyRequested());
                server.sendXLogData(0x2_0000_0010L, "after the reply");
                assertEquals(new Change("after the reply", 0x2_0000_0010L), receiver.poll(WAIT.toMillis(), TimeUnit.MILLISECONDS));
                server.sendKeepalive(0x2_0000_0020L, true);
                assertNotNull(server.receivedCopyData(WAIT), "no reply to the second keepalive");
                server.endCopy();
                run.awaitEnd(WAIT);
                assertEquals(StreamContext.END_SERVER_ENDED, context.getEndReason(), context.getEndMessage());
            } finally {
                LTideWire.PQfinish(conn);
            }
        }
    }

    /** Starts a run whose context asks for `interval`; returns once the fake server has opened the stream. */
    private static Stream streamWithInterval(FakeReplicationServer server, long conn, long interval) {
        StreamContext context = new StreamContext("slot", START);
        context.setStatusIntervalMs(interval);
        return streamWith(server, conn, context);
    }

    /** Starts a run with `context`; returns once the fake server has opened the stream. */
    private static Stream streamWith(FakeReplicationServer server, long conn, StreamContext context) {
        Stream run = new Stream(conn, context, new ChangeReceiver.Queued());
        run.start();
        server.expectQuery();
        server.startCopyBoth();
        // The server's log is past the start position, which the updates may then confirm.
        server.sendKeepalive(0x2_0000_0000L, false);
        return run;
    }

    /**
     * The run's own status updates come at the context's interval: at least `least` within the
     * window, never two closer than `closest` ms (loose bounds, for a loaded machine).
     */
    @ParameterizedTest
    @CsvSource({"500, 5000, 5, 300", "100, 2000, 5, 50"})
    void statusUpdatesFollowTheContextsInterval(long interval, long window, int least, long closest) {
        try (FakeReplicationServer server = new FakeReplicationServer()) {
            long conn = StreamingProtocolTest.connect(server.port());
            try {
                Stream run = streamWithInterval(server, conn, interval);
                long end = System.nanoTime() + TimeUnit.MILLISECONDS.toNanos(window);
                List<Long> arrivals = new ArrayList<>();
                while (true) {
                    long left = end - System.nanoTime();
                    if (left <= 0) break;
                    Frame frame = server.receivedCopyData(Duration.ofNanos(left));
                    if (frame == null) break;
                    assertEquals(START, frame.statusUpdate().write());
                    arrivals.add(frame.arrivalNanos());
                }
                assertTrue(arrivals.size() >= least, arrivals.size() + " status updates in " + window + " ms");
                for (int i = 1; i < arrivals.size(); i++) {
                    long gap = (arrivals.get(i) - arrivals.get(i - 1)) / 1_000_000;
                    assertTrue(gap >= closest, "two status updates " + gap + " ms apart");
                }
                System.err.println(arrivals.size() + " status updates in " + window + " ms at an interval of " + interval);
                server.endCopy();
                run.awaitEnd(WAIT);
            } catch (InterruptedException e) {
                throw new AssertionError(e);
            } finally {
                LTideWire.PQfinish(conn);
            }
        }
    }

    /**
     * An interval outside 100 ms to one hour, which the reference context's setter refuses but a
     * context of one's own may give, gives the default of 10 s: no update for the first 3 s.
     */
    @ParameterizedTest
    @ValueSource(longs = {99, 3_600_001})
    void intervalOutOfRangeGivesTheDefault(long interval) throws Exception {
        try (FakeReplicationServer server = new FakeReplicationServer()) {
            long conn = StreamingProtocolTest.connect(server.port());
            try {
                Stream run = streamWith(server, conn, new StreamContext("slot", START) {
                    @Override
                    public long getStatusIntervalMs() {
                        return interval;
                    }
                });
                assertNull(server.receivedCopyData(Duration.ofSeconds(3)), "a status update within 3 s");
                server.endCopy();
                run.awaitEnd(WAIT);
            } finally {
                LTideWire.PQfinish(conn);
            }
        }
    }

    /**
     * A status time within a status interval of Long.MAX_VALUE puts the next update beyond the
     * end of the clock, not before its start: an idle run waits in its ordinary slices (a few
     * looks at the abort request a second), rather than a millisecond at a time.
     */
    @Test
    void statusTimeNearTheEndOfTheClockDoesNotMakeTheRunSpin() throws Exception {
        java.util.concurrent.atomic.AtomicInteger abortChecks = new java.util.concurrent.atomic.AtomicInteger();
        StreamContext context = new StreamContext("slot", START) {
            @Override
            public boolean isCallToAbortStreaming() {
                abortChecks.incrementAndGet();
                return super.isCallToAbortStreaming();
            }
        };
        context.setLastStatus(Long.MAX_VALUE - 5_000_000L);
        try (FakeReplicationServer server = new FakeReplicationServer()) {
            long conn = StreamingProtocolTest.connect(server.port());
            try {
                Stream run = new Stream(conn, context, new ChangeReceiver.Queued());
                run.start();
                server.expectQuery();
                server.startCopyBoth();
                Thread.sleep(500);
                int before = abortChecks.get();
                Thread.sleep(2000);
                int checks = abortChecks.get() - before;
                assertTrue(checks <= 40, checks + " abort checks in 2 s of an idle stream");
                server.endCopy();
                run.awaitEnd(WAIT);
            } finally {
                LTideWire.PQfinish(conn);
            }
        }
    }
}
