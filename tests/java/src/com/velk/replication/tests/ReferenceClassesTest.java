package com.velk.replication.tests;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.velk.replication.backend.lpq.ChangeReceiver;
import com.velk.replication.backend.lpq.ChangeReceiver.Change;
import com.velk.replication.backend.lpq.LTideWire;
import com.velk.replication.backend.lpq.StreamContext;
import com.velk.replication.testkit.FakeReplicationServer;
import com.velk.replication.testkit.FakeReplicationServer.Frame;
import com.velk.replication.tests.StreamingTest.Stream;
import java.time.Duration;
import java.util.ArrayList;
import java.util.Iterator;
import java.util.List;
import java.util.concurrent.TimeUnit;
import java.util.function.Consumer;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;
import org.junit.jupiter.params.provider.ValueSource;

/**
 * What the reference classes promise by themselves: the stream context's defaults and the
 * ranges its setters take, and the bounds of the queued receiver, by count and by bytes, with
 * every way of taking changes out giving back their room.
 */
class ReferenceClassesTest {
    private static final Duration WAIT = FakeReplicationServer.DEFAULT_WAIT;

    @Test
    void aNewContextAnswersReplyRequestsAndGivesUpOnASilentServerAfterAMinute() {
        StreamContext context = new StreamContext("slot", 0);
        assertTrue(context.isAnswerReplyRequests());
        assertEquals(60_000, context.getReceiveTimeoutMs());
        assertEquals(StreamContext.DEFAULT_STATUS_INTERVAL_MS, context.getStatusIntervalMs());
    }

    /** Out of range, the interval is refused and the one set before stays. */
    @ParameterizedTest
    @CsvSource({"100, true", "3600000, true", "10000, true", "99, false", "3600001, false", "0, false", "-1, false",
        "9223372036854775807, false", "-9223372036854775808, false"})
    void statusIntervalIsTakenOnlyFromATenthOfASecondToAnHour(long milliseconds, boolean taken) {
        StreamContext context = new StreamContext("slot", 0);
        context.setStatusIntervalMs(500);
        if (taken) {
            context.setStatusIntervalMs(milliseconds);
            assertEquals(milliseconds, context.getStatusIntervalMs());
        } else {
            IllegalArgumentException refused =
                    assertThrows(IllegalArgumentException.class, () -> context.setStatusIntervalMs(milliseconds));
            assertTrue(refused.getMessage().contains(Long.toString(milliseconds)), refused.getMessage());
            assertEquals(500, context.getStatusIntervalMs());
        }
    }

    @ParameterizedTest
    @CsvSource({"0, true", "1, true", "9223372036854775807, true", "-1, false"})
    void receiveTimeoutIsZeroOrMore(long milliseconds, boolean taken) {
        StreamContext context = new StreamContext("slot", 0);
        context.setReceiveTimeoutMs(5000);
        if (taken) {
            context.setReceiveTimeoutMs(milliseconds);
            assertEquals(milliseconds, context.getReceiveTimeoutMs());
        } else {
            assertThrows(IllegalArgumentException.class, () -> context.setReceiveTimeoutMs(milliseconds));
            assertEquals(5000, context.getReceiveTimeoutMs());
        }
    }

    /**
     * A context made with nothing set answers a keepalive that asks for a reply at once, and the
     * run goes on to the next change.
     */
    @Test
    void aNewContextKeepsItsRunGoingThroughAReplyRequest() throws Exception {
        try (FakeReplicationServer server = new FakeReplicationServer()) {
            long conn = StreamingProtocolTest.connect(server.port());
            try {
                StreamContext context = new StreamContext("slot", 0x1_0000_00A0L);
                ChangeReceiver.Queued receiver = new ChangeReceiver.Queued();
                Stream run = new Stream(conn, context, receiver);
                run.start();
                server.expectQuery();
                server.startCopyBoth();
                server.sendKeepalive(0x2_0000_0000L, true);
                Frame reply = server.receivedCopyData(WAIT);
                assertNotNull(reply, "no reply to the keepalive");
                assertEquals(0x1_0000_00A0L, reply.statusUpdate().write());
                server.sendXLogData(0x2_0000_0010L, "after the reply");
                assertEquals(new Change("after the reply", 0x2_0000_0010L),
                        receiver.poll(WAIT.toMillis(), TimeUnit.MILLISECONDS));
                server.endCopy();
                run.awaitEnd(WAIT);
                assertEquals(StreamContext.END_SERVER_ENDED, context.getEndReason(), context.getEndMessage());
            } finally {
                LTideWire.PQfinish(conn);
            }
        }
    }

    // --- The queued receiver's bounds -------------------------------------------------------------

    /** A text of `length` characters. */
    private static String text(int length) {
        return "x".repeat(length);
    }

    /**
     * Hands `change` to the receiver on a thread of its own and returns the thread once it has
     * either queued the change (ended) or waits for room (WAITING), whichever it does.
     */
    private static Thread handOver(ChangeReceiver.Queued queued, String change, long lsn) throws InterruptedException {
        Thread producer = new Thread(() -> queued.dataReceived(change, lsn), "producer");
        producer.setDaemon(true);
        producer.start();
        long end = System.nanoTime() + WAIT.toNanos();
        while (producer.isAlive() && producer.getState() != Thread.State.WAITING) {
            assertTrue(System.nanoTime() < end, "the producer neither queued nor waited");
            Thread.sleep(5);
        }
        return producer;
    }

    /**
     * With `queued` changes of the given lengths already in a queue of these bounds, a change of
     * `next` characters is queued at once or waits, as the bounds say; once the first change is
     * taken, a waiting one follows.
     */
    @ParameterizedTest(name = "capacity {0}, {1} bytes, queued {2}, next {3}: waits {4}")
    @CsvSource({
        "10, 100, '40 40', 20, false",
        "10, 100, '40 40', 21, true",
        "2, 1000, '1 1', 1, true",
        "10, 100, '', 500, false",     // larger than the bound alone: queued into an empty queue
        "10, 100, '1', 500, true",     // ... but not beside another change
        "10, 100, '60', 40, false",
    })
    void aChangeWaitsOnlyWhileTheQueueIsFullByCountOrBytes(int capacity, long maxBytes, String queuedLengths, int next,
            boolean waits) throws InterruptedException {
        ChangeReceiver.Queued queued = new ChangeReceiver.Queued(capacity, maxBytes);
        long bytes = 0;
        int count = 0;
        for (String length : queuedLengths.trim().isEmpty() ? new String[0] : queuedLengths.trim().split(" ")) {
            queued.dataReceived(text(Integer.parseInt(length)), ++count);
            bytes += Integer.parseInt(length);
        }
        assertEquals(bytes, queued.bytes());
        Thread producer = handOver(queued, text(next), 99);
        assertEquals(waits, producer.isAlive(), "the producer waits for room");
        if (waits) {
            assertEquals(count, queued.size(), "the waiting change is not queued");
            assertEquals(1, queued.poll().lsn());
            producer.join(WAIT.toMillis());
            assertFalse(producer.isAlive(), "the change follows once there is room");
        }
        List<Long> order = new ArrayList<>();
        for (Change change = queued.poll(); change != null; change = queued.poll()) order.add(change.lsn());
        assertEquals(99L, order.get(order.size() - 1), "the new change comes last");
        assertEquals(0, queued.bytes(), "an empty queue holds no bytes");
    }

    /** Every way of taking changes from {@code queue()} makes room for a change that waits. */
    @ParameterizedTest
    @ValueSource(strings = {"poll", "take", "clear", "drainTo", "iterator", "removeIf"})
    void everyWayOfTakingChangesGivesBackTheirRoom(String way) throws InterruptedException {
        ChangeReceiver.Queued queued = new ChangeReceiver.Queued(10, 100);
        queued.dataReceived(text(60), 1);
        queued.dataReceived(text(30), 2);
        Thread producer = handOver(queued, text(50), 3);
        assertTrue(producer.isAlive(), "60 + 30 + 50 bytes exceed 100: the producer waits");
        Consumer<ChangeReceiver.Queued> taking = switch (way) {
            case "poll" -> q -> q.queue().poll();
            case "take" -> q -> {
                try {
                    q.queue().take();
                } catch (InterruptedException e) {
                    throw new AssertionError(e);
                }
            };
            case "clear" -> q -> q.queue().clear();
            case "drainTo" -> q -> q.queue().drainTo(new ArrayList<>(), 1);
            case "iterator" -> q -> {
                Iterator<Change> each = q.queue().iterator();
                each.next();
                each.remove();
            };
            default -> q -> q.queue().removeIf(change -> change.lsn() == 1);
        };
        taking.accept(queued);
        producer.join(WAIT.toMillis());
        assertFalse(producer.isAlive(), "the change waiting for room is queued after " + way);
        long expected = way.equals("clear") ? 50 : 30 + 50;
        assertEquals(expected, queued.bytes());
    }

    @ParameterizedTest
    @CsvSource({"0, 1", "1, 0", "-1, 100"})
    void boundsBelowOneAreRefused(int capacity, long maxBytes) {
        assertThrows(IllegalArgumentException.class, () -> new ChangeReceiver.Queued(capacity, maxBytes));
    }
}
