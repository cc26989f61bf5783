package com.velk.replication.tests;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.velk.replication.backend.lpq.BinaryChangeReceiver;
import com.velk.replication.backend.lpq.ChangeReceiver;
import com.velk.replication.backend.lpq.LTideWire;
import com.velk.replication.backend.lpq.StreamContext;
import com.velk.replication.testkit.FakeReplicationServer;
import com.velk.replication.testkit.FakeReplicationServer.Frame;
import com.velk.replication.tests.StreamingTest.Stream;
import java.time.Duration;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.function.LongConsumer;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.ValueSource;

/**
 * Many changes that reach the client together, while the receiver is still busy with an earlier
 * one, are handed over as promptly as changes that come one by one: the status updates keep their
 * interval between them, and an abort request stops the run after at most one more change. With
 * text and with bytes.
 */
class ChangesTogetherTest {
    private static final Duration WAIT = FakeReplicationServer.DEFAULT_WAIT;
    private static final long START = 0x1_0000_00A0L;
    private static final long FIRST = 0x2_0000_0000L;

    /**
     * A receiver that holds its first change until `released` counts down (`holding` tells when it
     * does), then calls `onChange` with the position of every change (the first one's too) and
     * counts it.
     */
    private static final class Held {
        final CountDownLatch holding = new CountDownLatch(1);
        final CountDownLatch released = new CountDownLatch(1);
        final AtomicInteger received = new AtomicInteger();
        final Object receiver;

        Held(String way, LongConsumer onChange) {
            LongConsumer take = lsn -> {
                if (holding.getCount() > 0) {
                    holding.countDown();
                    try {
                        released.await(WAIT.toMillis(), TimeUnit.MILLISECONDS);
                    } catch (InterruptedException e) {
                        Thread.currentThread().interrupt();
                    }
                }
                received.incrementAndGet();
                onChange.accept(lsn);
            };
            receiver = way.equals("bytes")
                    ? (BinaryChangeReceiver) (change, lsn) -> take.accept(lsn)
                    : (ChangeReceiver) (change, lsn) -> take.accept(lsn);
        }
    }

    /**
     * Starts a run on `conn` and opens its stream; sends the first change, waits until the
     * receiver holds it, then sends `more` changes at once, which pile up in the client's socket
     * meanwhile, and lets the receiver go on.
     */
    private static Stream startThenSendTogether(FakeReplicationServer server, long conn, StreamContext context,
            Held held, int more) throws InterruptedException {
        Stream run = new Stream(conn, context, held.receiver);
        run.start();
        server.expectQuery();
        server.startCopyBoth();
        server.sendXLogData(FIRST, "change 0");
        assertTrue(held.holding.await(WAIT.toMillis(), TimeUnit.MILLISECONDS), "the first change never came");
        for (int i = 1; i <= more; i++) server.sendXLogData(FIRST + i, "change " + i);
        Thread.sleep(200);
        held.released.countDown();
        return run;
    }

    /**
     * A receiver that takes 20 ms a change, over 60 changes that arrived together, with a status
     * interval of 100 ms: status updates go out while the changes are handed over, carrying the
     * positions consumed so far, not only once every change is through.
     */
    @ParameterizedTest
    @ValueSource(strings = {"text", "bytes"})
    void statusUpdatesKeepTheirIntervalBetweenChangesThatArrivedTogether(String way) throws Exception {
        int more = 60;
        long last = FIRST + more;
        StreamContext context = new StreamContext("slot", START);
        context.setStatusIntervalMs(100);
        Held held = new Held(way, lsn -> {
            context.setLastConsumedLSN(lsn);
            StreamingTest.sleep(20);
        });
        try (FakeReplicationServer server = new FakeReplicationServer()) {
            long conn = StreamingProtocolTest.connect(server.port());
            try {
                Stream run = startThenSendTogether(server, conn, context, held, more);
                List<Long> positions = new ArrayList<>();
                long end = System.nanoTime() + WAIT.toNanos();
                while (held.received.get() <= more && System.nanoTime() < end) {
                    Frame frame = server.receivedCopyData(Duration.ofMillis(500));
                    if (frame != null) positions.add(frame.statusUpdate().write());
                }
                assertEquals(more + 1, held.received.get(), "changes handed over");
                List<Long> between = positions.stream().filter(p -> p > FIRST && p < last).toList();
                assertTrue(between.size() >= 3, "status updates while the changes were handed over: " + positions);
                for (int i = 1; i < positions.size(); i++) {
                    assertTrue(positions.get(i) >= positions.get(i - 1), "positions went back: " + positions);
                }
                server.endCopy();
                run.awaitEnd(WAIT);
                assertEquals(StreamContext.END_SERVER_ENDED, context.getEndReason(), context.getEndMessage());
            } finally {
                LTideWire.PQfinish(conn);
            }
        }
    }

    /**
     * The receiver asks for the abort in its 10th change of 51 that arrived together: the run
     * hands over at most one more (the pass that reads the request takes a change) and ends as
     * aborted.
     */
    @ParameterizedTest
    @ValueSource(strings = {"text", "bytes"})
    void abortRequestAmongChangesThatArrivedTogetherStopsTheRunAtOnce(String way) throws Exception {
        int more = 50;
        StreamContext context = new StreamContext("slot", START);
        AtomicInteger seen = new AtomicInteger();
        Held held = new Held(way, lsn -> {
            if (seen.incrementAndGet() == 10) context.setCallToAbortStreaming(true);
        });
        try (FakeReplicationServer server = new FakeReplicationServer()) {
            long conn = StreamingProtocolTest.connect(server.port());
            try {
                Stream run = startThenSendTogether(server, conn, context, held, more);
                run.awaitEnd(WAIT);
                int received = held.received.get();
                assertTrue(received == 10 || received == 11, received + " changes handed over");
                assertEquals(StreamContext.END_ABORTED, context.getEndReason(), context.getEndMessage());
            } finally {
                LTideWire.PQfinish(conn);
            }
        }
    }
}
