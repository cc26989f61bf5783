package com.velk.replication.tests;

import static com.velk.replication.tests.StreamingTest.DELIVERY;
import static com.velk.replication.tests.StreamingTest.ONE_WAIT;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.velk.replication.backend.lpq.ChangeReceiver;
import com.velk.replication.backend.lpq.LTideWire;
import com.velk.replication.backend.lpq.StreamContext;
import com.velk.replication.testkit.FakeReplicationServer;
import com.velk.replication.testkit.FakeReplicationServer.Frame;
import com.velk.replication.testkit.FakeReplicationServer.StatusUpdate;
import com.velk.replication.testkit.StartsLinuxPrograms;
import com.velk.replication.tests.StreamingTest.Recorder;
import com.velk.replication.tests.StreamingTest.Server;
import com.velk.replication.tests.StreamingTest.Slots;
import com.velk.replication.tests.StreamingTest.Stream;
import java.time.Duration;
import java.util.concurrent.atomic.AtomicInteger;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.extension.RegisterExtension;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.ValueSource;

/**
 * What the status updates may say and when they go: never a position the server has not reported
 * in the run (so a start position beyond the server's log cannot move the slot past changes it
 * holds), on schedule whatever status time the context stored, and, where the context asks for a
 * receive timeout, a request for an answer when the server has been silent, and the end of a run
 * whose server does not answer it.
 */
class StatusUpdateBoundsTest {
    @RegisterExtension
    final Slots slots = new Slots();

    private static final Duration WAIT = FakeReplicationServer.DEFAULT_WAIT;
    private static final long BEYOND_THE_LOG = 0x1_0000_0000L; // 1/0

    /**
     * A start position past the server's log, with confirmations of it from another thread too:
     * the slot keeps its position, and a row written afterwards reaches a run started from the
     * slot's own position.
     */
    @StartsLinuxPrograms
    @Test
    void aPositionTheServerNeverSentIsNeverConfirmed() throws Exception {
        Server.psql("CREATE TABLE IF NOT EXISTS bounds_rows (v text)");
        String slot = slots.create("bounds_beyond", "test_decoding");
        Server.write("INSERT INTO bounds_rows VALUES ('pending')");
        long before = Server.confirmedFlush(slot);
        Recorder beyond = new Recorder(slot, BEYOND_THE_LOG);
        beyond.setStatusIntervalMs(100);
        try (Stream stream = Stream.open(beyond)) {
            stream.start();
            StreamingTest.await(() -> Server.slotActive(slot), DELIVERY, "the slot becomes active");
            // Several of the run's own updates and as many confirmations, each carrying 1/0 if
            // nothing held it back.
            for (int i = 0; i < 15; i++) {
                stream.confirm(BEYOND_THE_LOG);
                StreamingTest.sleep(100);
            }
            stream.abortAndAwait(ONE_WAIT);
        }
        assertEquals(StreamContext.formatLsn(before), StreamContext.formatLsn(Server.confirmedFlush(slot)),
                "the slot's confirmed position");

        Server.write("INSERT INTO bounds_rows VALUES ('afterwards')");
        Recorder resumed = new Recorder(slot, 0);
        try (Stream stream = Stream.open(resumed)) {
            stream.start();
            resumed.awaitChanges(6, DELIVERY);
            stream.abortAndAwait(ONE_WAIT);
        }
        assertTrue(resumed.texts().get(1).contains("'pending'"), resumed.texts().toString());
        assertTrue(resumed.texts().get(4).contains("'afterwards'"), resumed.texts().toString());
    }

    /** A context whose status time stays what it was made with, whatever the run stores. */
    static final class FixedStatus extends Recorder {
        final long status;
        final AtomicInteger reads = new AtomicInteger();

        FixedStatus(String slot, long status) {
            super(slot, 0);
            this.status = status;
        }

        @Override
        public long getLastStatus() {
            reads.incrementAndGet();
            return status;
        }

        @Override
        public void setLastStatus(long time) {
            // kept as it was
        }
    }

    /**
     * A status time far in the past or in the future: the updates still come at the interval of
     * 300 ms, so a walsender that wants one every three seconds never asks for a reply (which this
     * context would not answer, ending the run), and the run does not spin: a spinning run would
     * read the status time every millisecond or so.
     */
    @StartsLinuxPrograms
    @ParameterizedTest
    @ValueSource(longs = {Long.MIN_VALUE, Long.MAX_VALUE, -2})
    void aStoredStatusTimeNeitherStopsTheUpdatesNorMakesThemSpin(long status) throws Exception {
        String slot = slots.create("bounds_status", "test_decoding");
        FixedStatus context = new FixedStatus(slot, status);
        context.setStatusIntervalMs(300);
        context.setAnswerReplyRequests(false);
        long conn = StreamEndsTest.open(true, false, "-c wal_sender_timeout=6s");
        try (Stream stream = new Stream(conn, context, context)) {
            stream.start();
            StreamingTest.sleep(7000);
            assertTrue(stream.running(), "ended: " + StreamContext.endReasonName(context.getEndReason()) + " "
                    + context.getEndMessage());
            stream.abortAndAwait(ONE_WAIT);
        }
        assertEquals(StreamContext.END_ABORTED, context.getEndReason(), context.getEndMessage());
        assertTrue(context.reads.get() < 1000, context.reads.get() + " reads of the status time in 7 s");
    }

    /** A context with a receive timeout of its own choosing. */
    static class Patient extends StreamContext {
        private final long timeoutMs;

        Patient(long start, long timeoutMs) {
            super("slot", start);
            this.timeoutMs = timeoutMs;
        }

        public long getReceiveTimeoutMs() {
            return timeoutMs;
        }
    }

    /**
     * A server that goes silent: at half the receive timeout the run asks it for an answer, and
     * at the timeout, unanswered, ends as a lost connection; nothing else would ever end it.
     */
    @Test
    void aSilentServerEndsTheRunAfterTheReceiveTimeout() throws Exception {
        try (FakeReplicationServer server = new FakeReplicationServer()) {
            long conn = StreamingProtocolTest.connect(server.port());
            try {
                Patient context = new Patient(0x10, 2000);
                Stream run = new Stream(conn, context, new ChangeReceiver.Queued());
                run.start();
                server.expectQuery();
                server.startCopyBoth();
                server.sendKeepalive(0x20, false);
                Frame ping = server.receivedCopyData(WAIT);
                assertNotNull(ping, "no request for an answer");
                StatusUpdate update = ping.statusUpdate();
                assertEquals(1, update.replyRequested(), "the update asks for an answer");
                assertEquals(0x10, update.write());
                run.awaitEnd(WAIT);
                assertEquals("CONNECTION_LOST", StreamContext.endReasonName(context.getEndReason()),
                        context.getEndMessage());
                assertTrue(context.getEndMessage().contains("nothing received from the server"), context.getEndMessage());
            } finally {
                LTideWire.PQfinish(conn);
            }
        }
    }

    /**
     * A server that answers: an idle stream with a receive timeout of 4 s goes on, each request
     * for an answer, made after 2 s of silence, answered well within the 2 s left.
     */
    @StartsLinuxPrograms
    @Test
    void anIdleServerThatAnswersKeepsTheRunGoing() throws Exception {
        String slot = slots.create("bounds_idle", "test_decoding");
        Patient context = new Patient(0, 4000) {
            @Override
            public String getSlotName() {
                return slot;
            }
        };
        try (Stream stream = new Stream(Server.connect(true), context, new ChangeReceiver.Queued())) {
            stream.start(slot);
            StreamingTest.sleep(9000);
            assertTrue(stream.running(), "ended: " + StreamContext.endReasonName(context.getEndReason()) + " "
                    + context.getEndMessage());
            stream.abortAndAwait(ONE_WAIT);
        }
        assertEquals(StreamContext.END_ABORTED, context.getEndReason(), context.getEndMessage());
        assertFalse(context.getEndMessage().isEmpty());
    }
}
