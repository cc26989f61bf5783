package com.velk.replication.tests;

import static com.velk.replication.tests.StreamingTest.DELIVERY;
import static com.velk.replication.tests.StreamingTest.ONE_WAIT;
import static com.velk.replication.tests.StreamingTest.await;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assertions.fail;
import static org.junit.jupiter.api.Assumptions.assumeFalse;
import static org.junit.jupiter.api.Assumptions.assumeTrue;

import com.velk.replication.backend.lpq.ChangeReceiver.Change;
import com.velk.replication.backend.lpq.LTideWire;
import com.velk.replication.testkit.StartsLinuxPrograms;
import com.velk.replication.testkit.TestDatabase.Transport;
import com.velk.replication.tests.StreamingTest.Recorder;
import com.velk.replication.tests.StreamingTest.Server;
import com.velk.replication.tests.StreamingTest.Slots;
import com.velk.replication.tests.StreamingTest.Stream;
import java.nio.charset.StandardCharsets;
import java.time.Duration;
import java.util.ArrayList;
import java.util.List;
import org.junit.jupiter.api.extension.RegisterExtension;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.EnumSource;

/**
 * The shapes of a stream that the run's reading meets differently, against the real server and
 * over every transport: a change that comes alone after a quiet spell, rows far larger than a TLS
 * record and than libpq's buffer, and several streams in one JVM whose reads are shared under the
 * one monitor. Over TLS libpq decrypts one record at a time; what it has decrypted, or what the
 * TLS layer holds of a record, no wait on the socket can see.
 */
class StreamShapesTest {
    static final int PGRES_COMMAND_OK = 1;

    @RegisterExtension
    final Slots slots = new Slots();

    String slot(String name, String plugin) {
        return slots.create(name, plugin);
    }

    static void assumeAvailable(Transport transport) {
        assumeTrue(transport.unavailable() == null, transport.unavailable());
    }

    /** A table whose text column is stored out of line and uncompressed, as it is written. */
    static void table(String name) {
        Server.psql("DROP TABLE IF EXISTS " + name + "; CREATE TABLE " + name + " (id int PRIMARY KEY, body text);"
                + " ALTER TABLE " + name + " ALTER body SET STORAGE EXTERNAL");
    }

    // --- A change after a quiet spell -------------------------------------------------------------

    /**
     * The sizes of the single-row transactions written one at a time after a quiet spell: below,
     * around and above a TLS record (16 KB), the server's 8 KB sends, libpq's first 16 KB buffer and
     * the 256 KB after which the run treats a stream as flowing (the COMMIT after the 300 KB row
     * comes to a run that waits a few milliseconds for more to gather).
     */
    static final int[] TRICKLE_SIZES = {
        30, 900, 4_000, 7_900, 8_300, 12_000, 15_900, 16_500, 24_000, 31_000, 33_000, 47_000, 65_000, 100_000,
        140_000, 300_000, 5, 16_300, 8_150, 60,
    };

    /**
     * Bound on the median time from the sending of a transaction to the delivery of its last
     * change. A change held back until something else wakes the run (the next change, or the end
     * of a wait slice of 500 ms) takes most of a slice, so held-back changes put the median near
     * half a second; changes that are read as they arrive take about a millisecond here. The
     * median, unlike any one transaction, stays far below the bound through the pauses of a loaded
     * machine (a garbage collection, a CI host with two legs on two processors).
     */
    static final Duration PROMPT = Duration.ofMillis(200);

    /**
     * First a backlog of about 1 MB, so that the run counts the stream as flowing and waits for
     * more to gather; then, after a quiet spell, one transaction at a time, each written only
     * once the one before it has been delivered whole: nothing comes after it that could wake the
     * run, so each of its changes must be found when its bytes arrive, whatever libpq or its TLS
     * layer holds of them. Every change arrives exactly, and half the transactions at least
     * within {@link #PROMPT}.
     */
    @StartsLinuxPrograms
    @ParameterizedTest
    @EnumSource(Transport.class)
    void aChangeAfterAQuietSpellArrivesWithoutWaitingForTheNext(Transport transport) throws Exception {
        assumeAvailable(transport);
        // Emulated, a JVM's pauses are too long for a bound of a fraction of a second.
        assumeFalse("linux-aarch64".equals(System.getProperty("tidewire.platform")),
                "no bound of a fraction of a second under qemu-user");
        String name = "shapes_quiet_" + transport.name().toLowerCase();
        table(name);
        slot(name, "test_decoding");
        slot(name + "_peek", "test_decoding");
        Arrivals context = new Arrivals(name);
        long writer = Sql.connect(false, Transport.TCP);
        try (Stream stream = new Stream(Sql.connect(true, transport), context, context)) {
            exec(writer, "SET synchronous_commit = on");
            stream.start();
            await(() -> Server.slotActive(name), DELIVERY, "the slot becomes active");
            exec(writer, "INSERT INTO " + name + " SELECT -g, repeat(md5(g::text), 6) FROM generate_series(1, 5000) g");
            context.awaitChanges(5002, DELIVERY);
            List<Long> took = new ArrayList<>();
            for (int i = 0; i < TRICKLE_SIZES.length; i++) {
                StreamingTest.sleep(40); // the quiet spell: the run has found the socket empty
                int expected = context.count() + 3;
                long sent = System.nanoTime();
                exec(writer, "INSERT INTO " + name + " VALUES (" + i + ", repeat('x', " + TRICKLE_SIZES[i] + "))");
                context.awaitChanges(expected, DELIVERY);
                took.add((context.lastArrival() - sent) / 1_000_000);
            }
            List<Long> sorted = took.stream().sorted().toList();
            assertTrue(sorted.get(sorted.size() / 2) <= PROMPT.toMillis(),
                    "the median delivery took longer than " + PROMPT + " after the commit (ms, in order): " + took);
            stream.abortAndAwait(ONE_WAIT);
            List<Change> expected = Server.peek(name + "_peek");
            assertEquals(5002 + 3 * TRICKLE_SIZES.length, expected.size());
            assertSameTexts(expected, context.texts(), "the changes");
            context.assertPositionsFollow(expected, text -> false);
        } finally {
            LTideWire.PQfinish(writer);
        }
    }

    /** A recorder that also notes when the last change arrived. */
    static final class Arrivals extends Recorder {
        private volatile long lastArrival;

        Arrivals(String slot) {
            super(slot, 0);
        }

        @Override
        public void dataReceived(String change, long lsn) {
            lastArrival = System.nanoTime();
            super.dataReceived(change, lsn);
        }

        long lastArrival() {
            return lastArrival;
        }
    }

    /**
     * The texts are those of the server's changes, in order; a difference is told by the first
     * change that differs and its length, not by printing thousands of changes or a megabyte.
     */
    static void assertSameTexts(List<Change> expected, List<String> texts, String what) {
        for (int i = 0; i < Math.min(expected.size(), texts.size()); i++) {
            String want = expected.get(i).text();
            String got = texts.get(i);
            if (!want.equals(got)) {
                String shown = got.length() > 200 ? got.substring(0, 200) + "..." : got;
                fail(what + ": change " + i + " of " + expected.size() + " differs (length " + got.length() + ", not "
                        + want.length() + "): " + shown);
            }
        }
        assertEquals(expected.size(), texts.size(), what + ": how many");
    }

    static void exec(long conn, String sql) {
        LTideWire.PQclear(Sql.exec(conn, sql, PGRES_COMMAND_OK));
    }

    // --- Large rows -------------------------------------------------------------------------------

    /**
     * Rows of 64 KB to 1 MB of text with characters of every UTF-8 length, each in a transaction
     * of its own and then several in one: every change arrives whole and exact, with its position.
     */
    @StartsLinuxPrograms
    @ParameterizedTest
    @EnumSource(Transport.class)
    void largeRowsArriveWhole(Transport transport) throws Exception {
        assumeAvailable(transport);
        String name = "shapes_large_" + transport.name().toLowerCase();
        table(name);
        slot(name, "test_decoding");
        slot(name + "_peek", "test_decoding");
        // 10 bytes a repetition: characters of 2, 3, 4 and 1 bytes.
        String unit = "U&'\\00E9\\20AC\\+01F600~'";
        StringBuilder sql = new StringBuilder();
        int[] kilobytes = {64, 100, 256, 511, 1024};
        for (int i = 0; i < kilobytes.length; i++) {
            sql.append("BEGIN; INSERT INTO ").append(name).append(" VALUES (").append(i).append(", repeat(").append(unit)
                    .append(", ").append(kilobytes[i] * 1024 / 10).append(") || '").append(i).append("'); COMMIT;");
        }
        sql.append("BEGIN;");
        for (int i = 0; i < kilobytes.length; i++) {
            sql.append("INSERT INTO ").append(name).append(" VALUES (").append(100 + i).append(", repeat(").append(unit)
                    .append(", ").append(kilobytes[kilobytes.length - 1 - i] * 1024 / 10).append("));");
        }
        sql.append("COMMIT;");
        Server.write(sql.toString());
        List<Change> expected = Server.peek(name + "_peek");
        assertEquals(3 * kilobytes.length + kilobytes.length + 2, expected.size());

        Recorder context = new Recorder(name, 0);
        try (Stream stream = new Stream(Sql.connect(true, transport), context, context)) {
            stream.receiveThenAbort(context, expected.size());
        }
        List<String> texts = context.texts();
        assertSameTexts(expected, texts, "the changes");
        assertTrue(texts.stream().anyMatch(t -> t.getBytes(StandardCharsets.UTF_8).length > 1 << 20), "a change of more than 1 MB");
        context.assertPositionsFollow(expected, text -> false);
    }

    // --- Several streams in one JVM -----------------------------------------------------------------

    /**
     * Four runs in one JVM, each on a connection and slot of its own, stream the same backlog at
     * once, taking turns at the one monitor and reading for each other while it is busy: each
     * gets every change of its own slot exactly, with its position.
     */
    @StartsLinuxPrograms
    @ParameterizedTest
    @EnumSource(Transport.class)
    void severalStreamsInOneJvmEachGetTheirOwnChangesExactly(Transport transport) throws Exception {
        assumeAvailable(transport);
        String name = "shapes_shared_" + transport.name().toLowerCase();
        int streams = 4;
        table(name);
        List<String> names = new ArrayList<>();
        for (int s = 0; s < streams; s++) names.add(slot(name + "_" + s, "test_decoding"));
        slot(name + "_peek", "test_decoding");
        StringBuilder sql = new StringBuilder();
        for (int t = 0; t < 40; t++) {
            sql.append("BEGIN; INSERT INTO ").append(name).append(" SELECT g, repeat(md5(g::text), 1 + g % 7) FROM generate_series(")
                    .append(t * 500 + 1).append(", ").append(t * 500 + 500).append(") g; COMMIT;");
        }
        sql.append("BEGIN; INSERT INTO ").append(name).append(" SELECT g, repeat('y', 40000) FROM generate_series(30001, 30020) g; COMMIT;");
        Server.write(sql.toString());
        List<Change> expected = Server.peek(name + "_peek");
        assertEquals(40 * (500 + 2) + 20 + 2, expected.size());

        List<Recorder> contexts = new ArrayList<>();
        List<Stream> runs = new ArrayList<>();
        try {
            for (String slot : names) {
                Recorder context = new Recorder(slot, 0);
                contexts.add(context);
                runs.add(new Stream(Sql.connect(true, transport), context, context));
            }
            for (Stream run : runs) run.start();
            for (Recorder context : contexts) context.awaitChanges(expected.size(), DELIVERY);
            for (Stream run : runs) run.abortAndAwait(ONE_WAIT);
        } finally {
            for (Stream run : runs) run.close();
        }
        for (Recorder context : contexts) {
            assertSameTexts(expected, context.texts(), "the changes of " + context.getSlotName());
            context.assertPositionsFollow(expected, text -> false);
        }
    }
}
