package com.velk.replication.tests;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assertions.fail;
import static org.junit.jupiter.api.Assumptions.assumeTrue;

import com.velk.replication.backend.lpq.ChangeReceiver;
import com.velk.replication.backend.lpq.ChangeReceiver.Change;
import com.velk.replication.backend.lpq.LTideWire;
import com.velk.replication.backend.lpq.StreamContext;
import com.velk.replication.testkit.StartsLinuxPrograms;
import com.velk.replication.testkit.TestDatabase;
import com.velk.replication.testkit.TestDatabase.Transport;
import java.nio.charset.StandardCharsets;
import java.time.Duration;
import java.util.ArrayList;
import java.util.Collections;
import java.util.HexFormat;
import java.util.List;
import java.util.concurrent.ConcurrentLinkedQueue;
import java.util.function.BooleanSupplier;
import java.util.function.Predicate;
import java.util.regex.Pattern;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.extension.AfterEachCallback;
import org.junit.jupiter.api.extension.ExtensionContext;
import org.junit.jupiter.api.extension.RegisterExtension;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;
import org.junit.jupiter.params.provider.EnumSource;
import org.junit.jupiter.params.provider.ValueSource;

/**
 * The streaming run against the real server: every change that reaches the receiver is checked
 * against what the server itself decodes for a second slot created at the same point, with its
 * position; the plugin options; confirmations from several threads; and aborts.
 */
class StreamingTest {
    static final int CONNECTION_OK = 0;
    static final int PGRES_TUPLES_OK = 2;
    /** Generous bounds for a run to deliver a backlog or to end; never a measure of speed. */
    static final Duration DELIVERY = Duration.ofSeconds(90);
    /** One wait of the run lasts at most a status interval (10 s) plus 1 s. */
    static final Duration ONE_WAIT = Duration.ofSeconds(16);

    @RegisterExtension
    final Slots slots = new Slots();

    String slot(String name, String plugin) {
        return slots.create(name, plugin);
    }

    // --- Every change, exactly, with its position ------------------------------------------------

    private static final String WORKLOAD = """
        BEGIN;
        INSERT INTO stream_items SELECT g, 'row ' || g || U&' Gr\\00FC\\00DFe \\65E5\\672C\\8A9E \\+01F600'
          FROM generate_series(1, 2000) g;
        COMMIT;
        BEGIN;
        UPDATE stream_items SET body = body || U&' \\+01D11E updated' WHERE id % 3 = 0;
        COMMIT;
        BEGIN;
        DELETE FROM stream_items WHERE id % 5 = 0;
        COMMIT;
        BEGIN;
        INSERT INTO stream_items VALUES (9999, 'never');
        ROLLBACK;
        INSERT INTO stream_items SELECT g, repeat(U&'bulk \\00E9t\\00E9 ', 30) || g FROM generate_series(10001, 30000) g;
        INSERT INTO stream_items VALUES (5001, U&'quote '' tab\t\\+10FFFF\\+01F469\\200D\\+01F4BB end');
        """;

    /**
     * Over TCP, over TLS and over the Unix socket, whose reads take different paths while changes
     * flow (over TLS libpq decrypts one record at a time, and what it has decrypted no socket wait
     * can see); the workload's large transaction (several megabytes) keeps them flowing for a
     * while.
     */
    @StartsLinuxPrograms
    @ParameterizedTest
    @EnumSource(Transport.class)
    void deliversEveryChangeExactlyWithItsPosition(Transport transport) throws Exception {
        assumeTrue(transport.unavailable() == null, transport.unavailable());
        Server.psql("DROP TABLE IF EXISTS stream_items; CREATE TABLE stream_items (id int PRIMARY KEY, body text)");
        slot("stream_main", "test_decoding");
        slot("stream_main_peek", "test_decoding");
        Server.write(WORKLOAD);
        List<Change> expected = Server.peek("stream_main_peek");
        assertTrue(expected.size() > 23000, "workload too small: " + expected.size());
        // One line built by hand: characters beyond U+FFFF survive both ways.
        assertEquals("table public.stream_items: INSERT: id[integer]:5001 body[text]:'quote '' tab\t"
                + "\uDBFF\uDFFF\uD83D\uDC69\u200D\uD83D\uDCBB end'", expected.get(expected.size() - 2).text());

        Recorder context = new Recorder("stream_main", 0);
        context.setCallToAbortStreaming(true); // withdrawn by the run at its start
        try (Stream stream = new Stream(Sql.connect(true, transport), context, context)) {
            stream.receiveThenAbort(context, expected.size());
            assertEquals(expected.stream().map(Change::text).toList(), context.texts());
            context.assertPositionsFollow(expected, text -> false);
            assertTrue(context.isErrorReportedByLPQWrapper());
            assertEquals(0, context.getLastConsumedLSN(), "the run itself confirms nothing");
            Server.assertIdentifySystem(stream.conn);
        }
    }

    // --- Plugin options -------------------------------------------------------------------------

    private static final Pattern COMMIT_WITH_TIME = Pattern.compile("COMMIT \\d+ \\(at \\d{4}-\\d\\d-\\d\\d .+\\)");

    @StartsLinuxPrograms
    @ParameterizedTest
    @CsvSource({"true, false, false", "false, true, false", "false, false, true", "true, true, true"})
    void optionsReachThePlugin(boolean includeTimestamp, boolean onlyLocal, boolean skipEmptyXacts) throws Exception {
        String suffix = (includeTimestamp ? "t" : "") + (onlyLocal ? "l" : "") + (skipEmptyXacts ? "s" : "");
        String table = "stream_opts_" + suffix;
        Server.psql("CREATE TABLE " + table + " (id serial PRIMARY KEY, v text)");
        slot(table, "test_decoding");
        slot(table + "_peek", "test_decoding");
        // A transaction with DDL only is empty for the plugin.
        Server.write("BEGIN; CREATE TABLE " + table + "_empty (a int); COMMIT;"
                + " BEGIN; INSERT INTO " + table + " (v) VALUES ('a'), ('b'); COMMIT;"
                + " BEGIN; UPDATE " + table + " SET v = 'c' WHERE v = 'a'; COMMIT;");
        List<String> options = new ArrayList<>();
        if (includeTimestamp) options.addAll(List.of("include-timestamp", "true"));
        if (onlyLocal) options.addAll(List.of("only-local", "true"));
        if (skipEmptyXacts) options.addAll(List.of("skip-empty-xacts", "true"));
        List<Change> expected = Server.peek(table + "_peek", options.toArray(new String[0]));

        Recorder context = new Recorder(table, 0);
        context.setIncludeTimestamp(includeTimestamp);
        context.setOnlyLocal(onlyLocal);
        context.setSkipEmptyXacts(skipEmptyXacts);
        try (Stream stream = Stream.open(context)) {
            stream.receiveThenAbort(context, expected.size());
        }
        List<String> texts = context.texts();
        assertEquals(expected.stream().map(Change::text).toList(), texts);
        context.assertPositionsFollow(expected, text -> skipEmptyXacts && text.startsWith("BEGIN"));
        List<String> commits = texts.stream().filter(t -> t.startsWith("COMMIT")).toList();
        assertFalse(commits.isEmpty());
        for (String commit : commits) assertEquals(includeTimestamp, COMMIT_WITH_TIME.matcher(commit).matches(), commit);
        boolean emptyTransaction = false;
        for (int i = 0; i + 1 < texts.size(); i++) {
            emptyTransaction |= texts.get(i).startsWith("BEGIN") && texts.get(i + 1).startsWith("COMMIT");
        }
        assertEquals(!skipEmptyXacts, emptyTransaction, texts.toString());
    }

    @StartsLinuxPrograms
    @Test
    void wal2jsonChangesArriveAsTheServerDecodesThem() throws Exception {
        assumeTrue(TestDatabase.outputPluginInstalled("wal2json"), "the server has no wal2json plugin installed");
        Server.psql("CREATE TABLE stream_json (id int PRIMARY KEY, body text)");
        slot("stream_json", "wal2json");
        slot("stream_json_peek", "wal2json");
        slot("stream_json_lines", "test_decoding");
        Server.write("BEGIN; INSERT INTO stream_json VALUES (1, U&'json \\+01F600 \\00E9'), (2, 'two'); COMMIT;"
                + " BEGIN; UPDATE stream_json SET body = 'deux' WHERE id = 2; COMMIT;");
        List<Change> documents = Server.peek("stream_json_peek");
        assertEquals(2, documents.size(), "one JSON document per transaction");
        // wal2json begins each document when the transaction begins, and the server sends the
        // position of that moment: the position test_decoding gives the transaction's BEGIN.
        List<Long> begins = Server.peek("stream_json_lines").stream()
                .filter(c -> c.text().startsWith("BEGIN")).map(Change::lsn).toList();
        assertEquals(2, begins.size());
        List<Change> expected = List.of(new Change(documents.get(0).text(), begins.get(0)),
                new Change(documents.get(1).text(), begins.get(1)));

        Recorder context = new Recorder("stream_json", 0);
        try (Stream stream = Stream.open(context)) {
            stream.receiveThenAbort(context, expected.size());
        }
        assertEquals(expected.stream().map(Change::text).toList(), context.texts());
        context.assertPositionsFollow(expected, text -> false);
        String insert = context.texts().get(0);
        assertTrue(insert.contains("\"kind\":\"insert\"") && insert.contains("\"table\":\"stream_json\""), insert);
        assertTrue(insert.contains("json \uD83D\uDE00 \u00E9"), insert);
    }

    // --- Confirmations ----------------------------------------------------------------------------

    @StartsLinuxPrograms
    @Test
    void feedbackFromSeveralThreadsConfirmsPositions() throws Exception {
        Server.psql("CREATE TABLE stream_feedback (id serial PRIMARY KEY, v text)");
        slot("stream_feedback", "test_decoding");
        Recorder context = new Recorder("stream_feedback", 0);
        try (Stream stream = Stream.open(context)) {
            stream.start();
            Thread writer = Server.commitEach("INSERT INTO stream_feedback (v) VALUES ('n' || i)", 1, 300, 0.004);
            context.awaitChanges(1, DELIVERY);
            ConcurrentLinkedQueue<Boolean> answers = new ConcurrentLinkedQueue<>();
            List<Thread> confirmers = new ArrayList<>();
            for (int t = 0; t < 4; t++) {
                Thread confirmer = new Thread(() -> {
                    for (int i = 0; i < 20; i++) {
                        answers.add(LTideWire.sendFeedback(stream.conn, context.lastChange().lsn(), context));
                        sleep(15);
                    }
                });
                confirmer.start();
                confirmers.add(confirmer);
            }
            for (Thread confirmer : confirmers) confirmer.join();
            writer.join();
            assertEquals(80, answers.size());
            assertFalse(answers.contains(false), "every confirmation was sent");

            context.awaitChanges(3 * 300, DELIVERY);
            long last = context.lastChange().lsn();
            assertTrue(LTideWire.sendFeedback(stream.conn, last, context));
            assertEquals(last, context.getLastConsumedLSN());
            long confirmedAt = context.getLastStatus();
            assertNotEquals(StreamContext.NO_STATUS, confirmedAt);
            String lastText = StreamContext.formatLsn(last);
            await(() -> last == Server.confirmedFlush("stream_feedback"), DELIVERY,
                    "the server's confirmed position reaches " + lastText);
            // The run's own next update, a status interval later, repeats the confirmed position.
            await(() -> context.getLastStatus() > confirmedAt, ONE_WAIT, "the run sends its own status update");
            sleep(500);
            assertEquals(last, Server.confirmedFlush("stream_feedback"));
            assertEquals(last, context.getLastConsumedLSN());
            stream.abortAndAwait(ONE_WAIT);
        }
    }

    // --- Abort ----------------------------------------------------------------------------------

    @StartsLinuxPrograms
    @ParameterizedTest
    @ValueSource(booleans = {true, false})
    void abortEndsTheRunAndReleasesTheSlot(boolean streaming) throws Exception {
        String name = streaming ? "stream_abort_busy" : "stream_abort_idle";
        Server.psql("CREATE TABLE " + name + " (id int)");
        slot(name, "test_decoding");
        slot(name + "_peek", "test_decoding");
        if (streaming) Server.write("INSERT INTO " + name + " SELECT generate_series(1, 20000)");
        // The receiver is an object of its own here, and the reference queue.
        StreamContext context = new StreamContext(name, 0);
        ChangeReceiver.Queued receiver = new ChangeReceiver.Queued();
        try (Stream stream = new Stream(Server.connect(true), context, receiver)) {
            stream.start();
            if (streaming) {
                await(() -> receiver.size() >= 100, DELIVERY, "changes arrive");
            } else {
                await(() -> Server.slotActive(name), DELIVERY, "the slot becomes active");
                sleep(300);
            }
            context.setCallToAbortStreaming(true);
            int atRequest = receiver.size();
            stream.awaitEnd(ONE_WAIT);
            List<Change> received = new ArrayList<>(receiver.queue());
            // The pass that read the request may deliver one change, and the next pass one more.
            assertTrue(received.size() <= atRequest + 2, received.size() + " changes after " + atRequest);
            // What arrived is the beginning of what the server decodes, in order.
            List<Change> expected = Server.peek(name + "_peek");
            assertEquals(expected.subList(0, received.size()).stream().map(Change::text).toList(),
                    received.stream().map(Change::text).toList());
            // A keepalive may raise the position between changes; it never falls behind the server's.
            long written = 0;
            for (int i = 0; i < received.size(); i++) {
                long least = max(written, expected.get(i).lsn());
                written = received.get(i).lsn();
                assertEquals(written, max(written, least), "position of change " + i);
            }
            assertEquals(context.getOutputWrittenLSN(), max(written, context.getOutputWrittenLSN()));
            assertTrue(context.isErrorReportedByLPQWrapper());
            assertFalse(Server.slotActive(name), "the slot is released");
            Server.assertIdentifySystem(stream.conn);
        }
    }

    // =============================================================================================
    // Shared by the streaming tests.

    static void sleep(long millis) {
        try {
            Thread.sleep(millis);
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
            throw new IllegalStateException(e);
        }
    }

    static void await(BooleanSupplier condition, Duration limit, String what) {
        long end = System.nanoTime() + limit.toNanos();
        while (!condition.getAsBoolean()) {
            if (System.nanoTime() > end) fail("timed out waiting until " + what);
            sleep(50);
        }
    }

    static long max(long a, long b) {
        return Long.compareUnsigned(a, b) >= 0 ? a : b;
    }

    /**
     * A stream context that is also the change receiver and keeps, in order, every written
     * position and every change the run reported.
     */
    static class Recorder extends StreamContext implements ChangeReceiver {
        /** setOutputWrittenLSN(lsn). */
        record Written(long lsn) {}

        private final List<Object> events = Collections.synchronizedList(new ArrayList<>());
        private final List<Change> changes = new ArrayList<>();

        Recorder(String slot, long start) {
            super(slot, start);
            // The runs these tests watch end at a reply request (a fast shutdown asks for one) unless a test answers.
            setAnswerReplyRequests(false);
        }

        @Override
        public void setOutputWrittenLSN(long lsn) {
            super.setOutputWrittenLSN(lsn);
            events.add(new Written(lsn));
        }

        @Override
        public void dataReceived(String change, long lsn) {
            Change received = new Change(change, lsn);
            events.add(received);
            synchronized (changes) {
                changes.add(received);
                changes.notifyAll();
            }
        }

        /** How many positions and changes the run has reported. */
        int reports() {
            return events.size();
        }

        int count() {
            synchronized (changes) {
                return changes.size();
            }
        }

        List<Change> changes() {
            synchronized (changes) {
                return List.copyOf(changes);
            }
        }

        List<String> texts() {
            return changes().stream().map(Change::text).toList();
        }

        Change lastChange() {
            synchronized (changes) {
                return changes.get(changes.size() - 1);
            }
        }

        void awaitChanges(int count, Duration limit) throws InterruptedException {
            long end = System.nanoTime() + limit.toNanos();
            synchronized (changes) {
                while (changes.size() < count) {
                    long left = end - System.nanoTime();
                    if (left <= 0) fail("only " + changes.size() + " of " + count + " changes arrived");
                    changes.wait(Math.max(1, left / 1_000_000));
                }
            }
        }

        /**
         * Checks each change against the server's own decoding: same text, and as position the
         * highest server position seen so far, that is the larger of the change's own position
         * and the last one reported before it (by a change or a keepalive). A written position
         * not followed at once by its change came from a keepalive; the first of those is the
         * last sync position. The server sends position 0 with a change that is not the last
         * its plugin writes for one decoded record (the BEGIN that test_decoding holds back under
         * skip-empty-xacts): `sentAtZero` tells those apart.
         */
        void assertPositionsFollow(List<Change> expected, Predicate<String> sentAtZero) {
            List<Object> log;
            synchronized (events) {
                log = List.copyOf(events);
            }
            assertEquals(new Written(0), log.get(0), "the run starts by reporting position 0");
            long written = 0;
            long firstKeepalive = 0;
            int delivered = 0;
            for (int k = 1; k < log.size(); k++) {
                Written report = (Written) log.get(k);
                if (k + 1 < log.size() && log.get(k + 1) instanceof Change change) {
                    Change server = expected.get(delivered);
                    assertEquals(server.text(), change.text(), "change " + delivered);
                    long sent = sentAtZero.test(server.text()) ? 0 : server.lsn();
                    assertEquals(max(written, sent), change.lsn(), "position of change " + delivered);
                    assertEquals(change.lsn(), report.lsn());
                    delivered++;
                    k++;
                } else {
                    assertEquals(max(written, report.lsn()), report.lsn(), "a keepalive never lowers the position");
                    if (firstKeepalive == 0) firstKeepalive = report.lsn();
                }
                written = report.lsn();
            }
            assertEquals(expected.size(), delivered);
            assertEquals(written, getOutputWrittenLSN());
            assertEquals(firstKeepalive, getLastSyncLsn());
        }
    }

    /** A replication connection and a run of logstream on a thread of its own. */
    static final class Stream implements AutoCloseable {
        final long conn;
        final StreamContext context;
        private final Object receiver;
        private Thread thread;
        private volatile Throwable thrown;
        private boolean finished;

        Stream(long conn, StreamContext context, Object receiver) {
            this.conn = conn;
            this.context = context;
            this.receiver = receiver;
        }

        /** A new replication connection for a run whose context is also its receiver. */
        static Stream open(Recorder context) {
            return new Stream(Server.connect(true), context, context);
        }

        void start() {
            start(context.getSlotName());
        }

        /** Starts the run with a slot name of its own, which may differ from the context's. */
        void start(String slotName) {
            thread = new Thread(() -> {
                try {
                    LTideWire.logstream(conn, slotName, receiver, context);
                } catch (Throwable t) {
                    thrown = t;
                }
            }, "logstream " + slotName);
            thread.start();
        }

        boolean running() {
            return thread != null && thread.isAlive();
        }

        void awaitEnd(Duration limit) throws InterruptedException {
            thread.join(limit.toMillis());
            assertFalse(thread.isAlive(), "the run did not end within " + limit);
            if (thrown != null) throw new AssertionError("logstream threw", thrown);
        }

        /** Starts the run, waits for `count` changes to reach `recorder`, then aborts the run. */
        void receiveThenAbort(Recorder recorder, int count) throws InterruptedException {
            start();
            recorder.awaitChanges(count, DELIVERY);
            abortAndAwait(ONE_WAIT);
        }

        void abortAndAwait(Duration limit) throws InterruptedException {
            context.setCallToAbortStreaming(true);
            awaitEnd(limit);
        }

        /**
         * Confirms a position unless the connection is already closed; safe to call from any
         * thread while the run streams or after it ended.
         */
        synchronized boolean confirm(long lsn) {
            return !finished && LTideWire.sendFeedback(conn, lsn, context);
        }

        /** Closes the connection (once); confirmations afterwards do nothing. */
        synchronized void finish() {
            if (!finished) {
                finished = true;
                LTideWire.PQfinish(conn);
            }
        }

        @Override
        public void close() {
            if (running()) {
                context.setCallToAbortStreaming(true);
                try {
                    thread.join(ONE_WAIT.toMillis() * 2);
                } catch (InterruptedException e) {
                    Thread.currentThread().interrupt();
                }
            }
            // A run that is still alive keeps using the connection: leave it open then.
            if (!running()) finish();
        }
    }

    /** The slots a test made, each dropped after the test once no walsender holds it. */
    static final class Slots implements AfterEachCallback {
        private final List<String> made = new ArrayList<>();

        /** Makes the slot `name` with `plugin`; returns the name. */
        String create(String name, String plugin) {
            made.add(name);
            Server.createSlot(name, plugin);
            return name;
        }

        @Override
        public void afterEach(ExtensionContext context) {
            for (String slot : made) Server.dropSlot(slot);
            made.clear();
        }
    }

    /** The test cluster, reached through psql independently of the library. */
    static final class Server {
        private Server() {}

        static String psql(String sql) {
            return TestDatabase.psql(sql);
        }

        /**
         * Runs SQL whose commits must be flushed at once: the server decodes and sends only what
         * has reached the disk, and the test cluster does not flush at commit otherwise.
         */
        static void write(String sql) {
            psql("SET synchronous_commit = on; " + sql);
        }

        static long connect(boolean replication) {
            return Sql.connect(replication);
        }

        /** Creates a logical slot and returns its consistent point. */
        static String createSlot(String name, String plugin) {
            return psql("SELECT lsn FROM pg_create_logical_replication_slot('" + name + "', '" + plugin + "')");
        }

        /** Drops a slot once no walsender holds it any more. */
        static void dropSlot(String name) {
            await(() -> !slotActive(name), Duration.ofSeconds(30), "slot " + name + " is released");
            psql("SELECT pg_drop_replication_slot(slot_name) FROM pg_replication_slots WHERE slot_name = '" + name + "'");
        }

        static boolean slotActive(String name) {
            return "t".equals(psql("SELECT active FROM pg_replication_slots WHERE slot_name = '" + name + "'"));
        }

        static long confirmedFlush(String name) {
            return StreamContext.parseLsn(psql("SELECT confirmed_flush_lsn FROM pg_replication_slots WHERE slot_name = '" + name + "'"));
        }

        /** What the server decodes for the slot, without consuming it; options as name, value pairs. */
        static List<Change> peek(String slot, String... options) {
            StringBuilder call = new StringBuilder("pg_logical_slot_peek_changes('" + slot + "', NULL, NULL");
            for (String option : options) call.append(", '").append(option).append("'");
            call.append(")");
            // Hex keeps every byte of the text intact through psql.
            String output = psql("SELECT lsn || ' ' || encode(convert_to(data, 'UTF8'), 'hex') FROM " + call);
            List<Change> changes = new ArrayList<>();
            if (output.isEmpty()) return changes;
            for (String line : output.split("\n")) {
                String[] parts = line.trim().split(" ", 2);
                String text = new String(HexFormat.of().parseHex(parts.length > 1 ? parts[1] : ""), StandardCharsets.UTF_8);
                changes.add(new Change(text, StreamContext.parseLsn(parts[0])));
            }
            return changes;
        }

        /**
         * On a thread of its own, runs `statement` for i from `from` to `to`, each in a
         * transaction of its own that is flushed at commit, pausing `pause` seconds after each.
         * The thread ends when the loop does, or silently when the server ends the session.
         */
        static Thread commitEach(String statement, int from, int to, double pause) {
            String sql = "DO $$ BEGIN PERFORM set_config('synchronous_commit', 'on', false);"
                    + " FOR i IN " + from + ".." + to + " LOOP " + statement + "; COMMIT;"
                    + " PERFORM pg_sleep(" + pause + "); END LOOP; END $$";
            Thread thread = new Thread(() -> {
                try {
                    psql(sql);
                } catch (IllegalStateException e) {
                    // the session ended under it (a restart): what it committed stays
                }
            }, "psql writer");
            thread.start();
            return thread;
        }

        /** The connection is idle and answers a replication command. */
        static void assertIdentifySystem(long conn) {
            long result = LTideWire.PQexec(conn, "IDENTIFY_SYSTEM");
            try {
                assertEquals(PGRES_TUPLES_OK, LTideWire.PQresultStatus(result), LTideWire.PQerrorMessage(conn));
                assertEquals(1, LTideWire.PQntuples(result));
            } finally {
                LTideWire.PQclear(result);
            }
        }
    }
}
