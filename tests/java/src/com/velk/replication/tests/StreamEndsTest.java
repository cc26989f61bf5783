package com.velk.replication.tests;

import static com.velk.replication.tests.StreamingTest.DELIVERY;
import static com.velk.replication.tests.StreamingTest.ONE_WAIT;
import static com.velk.replication.tests.StreamingTest.await;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assumptions.assumeTrue;

import com.velk.replication.backend.lpq.ChangeReceiver;
import com.velk.replication.backend.lpq.ChangeReceiver.Change;
import com.velk.replication.backend.lpq.LTideWire;
import com.velk.replication.backend.lpq.StreamContext;
import com.velk.replication.testkit.ChildJvm;
import com.velk.replication.testkit.FakeReplicationServer;
import com.velk.replication.testkit.StartsLinuxPrograms;
import com.velk.replication.testkit.TestDatabase;
import com.velk.replication.testkit.TestDatabase.Transport;
import com.velk.replication.tests.StreamingTest.Recorder;
import com.velk.replication.tests.StreamingTest.Server;
import com.velk.replication.tests.StreamingTest.Stream;
import java.time.Duration;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Collections;
import java.util.List;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicBoolean;
import java.util.function.Consumer;
import java.util.regex.Pattern;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.CsvSource;
import org.junit.jupiter.params.provider.MethodSource;
import org.junit.jupiter.params.provider.ValueSource;

/**
 * How a run tells its end: for each way a run can end, the reason, SQLSTATE and message that the
 * context's {@code streamEnded} gets (once, before the error flag is set), what
 * {@code PQerrorMessage} holds afterwards, and what the connection is fit for then: idle, in the
 * caller's blocking mode, taking the next command. Every case runs for a blocking and for a
 * non-blocking caller. The real server where it can be made to end so, the fake server for
 * malformed messages and a socket closed without a word.
 */
class StreamEndsTest {
    static final int PQTRANS_IDLE = 0;
    static final int PQTRANS_UNKNOWN = 4;
    static final int CONNECTION_BAD = 1;
    static final int PGRES_COMMAND_OK = 1;
    static final int PGRES_TUPLES_OK = 2;
    static final int PQTRANS_ACTIVE = 1;
    /** libpq's text for a connection the server closed, and nothing after it. */
    static final String CLOSED = "server closed the connection unexpectedly\n\tThis probably means the server terminated abnormally\n\tbefore or while processing the request\\.\n";
    /** libpq's text for a TLS connection the server closed without ending its TLS session. */
    static final String CLOSED_TLS = "SSL connection has been closed unexpectedly\n";

    /** What libpq says when the server closed a connection of `transport`. */
    static String closed(Transport transport) {
        return transport == Transport.TLS ? CLOSED_TLS : CLOSED;
    }

    private final List<String> slots = new ArrayList<>();
    private final List<Runnable> afterFinish = new ArrayList<>();
    private final List<Stream> runs = new ArrayList<>();
    /** How the plays of the table connect. */
    private Transport transport = Transport.TCP;

    @AfterEach
    void cleanUp() {
        for (Runnable action : afterFinish) action.run();
        for (String slot : slots) Server.dropSlot(slot);
    }

    /** Starts a run that the test's end aborts, should it still be going. */
    Stream start(long conn, Ending context, String slot) {
        Stream run = new Stream(conn, context, context);
        runs.add(run);
        run.start(slot);
        return run;
    }

    /**
     * Asks every run still going to end and waits for it; true when none is left, so that their
     * connections can be finished.
     */
    boolean endRuns() throws InterruptedException {
        boolean ended = true;
        for (Stream run : runs) {
            if (run.running()) {
                run.context.setCallToAbortStreaming(true);
                try {
                    run.awaitEnd(ONE_WAIT.multipliedBy(2));
                } catch (AssertionError e) {
                    ended &= !run.running();
                }
            }
        }
        return ended;
    }

    String slot(String name, String plugin) {
        slots.add(name);
        Server.createSlot(name, plugin);
        return name;
    }

    /** What the connection is fit for once the run has ended. */
    enum After {
        /** Idle, in the caller's mode, and the next command runs. */
        USABLE,
        /** The connection is gone, and libpq says so. */
        BROKEN,
        /**
         * Still in COPY mode: a server that sent a message the run cannot read is not trusted to
         * end the stream, so the run sends no end of its own and leaves the connection for closing.
         */
        LEFT_IN_COPY
    }

    /**
     * Plays one way of ending a run on a connection of the given mode, and returns that
     * connection, having put it in `conn[0]` as soon as it was made.
     */
    interface Play {
        long play(StreamEndsTest test, Ending context, long[] conn, boolean nonblocking) throws Exception;
    }

    /** One row of the table: how the run is ended, and what it must report. */
    record End(String name, Play play, int reason, String sqlState, String message, String errorMessage, After after) {
        @Override
        public String toString() {
            return name;
        }
    }

    /**
     * A recording context that also notes, in order, every streamEnded call and every value the
     * run gave the error flag.
     */
    static class Ending extends Recorder {
        final List<String> calls = Collections.synchronizedList(new ArrayList<>());
        /** Set: the context confirms every position the server reported, as a consumer that keeps up. */
        volatile boolean confirmsAll;

        Ending(String slot) {
            super(slot, 0);
        }

        @Override
        public long getLastConsumedLSN() {
            long confirmed = super.getLastConsumedLSN();
            return confirmsAll ? StreamingTest.max(confirmed, getOutputWrittenLSN()) : confirmed;
        }

        @Override
        public void streamEnded(int reason, String sqlState, String message) {
            calls.add("streamEnded");
            super.streamEnded(reason, sqlState, message);
        }

        @Override
        public void setErrorReportedByLPQWrapper(boolean reported) {
            calls.add("error flag " + reported);
            super.setErrorReportedByLPQWrapper(reported);
        }
    }

    static java.util.stream.Stream<Arguments> ends() {
        List<Arguments> cases = new ArrayList<>();
        for (End end : table(Transport.TCP)) {
            cases.add(Arguments.of(end, false, Transport.TCP));
            cases.add(Arguments.of(end, true, Transport.TCP));
        }
        // Over TLS, where libpq reads and writes through its TLS layer and tells a closed
        // connection in words of its own; one mode each, the blocking one for the ends that close
        // the connection (whose reading differs most), the non-blocking one for the rest. The
        // arguments refused before anything is sent do not reach the connection.
        for (End end : table(Transport.TLS)) {
            if (end.reason() == StreamContext.END_INVALID_ARGUMENT) continue;
            cases.add(Arguments.of(end, end.after() == After.USABLE, Transport.TLS));
        }
        return cases.stream();
    }

    /** The ends, with libpq's texts for `transport`. */
    static List<End> table(Transport transport) {
        String any = "(?s).+";
        String closed = closed(transport);
        return List.of(
                new End("missing slot", StreamEndsTest::missingSlot, StreamContext.END_COMMAND_REFUSED, "42704",
                        "(?s).*replication slot \"ends_nosuch\" does not exist.*",
                        "ERROR:  replication slot \"ends_nosuch\" does not exist\n", After.USABLE),
                new End("slot active on another connection", StreamEndsTest::slotActive,
                        StreamContext.END_COMMAND_REFUSED, "55006",
                        "(?s).*replication slot \"ends_busy\" is active for PID \\d+.*",
                        "ERROR:  replication slot \"ends_busy\" is active for PID \\d+\n", After.USABLE),
                new End("option the plugin refuses", StreamEndsTest::refusedOption, StreamContext.END_COMMAND_REFUSED,
                        "22023", "(?s).*option \"no-such-option\" = \"1\" is unknown.*",
                        "ERROR:  option \"no-such-option\" = \"1\" is unknown\n"
                                + "CONTEXT:  slot \"ends_option\", output plugin \"test_decoding\", in the startup callback\n",
                        After.USABLE),
                new End("connection without replication=database", StreamEndsTest::notReplication,
                        StreamContext.END_COMMAND_REFUSED, "42601",
                        "(?s).*syntax error at or near \"START_REPLICATION\".*",
                        "(?s)ERROR:  syntax error at or near \"START_REPLICATION\"\nLINE 1: START_REPLICATION .*",
                        After.USABLE),
                new End("invalid slot name", (t, c, k, nb) -> t.refusedBeforeSending("Bad Name", c, k, nb),
                        StreamContext.END_INVALID_ARGUMENT, null, "(?s).*slot name.*Bad Name.*", "", After.USABLE),
                new End("null slot name", (t, c, k, nb) -> t.refusedBeforeSending(null, c, k, nb),
                        StreamContext.END_INVALID_ARGUMENT, null, "(?s).*slot name.*", "", After.USABLE),
                new End("odd number of plugin option strings",
                        (t, c, k, nb) -> t.refusedOptions(c, k, nb, "include-xids", "0", "dangling-option"),
                        StreamContext.END_INVALID_ARGUMENT, null, "(?s).*dangling-option.*", "", After.USABLE),
                new End("plugin option name with a space", (t, c, k, nb) -> t.refusedOptions(c, k, nb, "bad name", "1"),
                        StreamContext.END_INVALID_ARGUMENT, null, "(?s).*bad name.*", "", After.USABLE),
                new End("plugin option name starting with a digit", (t, c, k, nb) -> t.refusedOptions(c, k, nb, "1x", "1"),
                        StreamContext.END_INVALID_ARGUMENT, null, "(?s).*1x.*", "", After.USABLE),
                new End("keepalive asking for a reply", StreamEndsTest::replyRequested,
                        StreamContext.END_REPLY_REQUESTED, null, any, "", After.USABLE),
                new End("abort", StreamEndsTest::aborted, StreamContext.END_ABORTED, null, any, "", After.USABLE),
                new End("stop requested before the run", StreamEndsTest::stoppedBefore, StreamContext.END_ABORTED, null,
                        "stop requested before the stream started; nothing was sent", "", After.USABLE),
                new End("end position reached", StreamEndsTest::endPosition, StreamContext.END_POSITION_REACHED, null,
                        any, "", After.USABLE),
                new End("walsender terminated", StreamEndsTest::terminated, StreamContext.END_SERVER_ERROR, "57P01",
                        "(?s).*terminating connection due to administrator command.*",
                        "FATAL:  terminating connection due to administrator command\n(" + closed + ")?", After.BROKEN),
                // A fast shutdown asks every walsender for a reply, and a walsender that is
                // stopping exits once its stream ends, without a word.
                new End("server shut down", StreamEndsTest::shutDown, StreamContext.END_REPLY_REQUESTED, null, any,
                        closed, After.BROKEN),
                // Answered with everything confirmed, the walsender ends the stream (CommandComplete,
                // with no CopyDone) and exits: the server sent no error, and what the run last saw
                // is the connection closed under it.
                new End("server shut down, reply requests answered", (t, c, k, nb) -> {
                    c.setAnswerReplyRequests(true);
                    c.confirmsAll = true;
                    return t.shutDown(c, k, nb);
                }, StreamContext.END_CONNECTION_LOST, null, closed.substring(0, closed.length() - 1), closed,
                        After.BROKEN));
    }

    @StartsLinuxPrograms
    @ParameterizedTest(name = "{0}, non-blocking caller: {1}, {2}")
    @MethodSource("ends")
    void eachEndIsReportedAndLeavesTheConnectionIdle(End end, boolean nonblocking, Transport transport) throws Exception {
        assumeTrue(transport.unavailable() == null, transport.unavailable());
        this.transport = transport;
        Ending context = new Ending(null);
        long[] conn = {0};
        try {
            conn[0] = end.play().play(this, context, conn, nonblocking);
            assertReported(end.reason(), end.sqlState(), end.message(), context);
            assertMatches(end.errorMessage(), LTideWire.PQerrorMessage(conn[0]), "PQerrorMessage");
            assertAfter(end.after(), conn[0], nonblocking);
        } finally {
            // A run still going (a failed test) keeps its connection.
            if (endRuns() && conn[0] != 0) LTideWire.PQfinish(conn[0]);
        }
    }

    /** streamEnded once, with these values, then the error flag; nothing after. */
    static void assertReported(int reason, String sqlState, String message, Ending context) {
        assertEquals(List.of("streamEnded", "error flag true"), context.calls, "the calls that end the run");
        assertEquals(StreamContext.endReasonName(reason), StreamContext.endReasonName(context.getEndReason()),
                "reason, with message: " + context.getEndMessage());
        assertEquals(sqlState, context.getEndSqlState(), "SQLSTATE, with message: " + context.getEndMessage());
        String said = context.getEndMessage();
        assertNotNull(said, "the message is never null");
        assertFalse(said.endsWith("\n") || said.endsWith("\r"), "the message has no line end: [" + said + "]");
        assertMatches(message, said, "message");
        assertTrue(context.isErrorReportedByLPQWrapper());
    }

    static void assertMatches(String regex, String actual, String what) {
        assertTrue(Pattern.compile(regex).matcher(actual).matches(), what + " [" + actual + "] does not match [" + regex + "]");
    }

    /** The connection's state after a run, for a caller of the given mode. */
    static void assertAfter(After after, long conn, boolean nonblocking) {
        if (after == After.BROKEN) {
            // libpq tells no blocking mode for a broken connection.
            assertEquals(CONNECTION_BAD, LTideWire.PQstatus(conn), LTideWire.PQerrorMessage(conn));
            assertEquals(PQTRANS_UNKNOWN, LTideWire.PQtransactionStatus(conn));
            return;
        }
        assertEquals(nonblocking ? 1 : 0, LTideWire.PQisnonblocking(conn), "the caller's blocking mode");
        assertEquals(0, LTideWire.PQstatus(conn), LTideWire.PQerrorMessage(conn));
        if (after == After.LEFT_IN_COPY) {
            assertEquals(PQTRANS_ACTIVE, LTideWire.PQtransactionStatus(conn));
            return;
        }
        assertEquals(PQTRANS_IDLE, LTideWire.PQtransactionStatus(conn), "every result of the stream was read");
        if (after == After.USABLE) {
            // SQL runs on a replication=database connection too.
            assertEquals(1, LTideWire.PQsendQuery(conn, "SELECT 1"), LTideWire.PQerrorMessage(conn));
            assertEquals(PGRES_TUPLES_OK, nextResultStatus(conn), LTideWire.PQerrorMessage(conn));
            assertEquals(-1, nextResultStatus(conn), "one result only");
        }
    }

    /** The status of the next result (waiting for it in either mode), or -1 at the end of the command's results. */
    static int nextResultStatus(long conn) {
        long res = LTideWire.PQgetResult(conn);
        if (res == 0) return -1;
        int status = LTideWire.PQresultStatus(res);
        LTideWire.PQclear(res);
        return status;
    }

    /** A connection to the test cluster in the caller's mode; `options` as the startup option string, or null. */
    static long open(boolean replication, boolean nonblocking, String options) {
        return open(Transport.TCP, replication, nonblocking, options);
    }

    /** The same over `transport`. */
    static long open(Transport transport, boolean replication, boolean nonblocking, String options) {
        long conn = options == null ? Sql.connect(replication, transport) : Sql.connect(replication, transport, "options", options);
        if (nonblocking) assertEquals(0, LTideWire.PQsetnonblocking(conn, 1));
        return conn;
    }

    /** Runs logstream on a thread of its own with `context` as receiver too, and waits for its end. */
    void runToEnd(long conn, String slot, Ending context, Duration limit) throws InterruptedException {
        start(conn, context, slot).awaitEnd(limit);
    }

    // --- The plays -----------------------------------------------------------------------------

    private long missingSlot(Ending context, long[] made, boolean nonblocking) throws Exception {
        long conn = made[0] = open(transport, true, nonblocking, null);
        runToEnd(conn, "ends_nosuch", context, ONE_WAIT);
        return conn;
    }

    private long slotActive(Ending context, long[] made, boolean nonblocking) throws Exception {
        String slot = slot("ends_busy", "test_decoding");
        Recorder holder = new Recorder(slot, 0);
        try (Stream holding = Stream.open(holder)) {
            holding.start();
            await(() -> Server.slotActive(slot), DELIVERY, "the other connection holds the slot");
            long conn = made[0] = open(transport, true, nonblocking, null);
            runToEnd(conn, slot, context, ONE_WAIT);
            return conn;
        }
    }

    private long refusedOption(Ending context, long[] made, boolean nonblocking) throws Exception {
        String slot = slot("ends_option", "test_decoding");
        context.setPluginOptions("no-such-option", "1");
        long conn = made[0] = open(transport, true, nonblocking, null);
        runToEnd(conn, slot, context, ONE_WAIT);
        return conn;
    }

    private long notReplication(Ending context, long[] made, boolean nonblocking) throws Exception {
        String slot = slot("ends_plain", "test_decoding");
        long conn = made[0] = open(transport, false, nonblocking, null);
        runToEnd(conn, slot, context, ONE_WAIT);
        assertFalse(Server.slotActive(slot));
        return conn;
    }

    private long refusedBeforeSending(String slotName, Ending context, long[] made, boolean nonblocking) throws Exception {
        long conn = made[0] = open(transport, true, nonblocking, null);
        runToEnd(conn, slotName, context, ONE_WAIT);
        return conn;
    }

    private long refusedOptions(Ending context, long[] made, boolean nonblocking, String... options) throws Exception {
        // A slot that exists: the run would stream from it, had the options been valid.
        String slot = slot("ends_bad_options", "test_decoding");
        context.setPluginOptions(options);
        long conn = made[0] = open(transport, true, nonblocking, null);
        runToEnd(conn, slot, context, ONE_WAIT);
        assertFalse(Server.slotActive(slot));
        return conn;
    }

    /** The walsender of this connection asks for a reply after a second without one. */
    private long replyRequested(Ending context, long[] made, boolean nonblocking) throws Exception {
        String slot = slot("ends_reply", "test_decoding");
        long conn = made[0] = open(transport, true, nonblocking, "-c wal_sender_timeout=2s");
        runToEnd(conn, slot, context, ONE_WAIT);
        return conn;
    }

    private long aborted(Ending context, long[] made, boolean nonblocking) throws Exception {
        String slot = slot("ends_abort", "test_decoding");
        long conn = made[0] = open(transport, true, nonblocking, null);
        Stream run = start(conn, context, slot);
        await(() -> Server.slotActive(slot), DELIVERY, "the slot becomes active");
        StreamingTest.sleep(300);
        run.abortAndAwait(ONE_WAIT);
        assertSecondRunGetsTheServersEnd(conn, slot);
        return conn;
    }

    /** A stop asked before the run: nothing is sent, and the run never reaches its loop. */
    private long stoppedBefore(Ending context, long[] made, boolean nonblocking) throws Exception {
        String slot = slot("ends_stopped", "test_decoding");
        context.requestStop();
        long conn = made[0] = open(true, nonblocking, null);
        runToEnd(conn, slot, context, ONE_WAIT);
        assertEquals(StreamContext.NO_STATUS, context.getLastStatus(), "the run sent no status update");
        return conn;
    }

    /**
     * Three transactions; the end position is the second one's COMMIT, whose position the third
     * one's BEGIN shares: the COMMIT is the last change delivered.
     */
    private long endPosition(Ending context, long[] made, boolean nonblocking) throws Exception {
        Server.psql("CREATE TABLE IF NOT EXISTS ends_position (id int)");
        String slot = slot("ends_position", "test_decoding");
        slot("ends_position_peek", "test_decoding");
        Server.write("BEGIN; INSERT INTO ends_position VALUES (1), (2); COMMIT;"
                + " BEGIN; INSERT INTO ends_position VALUES (3), (4); COMMIT;"
                + " BEGIN; INSERT INTO ends_position VALUES (5); COMMIT;");
        List<Change> expected = Server.peek("ends_position_peek");
        assertEquals(11, expected.size(), expected.toString());
        Change secondCommit = expected.get(7);
        assertTrue(secondCommit.text().startsWith("COMMIT"), secondCommit.text());
        context.setEndLsn(secondCommit.lsn());
        long conn = made[0] = open(transport, true, nonblocking, null);
        runToEnd(conn, slot, context, DELIVERY);
        assertEquals(expected.subList(0, 8).stream().map(Change::text).toList(), context.texts());
        assertEquals(secondCommit.lsn(), context.lastChange().lsn());
        assertSecondRunGetsTheServersEnd(conn, slot);
        return conn;
    }

    /**
     * After a clean end, a second run on the same connection gets its command through and, as
     * PostgreSQL's walsender streams a logical slot only once per connection, the server's end
     * of the stream at once; the connection is idle again.
     */
    private void assertSecondRunGetsTheServersEnd(long conn, String slot) throws InterruptedException {
        Ending again = new Ending(slot);
        start(conn, again, slot).awaitEnd(ONE_WAIT);
        assertReported(StreamContext.END_SERVER_ENDED, null, "(?s).+", again);
        assertEquals(PQTRANS_IDLE, LTideWire.PQtransactionStatus(conn));
    }

    private long terminated(Ending context, long[] made, boolean nonblocking) throws Exception {
        Server.psql("CREATE TABLE IF NOT EXISTS ends_terminated (id int)");
        String slot = slot("ends_terminated", "test_decoding");
        long conn = made[0] = open(transport, true, nonblocking, null);
        Stream run = start(conn, context, slot);
        Server.write("INSERT INTO ends_terminated VALUES (1)");
        context.awaitChanges(3, DELIVERY);
        Server.psql("SELECT pg_terminate_backend(active_pid) FROM pg_replication_slots WHERE slot_name = '" + slot + "'");
        run.awaitEnd(DELIVERY);
        return conn;
    }

    /**
     * A fast shutdown of the server mid-stream. The shutdown waits for the walsender, which waits
     * for this connection: it completes once the test has finished the connection, and the
     * server is started again then.
     */
    private long shutDown(Ending context, long[] made, boolean nonblocking) throws Exception {
        Server.psql("CREATE TABLE IF NOT EXISTS ends_shutdown (id int)");
        String slot = slot("ends_shutdown", "test_decoding");
        long conn = made[0] = open(transport, true, nonblocking, null);
        Stream run = start(conn, context, slot);
        Server.write("INSERT INTO ends_shutdown VALUES (1)");
        context.awaitChanges(3, DELIVERY);
        Thread stopper = new Thread(() -> {
            try {
                TestDatabase.stopServer();
            } catch (IllegalStateException e) {
                e.printStackTrace();
            }
        }, "server shutdown");
        stopper.start();
        afterFinish.add(() -> {
            try {
                stopper.join(120_000);
            } catch (InterruptedException e) {
                Thread.currentThread().interrupt();
            }
            TestDatabase.startServer();
        });
        run.awaitEnd(DELIVERY);
        return conn;
    }

    // --- Outside the table ------------------------------------------------------------------------

    /**
     * sslmode=verify-full against the cluster's own CA, the host named as the certificate names
     * it (by its address, or by its name with the address as hostaddr) or by another name: the
     * right host connects over TLS and streams; another name is refused by libpq before anything
     * is sent, with libpq's text in PQerrorMessage, and a run on that connection tells the same
     * text as its end.
     */
    @StartsLinuxPrograms
    @ParameterizedTest(name = "host {0}, hostaddr {1}: connects {2}")
    @CsvSource({"127.0.0.1, , true", "tidewire.test, 127.0.0.1, true", "wrong.tidewire.test, 127.0.0.1, false"})
    void verifyFullConnectsToTheRightHostOnly(String host, String hostaddr, boolean connects) throws Exception {
        assumeTrue(Transport.TLS.unavailable() == null, Transport.TLS.unavailable());
        List<String> extra = new ArrayList<>(List.of("host", host));
        if (hostaddr != null) extra.addAll(List.of("hostaddr", hostaddr));
        String[][] params = TestDatabase.params(true, Transport.TLS, extra.toArray(new String[0]));
        assertEquals("verify-full", params[1][Arrays.asList(params[0]).indexOf("sslmode")]);
        long conn = LTideWire.PQconnectdbParams(params[0], params[1], 0);
        assertNotEquals(0, conn);
        try {
            Ending context = new Ending("ends_verify");
            if (connects) {
                assertEquals(0, LTideWire.PQstatus(conn), LTideWire.PQerrorMessage(conn));
                assertNotEquals(0, LTideWire.PQgetssl(conn), "TLS in use");
                String slot = slot("ends_verify", "test_decoding");
                Server.psql("CREATE TABLE IF NOT EXISTS ends_verify (id int)");
                Stream run = start(conn, context, slot);
                Server.write("INSERT INTO ends_verify VALUES (1)");
                context.awaitChanges(3, DELIVERY);
                run.abortAndAwait(ONE_WAIT);
                assertReported(StreamContext.END_ABORTED, null, "(?s).+", context);
                assertAfter(After.USABLE, conn, false);
                return;
            }
            assertEquals(CONNECTION_BAD, LTideWire.PQstatus(conn));
            assertEquals(0, LTideWire.PQgetssl(conn));
            String refused = LTideWire.PQerrorMessage(conn);
            // libpq's own words, which its versions phrase a little differently.
            String mismatch = "(?s).*server certificate for \"127\\.0\\.0\\.1\".* does not match host name \"wrong\\.tidewire\\.test\"";
            assertMatches(mismatch + ".*\n", refused, "PQerrorMessage");
            start(conn, context, "ends_verify").awaitEnd(ONE_WAIT);
            assertReported(StreamContext.END_CONNECTION_LOST, null, mismatch + ".*", context);
            assertEquals(refused, LTideWire.PQerrorMessage(conn), "the run leaves libpq's reason as it was");
            assertTrue(context.getEndMessage().contains(refused.trim()), "[" + context.getEndMessage() + "] tells [" + refused + "]");
            assertEquals(CONNECTION_BAD, LTideWire.PQstatus(conn));
        } finally {
            if (endRuns()) LTideWire.PQfinish(conn);
        }
    }


    @Test
    void noConnectionIsAnInvalidArgument() {
        Ending context = new Ending("none");
        LTideWire.logstream(0, "none", context, context);
        assertReported(StreamContext.END_INVALID_ARGUMENT, null, "(?s).+", context);
    }

    /** A context that is no StreamContext gets streamEnded by its name and signature alone. */
    @StartsLinuxPrograms
    @Test
    void plainContextWithStreamEndedIsTold() throws Exception {
        PlainEndingContext plain = new PlainEndingContext(new StreamContext("ends_plain_nosuch", 0));
        long conn = open(true, false, null);
        try {
            Thread run = new Thread(() -> LTideWire.logstream(conn, "ends_plain_nosuch", new ChangeReceiver.Queued(), plain));
            run.start();
            run.join(ONE_WAIT.toMillis());
            assertFalse(run.isAlive());
            assertEquals(List.of("streamEnded 4 42704", "error flag true"), plain.calls);
            assertMatches("(?s).*replication slot \"ends_plain_nosuch\" does not exist.*", plain.message, "message");
            assertAfter(After.USABLE, conn, false);
        } finally {
            LTideWire.PQfinish(conn);
        }
    }

    /** The methods every context has, handed to a StreamContext, and a private streamEnded of its own. */
    static final class PlainEndingContext extends StreamingProtocolTest.PlainContext {
        final List<String> calls = Collections.synchronizedList(new ArrayList<>());
        volatile String message;

        PlainEndingContext(StreamContext into) {
            super(into);
        }

        @Override
        public void setErrorReportedByLPQWrapper(boolean reported) { calls.add("error flag " + reported); }

        @SuppressWarnings("unused") // called by the run
        private void streamEnded(int reason, String sqlState, String text) {
            calls.add("streamEnded " + reason + " " + sqlState);
            message = text;
        }
    }

    /**
     * A confirmation on a blocking idle connection keeps what a failed query left in the
     * connection's error message and adds its own reason.
     */
    @StartsLinuxPrograms
    @Test
    void feedbackAfterAFailedQueryKeepsTheQuerysError() {
        long conn = open(true, false, null);
        try {
            long res = LTideWire.PQexec(conn, "START_REPLICATION SLOT \"ends_feedback_nosuch\" LOGICAL 0/0");
            LTideWire.PQclear(res);
            String queryError = LTideWire.PQerrorMessage(conn);
            assertEquals("ERROR:  replication slot \"ends_feedback_nosuch\" does not exist\n", queryError);
            assertFalse(LTideWire.sendFeedback(conn, 0x10, new StreamContext("ends_feedback_nosuch", 0)));
            String after = LTideWire.PQerrorMessage(conn);
            assertTrue(after.startsWith(queryError) && after.contains("no COPY in progress"), "[" + after + "]");
            assertEquals(0, LTideWire.PQisnonblocking(conn));
            assertAfter(After.USABLE, conn, false);
        } finally {
            LTideWire.PQfinish(conn);
        }
    }

    /**
     * Confirmations from another thread race the end of the stream, failing once the COPY is
     * over: the run's end tells only what arose at its own end, and leaves the caller's mode and
     * an idle connection, whichever of them came last.
     */
    @ParameterizedTest(name = "non-blocking caller: {0}")
    @ValueSource(booleans = {false, true})
    void confirmationsRacingTheEndLeaveItsReportAndTheCallersMode(boolean nonblocking) throws Exception {
        for (int round = 0; round < 10; round++) {
            try (FakeReplicationServer server = new FakeReplicationServer()) {
                long conn = StreamingProtocolTest.connect(server.port());
                AtomicBoolean stop = new AtomicBoolean();
                Thread confirmer = null;
                try {
                    Ending context = new Ending("slot");
                    Stream run = streamOneChange(server, conn, nonblocking, context);
                    confirmer = confirmUntil(stop, conn, context);
                    Thread drain = new Thread(() -> {
                        while (!stop.get()) server.receivedCopyData(Duration.ofMillis(50));
                    }, "server reading updates");
                    drain.setDaemon(true);
                    drain.start();
                    StreamingTest.sleep(20);
                    server.endCopy();
                    run.awaitEnd(ONE_WAIT);
                    StreamingTest.sleep(20); // failed confirmations after the end
                    stop.set(true);
                    confirmer.join(ONE_WAIT.toMillis());
                    assertFalse(confirmer.isAlive());
                    assertReported(StreamContext.END_SERVER_ENDED, null, "(?s).+", context);
                    assertFalse(context.getEndMessage().contains("no COPY in progress"),
                            "round " + round + ": the end reports a confirmation's failure: " + context.getEndMessage());
                    assertEquals(nonblocking ? 1 : 0, LTideWire.PQisnonblocking(conn), "round " + round);
                    assertEquals(PQTRANS_IDLE, LTideWire.PQtransactionStatus(conn), "round " + round);
                } finally {
                    stop.set(true);
                    if (confirmer != null) confirmer.join(ONE_WAIT.toMillis());
                    LTideWire.PQfinish(conn);
                }
            }
        }
    }

    /**
     * The server closes the connection while another thread confirms as fast as it can: whichever
     * of the two finds the connection broken, the run ends with libpq's own reason, once, never
     * with a text that a later call on the broken connection added ("connection not open", "no
     * COPY in progress") and never after a wait on the socket libpq had closed ("Bad file
     * descriptor").
     */
    @ParameterizedTest(name = "non-blocking caller: {0}")
    @ValueSource(booleans = {false, true})
    void aBreakThatAConfirmationFindsIsReportedWithItsCause(boolean nonblocking) throws Exception {
        for (int round = 0; round < 10; round++) {
            try (FakeReplicationServer server = new FakeReplicationServer()) {
                long conn = StreamingProtocolTest.connect(server.port());
                AtomicBoolean stop = new AtomicBoolean();
                Thread confirmer = null;
                try {
                    Ending context = new Ending("slot");
                    Stream run = streamOneChange(server, conn, nonblocking, context);
                    confirmer = confirmUntil(stop, conn, context);
                    StreamingTest.sleep(20);
                    server.closeConnection();
                    run.awaitEnd(ONE_WAIT);
                    stop.set(true);
                    confirmer.join(ONE_WAIT.toMillis());
                    assertFalse(confirmer.isAlive());
                    assertReported(StreamContext.END_CONNECTION_LOST, null,
                            "(?s).*(server closed the connection unexpectedly|could not send data to server).*", context);
                    String said = context.getEndMessage();
                    for (String later : List.of("connection not open", "no COPY in progress", "Bad file descriptor",
                            "select() failed")) {
                        assertFalse(said.contains(later), "round " + round + ": " + said);
                        assertFalse(LTideWire.PQerrorMessage(conn).contains(later),
                                "round " + round + ": " + LTideWire.PQerrorMessage(conn));
                    }
                    assertEquals(CONNECTION_BAD, LTideWire.PQstatus(conn));
                } finally {
                    stop.set(true);
                    if (confirmer != null) confirmer.join(ONE_WAIT.toMillis());
                    LTideWire.PQfinish(conn);
                }
            }
        }
    }

    /** Starts a thread that confirms ever higher positions from 0x10 on, as fast as it can, until `stop`. */
    private static Thread confirmUntil(AtomicBoolean stop, long conn, Ending context) {
        Thread confirmer = new Thread(() -> {
            for (long lsn = 0x10; !stop.get(); lsn++) LTideWire.sendFeedback(conn, lsn, context);
        }, "confirmer");
        confirmer.start();
        return confirmer;
    }

    /**
     * Starts a run of `context` on `conn` (made non-blocking first if asked) against the fake
     * server, which opens the stream and sends the change "before" at 0x10; returns once the
     * context has it.
     */
    private static Stream streamOneChange(FakeReplicationServer server, long conn, boolean nonblocking, Ending context)
            throws Exception {
        if (nonblocking) assertEquals(0, LTideWire.PQsetnonblocking(conn, 1));
        Stream run = new Stream(conn, context, context);
        run.start("slot");
        server.expectQuery();
        server.startCopyBoth();
        server.sendXLogData(0x10, "before");
        context.awaitChanges(1, DELIVERY);
        return run;
    }

    // --- The fake server: what a real server will not send ---------------------------------------

    static java.util.stream.Stream<Arguments> scriptedEnds() {
        List<Arguments> cases = new ArrayList<>();
        Object[][] table = {
            {"keepalive of 17 bytes", (Consumer<FakeReplicationServer>) s -> s.sendRaw(message('k', 17)),
                StreamContext.END_PROTOCOL, null, "(?s).*too small: 17", "", After.LEFT_IN_COPY},
            {"XLogData of 25 bytes", (Consumer<FakeReplicationServer>) s -> s.sendRaw(message('w', 25)),
                StreamContext.END_PROTOCOL, null, "(?s).*too small: 25", "", After.LEFT_IN_COPY},
            {"XLogData of its type alone", (Consumer<FakeReplicationServer>) s -> s.sendRaw(message('w', 1)),
                StreamContext.END_PROTOCOL, null, "(?s).*too small: 1", "", After.LEFT_IN_COPY},
            {"server ends the stream", (Consumer<FakeReplicationServer>) FakeReplicationServer::endCopy,
                StreamContext.END_SERVER_ENDED, null, "(?s).+", "", After.USABLE},
            {"server error mid-stream", (Consumer<FakeReplicationServer>) s -> {
                s.sendError("XX000", "decoding failed on the server");
                s.sendReadyForQuery();
            }, StreamContext.END_SERVER_ERROR, "XX000", "(?s).*decoding failed on the server.*",
                "ERROR:  decoding failed on the server\n", After.USABLE},
            {"server closes the socket", (Consumer<FakeReplicationServer>) FakeReplicationServer::closeConnection,
                StreamContext.END_CONNECTION_LOST, null, "(?s).*server closed the connection unexpectedly.*",
                CLOSED, After.BROKEN},
        };
        for (Object[] row : table) {
            for (boolean nonblocking : new boolean[] {false, true}) {
                Object[] args = Arrays.copyOf(row, row.length + 1);
                args[row.length] = nonblocking;
                cases.add(Arguments.of(args));
            }
        }
        return cases.stream();
    }

    /**
     * The fake server opens the stream, sends one change and then what the row says. A server
     * that gets the run's CopyDone ends its side of the COPY, as servers do, and answers the
     * next query.
     */
    @ParameterizedTest(name = "{0}, non-blocking caller: {7}")
    @MethodSource("scriptedEnds")
    void eachScriptedEndIsReported(String name, Consumer<FakeReplicationServer> script, int reason, String sqlState,
            String message, String errorMessage, After after, boolean nonblocking) throws Exception {
        try (FakeReplicationServer server = new FakeReplicationServer()) {
            long conn = StreamingProtocolTest.connect(server.port());
            try {
                Ending context = new Ending("slot");
                Stream run = streamOneChange(server, conn, nonblocking, context);
                script.accept(server);
                run.awaitEnd(ONE_WAIT);
                if (after == After.LEFT_IN_COPY) {
                    assertFalse(server.awaitClientCopyDone(Duration.ofSeconds(1)), "the run ended the COPY");
                }
                assertEquals(List.of(new Change("before", 0x10)), context.changes());
                assertReported(reason, sqlState, message, context);
                assertMatches(errorMessage, LTideWire.PQerrorMessage(conn), "PQerrorMessage");
                if (after == After.USABLE) {
                    assertEquals(nonblocking ? 1 : 0, LTideWire.PQisnonblocking(conn), "the caller's blocking mode");
                    assertEquals(0, LTideWire.PQstatus(conn), LTideWire.PQerrorMessage(conn));
                    assertEquals(PQTRANS_IDLE, LTideWire.PQtransactionStatus(conn), "every result of the stream was read");
                    assertEquals(1, LTideWire.PQsendQuery(conn, "SET application_name = 'next'"));
                    assertEquals("SET application_name = 'next'", server.expectQuery());
                    server.answerQuery("SET");
                    assertEquals(PGRES_COMMAND_OK, nextResultStatus(conn), LTideWire.PQerrorMessage(conn));
                    assertEquals(-1, nextResultStatus(conn));
                } else {
                    assertAfter(after, conn, nonblocking);
                }
            } finally {
                LTideWire.PQfinish(conn);
            }
        }
    }

    // --- What standard error tells, in a child JVM -----------------------------------------------

    private static final String FINAL_LINE = "inside libpq logstream, error flag set!\n";
    private static final String STARTED = "ZORQ: starting log streaming (slot slot) at lsn 0\nZORQ: initiated streaming\n";
    private static final String KEEPALIVE = "Keep alive message from server for slot\n";

    /**
     * A reply request that the context does not answer ends the run with a line that says so;
     * an abort ends it with no line of failure. Either way the run ends the COPY, and the server
     * that ends its side too gets an idle connection back.
     */
    @ParameterizedTest
    @ValueSource(strings = {"reply", "abort"})
    void standardErrorTellsTheEnd(String end) throws Exception {
        try (FakeReplicationServer server = new FakeReplicationServer()) {
            CompletableFuture<ChildJvm.Result> child =
                    CompletableFuture.supplyAsync(() -> ChildJvm.run(
                            EndingChild.class, String.valueOf(server.port()), end));
            server.expectQuery(Duration.ofSeconds(60));
            server.startCopyBoth();
            if (end.equals("reply")) {
                server.sendKeepalive(0x200, true);
            } else {
                server.sendXLogData(0x10, "one");
            }
            assertTrue(server.awaitClientCopyDone(FakeReplicationServer.DEFAULT_WAIT), "the run ended its side of the COPY");
            server.endCopy();
            ChildJvm.Result result = child.get(150, TimeUnit.SECONDS);
            assertEquals(0, result.exitCode(), result.stdout() + result.stderr());
            String stderr = result.stderr();
            if (end.equals("reply")) {
                assertEquals("REPLY_REQUESTED idle\n", result.stdout(), stderr);
                assertTrue(stderr.startsWith(STARTED + KEEPALIVE) && stderr.endsWith(FINAL_LINE), stderr);
                String told = stderr.substring((STARTED + KEEPALIVE).length(), stderr.length() - FINAL_LINE.length());
                assertTrue(told.matches("ZORQ: [^\n]*reply[^\n]*\n"), "the line that tells the end: [" + told + "]");
            } else {
                assertEquals("ABORTED idle\n", result.stdout(), stderr);
                assertEquals(STARTED + FINAL_LINE, stderr.replace(KEEPALIVE, ""));
            }
        }
    }

    /** The child JVM: one run against the fake server on the port given; prints the end and the connection's state. */
    public static final class EndingChild {
        public static void main(String[] args) {
            long conn = StreamingProtocolTest.connect(Integer.parseInt(args[0]));
            StreamContext context = new StreamContext("slot", 0);
            context.setAnswerReplyRequests(false);
            ChangeReceiver abortOnFirst = (text, lsn) -> context.setCallToAbortStreaming(true);
            LTideWire.logstream(conn, "slot", abortOnFirst, context);
            String state = LTideWire.PQtransactionStatus(conn) == PQTRANS_IDLE ? "idle" : "not idle";
            LTideWire.PQfinish(conn);
            System.out.print(StreamContext.endReasonName(context.getEndReason()) + " " + state + "\n");
        }
    }

    /** A message of `length` bytes: the type, then zeros. */
    static byte[] message(char type, int length) {
        byte[] bytes = new byte[length];
        bytes[0] = (byte) type;
        return bytes;
    }
}
