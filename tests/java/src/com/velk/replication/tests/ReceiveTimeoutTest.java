package com.velk.replication.tests;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.velk.replication.backend.lpq.ChangeReceiver;
import com.velk.replication.backend.lpq.LTideWire;
import com.velk.replication.backend.lpq.StreamContext;
import com.velk.replication.testkit.FakeReplicationServer;
import com.velk.replication.tests.StreamingTest.Stream;
import java.time.Duration;
import java.util.concurrent.TimeUnit;
import org.junit.jupiter.api.Test;

/**
 * The context's receive timeout: a server that sends nothing at all for that long (a peer gone
 * without a word, its connection still open) ends the run as a lost connection; one that sends
 * keepalives keeps the run going however long it has nothing else to say.
 */
class ReceiveTimeoutTest {
    /** Far beyond the timeouts below, for a loaded machine. */
    private static final Duration WAIT = FakeReplicationServer.DEFAULT_WAIT;

    private static Stream start(FakeReplicationServer server, long conn, StreamContext context) {
        Stream run = new Stream(conn, context, new ChangeReceiver.Queued());
        run.start();
        server.expectQuery();
        server.startCopyBoth();
        return run;
    }

    @Test
    void aSilentServerEndsTheRunAsALostConnection() throws Exception {
        try (FakeReplicationServer server = new FakeReplicationServer()) {
            long conn = StreamingProtocolTest.connect(server.port());
            try {
                StreamContext context = new StreamContext("slot", 0);
                context.setReceiveTimeoutMs(1000);
                long started = System.nanoTime();
                Stream run = start(server, conn, context);
                run.awaitEnd(WAIT);
                long ranMillis = TimeUnit.NANOSECONDS.toMillis(System.nanoTime() - started);
                assertEquals(StreamContext.END_CONNECTION_LOST, context.getEndReason(), context.getEndMessage());
                assertTrue(ranMillis >= 1000, "the run ended after " + ranMillis + " ms, before its timeout");
            } finally {
                LTideWire.PQfinish(conn);
            }
        }
    }

    @Test
    void keepalivesKeepAQuietRunGoing() throws Exception {
        try (FakeReplicationServer server = new FakeReplicationServer()) {
            long conn = StreamingProtocolTest.connect(server.port());
            try {
                StreamContext context = new StreamContext("slot", 0);
                context.setReceiveTimeoutMs(3000);
                Stream run = start(server, conn, context);
                // Twice the timeout and more, hearing only a keepalive every 200 ms.
                long end = System.nanoTime() + TimeUnit.SECONDS.toNanos(7);
                for (long walEnd = 0x100; System.nanoTime() < end; walEnd += 0x10) {
                    server.sendKeepalive(walEnd, false);
                    Thread.sleep(200);
                    assertTrue(run.running(), "the run ended: " + StreamContext.endReasonName(context.getEndReason())
                            + " " + context.getEndMessage());
                }
                run.abortAndAwait(WAIT);
                assertEquals(StreamContext.END_ABORTED, context.getEndReason(), context.getEndMessage());
            } finally {
                LTideWire.PQfinish(conn);
            }
        }
    }
}
