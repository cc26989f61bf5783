package com.velk.replication.tests;

import static com.velk.replication.tests.StreamingTest.DELIVERY;
import static com.velk.replication.tests.StreamingTest.ONE_WAIT;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.velk.replication.backend.lpq.ChangeReceiver.Change;
import com.velk.replication.backend.lpq.StreamContext;
import com.velk.replication.testkit.StartsLinuxPrograms;
import com.velk.replication.tests.StreamingTest.Recorder;
import com.velk.replication.tests.StreamingTest.Server;
import com.velk.replication.tests.StreamingTest.Slots;
import com.velk.replication.tests.StreamingTest.Stream;
import java.util.List;
import java.util.function.ToLongFunction;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.extension.RegisterExtension;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;

/**
 * The context's end position, as a program that replays a slot up to a known point needs it: a
 * change at the end position is the last one delivered, a change past it is never delivered, and
 * a slot with nothing to send still ends once the server's log has passed it (its keepalives say
 * so). Each ends with END_POSITION_REACHED, and the connection takes the next command.
 */
@StartsLinuxPrograms
class EndPositionTest {
    @RegisterExtension
    final Slots slots = new Slots();

    /**
     * The backlog: a transaction of two rows, one rolled back (log the slot does not decode, which
     * leaves a gap between the two positions around it), then a transaction of one row. In the
     * server's decoding: 0 BEGIN, 1 and 2 INSERT, 3 COMMIT, 4 BEGIN, 5 INSERT, 6 COMMIT.
     */
    static final String BACKLOG = "BEGIN; INSERT INTO end_rows VALUES (1), (2); COMMIT;"
            + " BEGIN; INSERT INTO end_rows SELECT generate_series(1, 100); ROLLBACK;"
            + " BEGIN; INSERT INTO end_rows VALUES (3); COMMIT;";

    /** Where the end position lies, from the server's decoding, and how many changes precede it. */
    record Case(String name, ToLongFunction<List<Change>> endPosition, int delivered) {
        @Override
        public String toString() {
            return name;
        }
    }

    static List<Arguments> cases() {
        return List.of(
                Arguments.of(new Case("behind the stream", changes -> changes.get(0).lsn() - 1, 0)),
                // The BEGIN shares the first insert's position: the second one's is its own.
                Arguments.of(new Case("exactly at an insert", changes -> changes.get(2).lsn(), 3)),
                Arguments.of(new Case("exactly at a commit", changes -> changes.get(3).lsn(), 4)),
                Arguments.of(new Case("between two transactions", changes -> changes.get(3).lsn() + 1, 4)));
    }

    @ParameterizedTest
    @MethodSource("cases")
    void theRunEndsAtTheEndPosition(Case end) throws Exception {
        Server.psql("CREATE TABLE IF NOT EXISTS end_rows (id int)");
        String slot = slots.create("end_position", "test_decoding");
        String peek = slots.create("end_position_peek", "test_decoding");
        Server.write(BACKLOG);
        List<Change> expected = Server.peek(peek);
        assertEquals(7, expected.size(), expected.toString());
        assertTrue(Long.compareUnsigned(expected.get(3).lsn() + 1, expected.get(4).lsn()) < 0,
                "the rolled-back transaction leaves a gap: " + expected);

        Recorder context = new Recorder(slot, 0);
        context.setEndLsn(end.endPosition().applyAsLong(expected));
        try (Stream stream = Stream.open(context)) {
            stream.start();
            stream.awaitEnd(DELIVERY);
            assertEquals("POSITION_REACHED", StreamContext.endReasonName(context.getEndReason()),
                    context.getEndMessage());
            assertEquals(expected.subList(0, end.delivered()).stream().map(Change::text).toList(), context.texts());
            Server.assertIdentifySystem(stream.conn);
        }
    }

    /**
     * A slot with nothing to send, while the server's log grows with what the slot does not
     * decode (rolled-back transactions): the server's keepalives report its log end, and the run
     * ends once that reaches the end position.
     */
    @Test
    void aQuietSlotEndsOnceTheServersLogPassesTheEndPosition() throws Exception {
        Server.psql("CREATE TABLE IF NOT EXISTS end_rows (id int)");
        String slot = slots.create("end_position_quiet", "test_decoding");
        long now = StreamContext.parseLsn(Server.psql("SELECT pg_current_wal_lsn()"));
        Recorder context = new Recorder(slot, 0);
        context.setEndLsn(now + 256 * 1024);
        context.setStatusIntervalMs(500);
        try (Stream stream = Stream.open(context)) {
            stream.start();
            long until = System.nanoTime() + DELIVERY.toNanos();
            while (stream.running() && System.nanoTime() < until) {
                Server.write("BEGIN; INSERT INTO end_rows SELECT generate_series(1, 2000); ROLLBACK;");
                StreamingTest.sleep(100);
            }
            stream.awaitEnd(ONE_WAIT);
            assertEquals("POSITION_REACHED", StreamContext.endReasonName(context.getEndReason()),
                    context.getEndMessage());
            assertEquals(List.of(), context.texts());
            Server.assertIdentifySystem(stream.conn);
        }
    }
}
