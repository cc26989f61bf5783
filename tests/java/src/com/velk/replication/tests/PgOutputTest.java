package com.velk.replication.tests;

import static com.velk.replication.tests.StreamingTest.DELIVERY;
import static com.velk.replication.tests.StreamingTest.ONE_WAIT;
import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertInstanceOf;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertSame;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assumptions.assumeTrue;

import com.velk.replication.backend.lpq.BinaryChangeReceiver;
import com.velk.replication.backend.lpq.LTideWire;
import com.velk.replication.backend.lpq.Lsn;
import com.velk.replication.backend.lpq.StreamContext;
import com.velk.replication.backend.lpq.pgoutput.PgOutputDecoder;
import com.velk.replication.backend.lpq.pgoutput.PgOutputException;
import com.velk.replication.backend.lpq.pgoutput.PgOutputMessage;
import com.velk.replication.backend.lpq.pgoutput.PgOutputMessage.Relation;
import com.velk.replication.backend.lpq.pgoutput.PgOutputOptions;
import com.velk.replication.backend.lpq.pgoutput.PgOutputReceiver;
import com.velk.replication.backend.lpq.pgoutput.TransactionAssembler;
import com.velk.replication.backend.lpq.pgoutput.TransactionAssembler.Transaction;
import com.velk.replication.backend.lpq.pgoutput.TupleData;
import com.velk.replication.testkit.FakeReplicationServer;
import com.velk.replication.testkit.StartsLinuxPrograms;
import com.velk.replication.testkit.TestDatabase;
import com.velk.replication.tests.StreamingTest.Server;
import com.velk.replication.tests.StreamingTest.Stream;
import java.nio.ByteBuffer;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.HexFormat;
import java.util.List;
import java.util.Set;
import java.util.concurrent.atomic.AtomicReference;
import java.util.stream.Collectors;
import java.util.stream.IntStream;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;

/**
 * pgoutput streamed from the test server and decoded through the receiver into typed messages:
 * column values in text and binary form against what the server itself gives for the row, TOAST
 * values left unchanged, every replica identity, truncates, logical messages, origins, a table
 * altered mid-stream, streamed transactions with rolled-back savepoints and aborts put together
 * by the assembler, two-phase transactions, and real messages cut short or damaged.
 *
 * <p>Each protocol version the server takes is tried where it matters: 1 to 3 on PostgreSQL 15,
 * 4 from 16 on (1 on 12 and 13, 1 and 2 on 14). Every stream ends with a row inserted into a
 * sentinel table that every publication carries, so a test waits for exactly its own changes.
 */
@StartsLinuxPrograms
class PgOutputTest {
    static final int PGRES_COMMAND_OK = 1;
    static final int PGRES_TUPLES_OK = 2;
    static final String SENTINEL = "pgo_sentinel";

    static int serverVersion;

    private final List<String> slots = new ArrayList<>();
    private final List<String> cleanup = new ArrayList<>();

    @BeforeAll
    static void readServerVersion() {
        long conn = Sql.connect(false);
        try {
            serverVersion = LTideWire.PQserverVersion(conn);
        } finally {
            LTideWire.PQfinish(conn);
        }
        Server.psql("CREATE TABLE IF NOT EXISTS " + SENTINEL + " (n int)");
    }

    @AfterEach
    void dropWhatTheTestMade() {
        for (String slot : slots) Server.dropSlot(slot);
        for (int i = cleanup.size() - 1; i >= 0; i--) Server.psql(cleanup.get(i));
    }

    /** The protocol versions tried on this server. */
    static IntStream protocols() {
        int highest = PgOutputOptions.highestProtoVersion(serverVersion);
        return highest == 4 ? IntStream.of(4) : IntStream.rangeClosed(1, highest);
    }

    static int highest() {
        return PgOutputOptions.highestProtoVersion(serverVersion);
    }

    // --- Fixture ---------------------------------------------------------------------------------

    /** Runs SQL through psql, with `undo` run after the test (in reverse order of registration). */
    void make(String sql, String undo) {
        Server.psql(sql);
        cleanup.add(undo);
    }

    /** A publication of these tables and the sentinel. */
    String publication(String name, String tables) {
        make("CREATE PUBLICATION " + name + " FOR TABLE " + tables + ", " + SENTINEL, "DROP PUBLICATION " + name);
        return name;
    }

    String slot(String name) {
        Server.createSlot(name, "pgoutput");
        slots.add(name);
        return name;
    }

    String twoPhaseSlot(String name) {
        Server.psql("SELECT pg_create_logical_replication_slot('" + name + "', 'pgoutput', false, true)");
        slots.add(name);
        return name;
    }

    /** One message as the receiver got it: its bytes, its decoding and the run's position. */
    record Received(byte[] bytes, PgOutputMessage message, long lsn) {}

    /**
     * A receiver that keeps each change's bytes and hands it on to a PgOutputReceiver, whose
     * handler keeps the decoded message and feeds an assembler.
     */
    static final class Capture implements BinaryChangeReceiver {
        final List<Received> received = new ArrayList<>();
        final List<Transaction> transactions = new ArrayList<>();
        final List<PgOutputMessage> outside = new ArrayList<>();
        final PgOutputReceiver typed;
        private byte[] current;
        private boolean sentinelCommitted;

        Capture(PgOutputDecoder decoder) {
            TransactionAssembler assembler = new TransactionAssembler(new TransactionAssembler.Handler() {
                @Override
                public void committed(Transaction transaction, long lsn) {
                    transactions.add(transaction);
                    if (transaction.changes().stream().anyMatch(PgOutputTest::isSentinel)) sentinelCommitted = true;
                }

                @Override
                public void outsideTransaction(PgOutputMessage message, long lsn) {
                    outside.add(message);
                }
            });
            typed = new PgOutputReceiver(decoder, (message, lsn) -> {
                received.add(new Received(current, message, lsn));
                assembler.handle(message, lsn);
            });
        }

        @Override
        public synchronized void changeReceived(ByteBuffer change, long lsn) {
            current = new byte[change.remaining()];
            change.duplicate().get(current);
            typed.changeReceived(change, lsn);
            notifyAll();
        }

        synchronized void await(java.util.function.Predicate<PgOutputMessage> condition, Stream stream, String what)
                throws InterruptedException {
            long end = System.nanoTime() + DELIVERY.toNanos();
            while (messages().stream().noneMatch(condition) && stream.running() && System.nanoTime() < end) wait(100);
            assertTrue(messages().stream().anyMatch(condition), what + " did not arrive; got " + messages());
        }

        synchronized void awaitSentinel(Stream stream) throws InterruptedException {
            long end = System.nanoTime() + DELIVERY.toNanos();
            while (!sentinelCommitted && stream.running() && System.nanoTime() < end) wait(100);
            assertTrue(sentinelCommitted, "the sentinel's transaction did not arrive; got " + messages());
        }

        synchronized List<PgOutputMessage> messages() {
            return received.stream().map(Received::message).toList();
        }

        /**
         * The committed transactions but the sentinel's and those without changes (servers before
         * 15 send a Begin and Commit for every transaction, whether it touched a published table
         * or not).
         */
        synchronized List<Transaction> transactions() {
            return transactions.stream().filter(transaction -> !transaction.changes().isEmpty()
                    && transaction.changes().stream().noneMatch(PgOutputTest::isSentinel)).toList();
        }

        /** The row changes of the test's own tables, in the order they came. */
        synchronized List<PgOutputMessage.Change> rows() {
            List<PgOutputMessage.Change> rows = new ArrayList<>();
            for (PgOutputMessage message : messages()) {
                if (isSentinel(message)) continue;
                if (message instanceof PgOutputMessage.Insert || message instanceof PgOutputMessage.Update
                        || message instanceof PgOutputMessage.Delete) {
                    rows.add((PgOutputMessage.Change) message);
                }
            }
            return rows;
        }
    }

    /** A replication connection whose walsender spills or streams above 64 kB when asked. */
    static long replicationConnection(boolean smallWorkMemory) {
        String[][] params = TestDatabase.params(true);
        List<String> keys = new ArrayList<>(List.of(params[0]));
        List<String> values = new ArrayList<>(List.of(params[1]));
        if (smallWorkMemory) {
            keys.add("options");
            values.add("-c logical_decoding_work_mem=64kB");
        }
        long conn = LTideWire.PQconnectdbParams(keys.toArray(new String[0]), values.toArray(new String[0]), 0);
        assertEquals(Sql.CONNECTION_OK, LTideWire.PQstatus(conn), LTideWire.PQerrorMessage(conn));
        return conn;
    }

    /** Streams the slot from its start until the sentinel's transaction has arrived. */
    Capture stream(String slot, PgOutputOptions options) throws InterruptedException {
        return stream(slot, options, false);
    }

    Capture stream(String slot, PgOutputOptions options, boolean smallWorkMemory) throws InterruptedException {
        Server.write("INSERT INTO " + SENTINEL + " VALUES (1)");
        StreamContext context = new StreamContext(slot, 0);
        options.applyTo(context);
        Capture capture = new Capture(new PgOutputDecoder(options));
        try (Stream stream = new Stream(replicationConnection(smallWorkMemory), context, capture)) {
            stream.start();
            capture.awaitSentinel(stream);
            stream.abortAndAwait(ONE_WAIT);
        }
        return capture;
    }

    /** Runs each statement in a transaction of its own, flushed at commit (one psql call runs one transaction). */
    static void commitEach(String... statements) {
        for (String statement : statements) Server.write(statement);
    }

    /** A plain connection with commits flushed at once, for a workload whose steps interleave. */
    static long session() {
        long conn = Sql.connect(false);
        run(conn, "SET synchronous_commit = on");
        return conn;
    }

    /** Runs each statement on its own, checking that it succeeded; returns the last one's first value. */
    static String run(long conn, String... statements) {
        String value = null;
        for (String statement : statements) {
            long res = LTideWire.PQexec(conn, statement);
            try {
                int status = LTideWire.PQresultStatus(res);
                assertTrue(status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK,
                        statement + ": " + LTideWire.PQresultErrorMessage(res));
                value = status == PGRES_TUPLES_OK && LTideWire.PQntuples(res) > 0 ? LTideWire.PQgetvalue(res, 0, 0) : null;
            } finally {
                LTideWire.PQclear(res);
            }
        }
        return value;
    }

    static boolean isSentinel(PgOutputMessage message) {
        return message instanceof PgOutputMessage.Insert insert && insert.relation().name().equals(SENTINEL);
    }

    static List<String> texts(TupleData tuple) {
        List<String> texts = new ArrayList<>();
        for (int i = 0; i < tuple.size(); i++) texts.add(tuple.text(i));
        return texts;
    }

    // --- Column values ----------------------------------------------------------------------------

    static java.util.stream.Stream<Arguments> protocolsAndForms() {
        return protocols().boxed().flatMap(version -> java.util.stream.Stream.of(
                Arguments.of(version, false), Arguments.of(version, true)));
    }

    /**
     * Each column of a row of common types, and of a row of NULLs, decodes to exactly what the
     * server gives for it: {@code col::text} in text form, the type's send function in binary.
     */
    @ParameterizedTest(name = "proto_version {0}, binary {1}")
    @MethodSource("protocolsAndForms")
    void valuesAreWhatTheServerGives(int protoVersion, boolean binary) throws Exception {
        assumeTrue(!binary || serverVersion >= 140000, "binary needs PostgreSQL 14");
        make("CREATE TYPE pgo_mood AS ENUM ('sad', 'ok', 'happy')", "DROP TYPE pgo_mood");
        make("CREATE DOMAIN pgo_positive AS int CHECK (VALUE > 0)", "DROP DOMAIN pgo_positive");
        make("CREATE TABLE pgo_types (id int PRIMARY KEY, i2 smallint, i8 bigint, num numeric(24,6), f8 float8,"
                + " t text, bt bytea, b bool, d date, ts timestamp, tstz timestamptz, tm time, iv interval, u uuid,"
                + " j json, jb jsonb, ai int[], at text[], mood pgo_mood, pos pgo_positive)", "DROP TABLE pgo_types");
        String slot = slot("pgo_types_slot");
        PgOutputOptions options = PgOutputOptions.builder(publication("pgo_types_pub", "pgo_types"))
                .protoVersion(protoVersion).binary(binary).build(serverVersion);
        Server.write("INSERT INTO pgo_types VALUES (1, -32768, 9223372036854775807, 123456789012345678.123456,"
                + " -1.5e300, U&'Gr\\00FC\\00DFe \\65E5 \\+01F600 \"q\" a\\005Cb', '\\x00ff10'::bytea, true,"
                + " '2024-02-29', '2024-02-29 13:14:15.123456', '2024-02-29 13:14:15.654321+05:30',"
                + " '23:59:59.999999', '1 year 2 mons 3 days 04:05:06', 'a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11',"
                + " '{\"a\": [1, 2.5, \"x\"]}', '{\"b\": {\"c\": null}, \"a\": 1}', '{1,NULL,3}',"
                + " '{\"with space\",\"quo\\\"te\",NULL}', 'happy', 42);"
                + " INSERT INTO pgo_types (id) VALUES (2)");
        Capture capture = stream(slot, options);

        List<String> columns = List.of(Server.psql("SELECT string_agg(attname, ',' ORDER BY attnum) FROM pg_attribute"
                + " WHERE attrelid = 'pgo_types'::regclass AND attnum > 0 AND NOT attisdropped").split(","));
        List<String> senders = functions("typsend");
        List<String> outputs = functions("typoutput");
        List<PgOutputMessage.Change> rows = capture.rows();
        assertEquals(2, rows.size(), rows.toString());
        Relation relation = ((PgOutputMessage.Insert) rows.get(0)).relation();
        assertEquals(columns, relation.columns().stream().map(Relation.Column::name).toList());
        // Type messages describe the enum, and the domain by its base type, before the relation.
        Set<String> types = capture.messages().stream().filter(m -> m instanceof PgOutputMessage.Type)
                .map(m -> ((PgOutputMessage.Type) m).name()).collect(Collectors.toSet());
        assertEquals(Set.of("pgo_mood", "int4"), types);

        for (int row = 0; row < 2; row++) {
            TupleData tuple = ((PgOutputMessage.Insert) rows.get(row)).newTuple();
            assertEquals(columns.size(), tuple.size());
            StringBuilder query = new StringBuilder("SELECT ");
            for (int i = 0; i < columns.size(); i++) {
                if (i > 0) query.append(" || ',' || ");
                // The output function is what col::text calls, but for bool, whose cast spells 'true'.
                String value = binary ? senders.get(i) + "(" + columns.get(i) + ")"
                        : "convert_to(" + outputs.get(i) + "(" + columns.get(i) + ")::text, 'UTF8')";
                query.append("coalesce(encode(").append(value).append(", 'hex'), 'NULL')");
            }
            String[] expected = Server.psql(query + " FROM pgo_types WHERE id = " + (row + 1)).split(",", -1);
            for (int i = 0; i < columns.size(); i++) {
                String column = columns.get(i) + " of row " + (row + 1);
                if (expected[i].equals("NULL")) {
                    assertEquals(TupleData.NULL, tuple.kind(i), column);
                    assertNull(tuple.bytes(i), column);
                    continue;
                }
                byte[] bytes = HexFormat.of().parseHex(expected[i]);
                assertEquals(binary ? TupleData.BINARY : TupleData.TEXT, tuple.kind(i), column);
                assertArrayEquals(bytes, tuple.bytes(i), column);
                if (!binary) assertEquals(new String(bytes, StandardCharsets.UTF_8), tuple.text(i), column);
            }
        }
        if (!binary) {
            TupleData first = ((PgOutputMessage.Insert) rows.get(0)).newTuple();
            assertEquals("Gr\u00fc\u00dfe \u65e5 \uD83D\uDE00 \"q\" a\\b", first.text(relation.columnIndex("t")));
            assertEquals("{\"with space\",\"quo\\\"te\",NULL}", first.text(relation.columnIndex("at")));
            assertEquals(Server.psql("SELECT tstz::text FROM pgo_types WHERE id = 1"), first.text(relation.columnIndex("tstz")));
            assertEquals("t", first.text(relation.columnIndex("b")));
        }
    }

    /** The names of one I/O function of each column's type of pgo_types, in column order. */
    static List<String> functions(String function) {
        return List.of(Server.psql("SELECT string_agg(t." + function + "::regproc::text, ',' ORDER BY a.attnum)"
                + " FROM pg_attribute a JOIN pg_type t ON t.oid = a.atttypid"
                + " WHERE a.attrelid = 'pgo_types'::regclass AND a.attnum > 0 AND NOT a.attisdropped").split(","));
    }

    // --- Row changes ------------------------------------------------------------------------------

    /** An update that leaves a large out-of-line value as it was sends it as 'u', not its bytes. */
    @Test
    void anUnchangedToastValueIsMarkedNotSent() throws Exception {
        make("CREATE TABLE pgo_toast (id int PRIMARY KEY, big text, n int)", "DROP TABLE pgo_toast");
        Server.psql("ALTER TABLE pgo_toast ALTER COLUMN big SET STORAGE EXTERNAL");
        String slot = slot("pgo_toast_slot");
        PgOutputOptions options = PgOutputOptions.builder(publication("pgo_toast_pub", "pgo_toast")).build(serverVersion);
        commitEach("INSERT INTO pgo_toast SELECT 1, string_agg(md5(i::text), '' ORDER BY i) || U&'\\+01F600', 1"
                + " FROM generate_series(1, 400) i", "UPDATE pgo_toast SET n = 2", "UPDATE pgo_toast SET big = 'small'");
        String big = Server.psql("SELECT encode(convert_to(string_agg(md5(i::text), '' ORDER BY i)"
                + " || U&'\\+01F600', 'UTF8'), 'hex') FROM generate_series(1, 400) i");
        Capture capture = stream(slot, options);
        List<PgOutputMessage.Change> rows = capture.rows();
        assertEquals(3, rows.size(), rows.toString());
        TupleData inserted = ((PgOutputMessage.Insert) rows.get(0)).newTuple();
        assertArrayEquals(HexFormat.of().parseHex(big), inserted.bytes(1));
        assertTrue(inserted.text(1).endsWith("\uD83D\uDE00"));
        PgOutputMessage.Update unchanged = (PgOutputMessage.Update) rows.get(1);
        assertNull(unchanged.oldTuple());
        assertEquals(TupleData.UNCHANGED_TOAST, unchanged.newTuple().kind(1));
        assertTrue(unchanged.newTuple().isUnchangedToast(1));
        assertNull(unchanged.newTuple().text(1));
        assertNull(unchanged.newTuple().bytes(1));
        assertEquals("2", unchanged.newTuple().text(2));
        assertEquals(Arrays.asList("1", "small", "2"), texts(((PgOutputMessage.Update) rows.get(2)).newTuple()));
    }

    /**
     * What an update and a delete send of the old row under each replica identity: the key when
     * the key changed (DEFAULT, USING INDEX), the whole row (FULL), and nothing to publish for a
     * table of identity NOTHING beyond its inserts.
     */
    @Test
    void replicaIdentitiesSendTheOldRowTheyName() throws Exception {
        make("CREATE TABLE pgo_id_d (id int PRIMARY KEY, v text)", "DROP TABLE pgo_id_d");
        make("CREATE TABLE pgo_id_f (id int PRIMARY KEY, v text)", "DROP TABLE pgo_id_f");
        Server.psql("ALTER TABLE pgo_id_f REPLICA IDENTITY FULL");
        make("CREATE TABLE pgo_id_i (id int PRIMARY KEY, code text NOT NULL, v text)", "DROP TABLE pgo_id_i");
        Server.psql("CREATE UNIQUE INDEX pgo_id_i_code ON pgo_id_i (code);"
                + " ALTER TABLE pgo_id_i REPLICA IDENTITY USING INDEX pgo_id_i_code");
        make("CREATE TABLE pgo_id_n (id int, v text)", "DROP TABLE pgo_id_n");
        Server.psql("ALTER TABLE pgo_id_n REPLICA IDENTITY NOTHING");
        make("CREATE PUBLICATION pgo_id_pub_n FOR TABLE pgo_id_n WITH (publish = 'insert')",
                "DROP PUBLICATION pgo_id_pub_n");
        String slot = slot("pgo_id_slot");
        PgOutputOptions options = PgOutputOptions.builder(publication("pgo_id_pub", "pgo_id_d, pgo_id_f, pgo_id_i"),
                "pgo_id_pub_n").build(serverVersion);
        commitEach("INSERT INTO pgo_id_d VALUES (1, 'a')", "UPDATE pgo_id_d SET v = 'b'", "UPDATE pgo_id_d SET id = 2",
                "DELETE FROM pgo_id_d",
                "INSERT INTO pgo_id_f VALUES (1, 'a')", "UPDATE pgo_id_f SET v = 'b'", "DELETE FROM pgo_id_f",
                "INSERT INTO pgo_id_i VALUES (1, 'c1', 'a')", "UPDATE pgo_id_i SET v = 'b'",
                "UPDATE pgo_id_i SET code = 'c2'", "DELETE FROM pgo_id_i",
                "INSERT INTO pgo_id_n VALUES (1, 'a')", "UPDATE pgo_id_n SET v = 'b'", "DELETE FROM pgo_id_n");
        Capture capture = stream(slot, options);
        List<PgOutputMessage.Change> rows = capture.rows();
        List<String> shape = rows.stream().map(change -> change.type() + ":" + relationOf(change).name().substring(7)
                + ":" + describeOld(change)).toList();
        assertEquals(List.of("I:d:-", "U:d:none", "U:d:key[1, null]", "D:d:key[2, null]",
                "I:f:-", "U:f:row[1, a]", "D:f:row[1, b]",
                "I:i:-", "U:i:none", "U:i:key[null, c1, null]", "D:i:key[null, c2, null]",
                "I:n:-"), shape);

        assertEquals(List.of(true, false), keys(relationOf(rows.get(0))));
        assertEquals(Relation.IDENTITY_DEFAULT, relationOf(rows.get(0)).replicaIdentity());
        assertEquals(List.of(true, true), keys(relationOf(rows.get(4))));
        assertEquals(Relation.IDENTITY_FULL, relationOf(rows.get(4)).replicaIdentity());
        assertEquals(List.of(false, true, false), keys(relationOf(rows.get(7))));
        assertEquals(Relation.IDENTITY_INDEX, relationOf(rows.get(7)).replicaIdentity());
        assertEquals(List.of(false, false), keys(relationOf(rows.get(11))));
        assertEquals(Relation.IDENTITY_NOTHING, relationOf(rows.get(11)).replicaIdentity());
        assertEquals(Arrays.asList("2", "b"), texts(((PgOutputMessage.Update) rows.get(2)).newTuple()));
    }

    static Relation relationOf(PgOutputMessage.Change change) {
        if (change instanceof PgOutputMessage.Insert insert) return insert.relation();
        if (change instanceof PgOutputMessage.Update update) return update.relation();
        return ((PgOutputMessage.Delete) change).relation();
    }

    static String describeOld(PgOutputMessage.Change change) {
        TupleData old = change instanceof PgOutputMessage.Update update ? update.oldTuple()
                : change instanceof PgOutputMessage.Delete delete ? delete.oldTuple() : null;
        if (change instanceof PgOutputMessage.Insert) return "-";
        if (old == null) return "none";
        return (old.isKey() ? "key" : "row") + texts(old);
    }

    static List<Boolean> keys(Relation relation) {
        return relation.columns().stream().map(Relation.Column::key).toList();
    }

    /** One truncate of several tables, CASCADE reaching a third, with RESTART IDENTITY; then a plain one. */
    @Test
    void truncatesNameEveryTableAndTheirOptions() throws Exception {
        make("CREATE TABLE pgo_tr_a (id serial PRIMARY KEY)", "DROP TABLE pgo_tr_a");
        make("CREATE TABLE pgo_tr_b (id int PRIMARY KEY, a int REFERENCES pgo_tr_a)", "DROP TABLE pgo_tr_b");
        make("CREATE TABLE pgo_tr_c (id serial PRIMARY KEY)", "DROP TABLE pgo_tr_c");
        String slot = slot("pgo_tr_slot");
        PgOutputOptions options = PgOutputOptions.builder(publication("pgo_tr_pub", "pgo_tr_a, pgo_tr_b, pgo_tr_c"))
                .build(serverVersion);
        commitEach("INSERT INTO pgo_tr_a DEFAULT VALUES", "INSERT INTO pgo_tr_b VALUES (1, 1)",
                "INSERT INTO pgo_tr_c DEFAULT VALUES", "TRUNCATE pgo_tr_a, pgo_tr_c RESTART IDENTITY CASCADE",
                "TRUNCATE pgo_tr_c");
        Capture capture = stream(slot, options);
        List<PgOutputMessage.Truncate> truncates = capture.messages().stream()
                .filter(m -> m instanceof PgOutputMessage.Truncate).map(m -> (PgOutputMessage.Truncate) m).toList();
        assertEquals(2, truncates.size(), truncates.toString());
        assertEquals(Set.of("pgo_tr_a", "pgo_tr_b", "pgo_tr_c"),
                truncates.get(0).relations().stream().map(Relation::name).collect(Collectors.toSet()));
        assertEquals(3, truncates.get(0).relations().size());
        assertTrue(truncates.get(0).cascade());
        assertTrue(truncates.get(0).restartIdentity());
        assertEquals(List.of("pgo_tr_c"), truncates.get(1).relations().stream().map(Relation::name).toList());
        assertFalse(truncates.get(1).cascade());
        assertFalse(truncates.get(1).restartIdentity());
        // Each truncate is a transaction of its own, its Relation messages before it.
        List<Transaction> transactions = capture.transactions();
        assertEquals(5, transactions.size(), transactions.toString());
        for (int i = 0; i < 2; i++) {
            List<PgOutputMessage.Change> changes = transactions.get(3 + i).changes();
            assertEquals(truncates.get(i), changes.get(changes.size() - 1));
        }
    }

    /** A transactional message comes inside its transaction; another at once, outside any. */
    @ParameterizedTest(name = "proto_version {0}")
    @MethodSource("protocols")
    void logicalMessagesComeWithTheirTransactionOrAlone(int protoVersion) throws Exception {
        assumeTrue(serverVersion >= 140000, "messages need PostgreSQL 14");
        make("CREATE TABLE pgo_msg (id int PRIMARY KEY)", "DROP TABLE pgo_msg");
        String slot = slot("pgo_msg_slot");
        PgOutputOptions options = PgOutputOptions.builder(publication("pgo_msg_pub", "pgo_msg"))
                .protoVersion(protoVersion).messages(true).build(serverVersion);
        long session = session();
        String transactional;
        String alone;
        try {
            transactional = run(session, "BEGIN", "INSERT INTO pgo_msg VALUES (1)",
                    "SELECT pg_logical_emit_message(true, 'pgo', U&'in \\+01F600')");
            run(session, "COMMIT");
            alone = run(session, "SELECT pg_logical_emit_message(false, 'pgo-alone', '\\x00ff01'::bytea)");
        } finally {
            LTideWire.PQfinish(session);
        }
        Capture capture = stream(slot, options);
        Transaction transaction = capture.transactions().get(0);
        PgOutputMessage.LogicalMessage inside = (PgOutputMessage.LogicalMessage) transaction.changes()
                .get(transaction.changes().size() - 1);
        assertTrue(inside.transactional());
        assertEquals("pgo", inside.prefix());
        assertArrayEquals("in \uD83D\uDE00".getBytes(StandardCharsets.UTF_8), inside.content());
        assertEquals(Lsn.parse(transactional).asLong(), inside.lsn());
        assertEquals(1, capture.outside.size(), capture.outside.toString());
        PgOutputMessage.LogicalMessage outside = (PgOutputMessage.LogicalMessage) capture.outside.get(0);
        assertFalse(outside.transactional());
        assertEquals("pgo-alone", outside.prefix());
        assertArrayEquals(new byte[] {0, (byte) 0xFF, 1}, outside.content());
        assertEquals(Lsn.parse(alone).asLong(), outside.lsn());
    }

    static java.util.stream.Stream<String> origins() {
        return java.util.stream.Stream.of("default", "any", "none");
    }

    /**
     * A transaction replayed from a replication origin carries an Origin message with the
     * origin's name and commit position; asked for origin "none", the server leaves it out.
     */
    @ParameterizedTest(name = "origin {0}")
    @MethodSource("origins")
    void originsAreNamedOrFilteredOut(String origin) throws Exception {
        assumeTrue(origin.equals("default") || serverVersion >= 160000, "the origin option needs PostgreSQL 16");
        make("CREATE TABLE pgo_origin (id int PRIMARY KEY)", "DROP TABLE pgo_origin");
        make("SELECT pg_replication_origin_create('pgo_upstream')", "SELECT pg_replication_origin_drop('pgo_upstream')");
        String slot = slot("pgo_origin_slot");
        PgOutputOptions.Builder builder = PgOutputOptions.builder(publication("pgo_origin_pub", "pgo_origin"));
        if (!origin.equals("default")) builder.origin(origin);
        PgOutputOptions options = builder.build(serverVersion);
        long session = session();
        try {
            run(session, "SELECT pg_replication_origin_session_setup('pgo_upstream')", "BEGIN",
                    "SELECT pg_replication_origin_xact_setup('0/ABCDEF', now())", "INSERT INTO pgo_origin VALUES (1)",
                    "COMMIT", "SELECT pg_replication_origin_session_reset()", "INSERT INTO pgo_origin VALUES (2)");
        } finally {
            LTideWire.PQfinish(session);
        }
        Capture capture = stream(slot, options);
        List<Transaction> transactions = capture.transactions();
        List<String> ids = transactions.stream().map(t -> ((PgOutputMessage.Insert) t.changes().get(t.changes().size() - 1))
                .newTuple().text(0)).toList();
        if (origin.equals("none")) {
            assertEquals(List.of("2"), ids);
            assertFalse(capture.messages().stream().anyMatch(m -> m instanceof PgOutputMessage.Origin));
        } else {
            assertEquals(List.of("1", "2"), ids);
            assertEquals("pgo_upstream", transactions.get(0).origin());
            assertNull(transactions.get(1).origin());
            PgOutputMessage.Origin message = (PgOutputMessage.Origin) capture.messages().stream()
                    .filter(m -> m instanceof PgOutputMessage.Origin).findFirst().orElseThrow();
            assertEquals(new PgOutputMessage.Origin(0xABCDEFL, "pgo_upstream"), message);
        }
    }

    /** A column added mid-stream: a new Relation replaces the old, and rows follow each in turn. */
    @ParameterizedTest(name = "proto_version {0}")
    @MethodSource("protocols")
    void aRelationChangedMidStreamReplacesTheOldOne(int protoVersion) throws Exception {
        make("CREATE TABLE pgo_alter (id int PRIMARY KEY, a text)", "DROP TABLE pgo_alter");
        String slot = slot("pgo_alter_slot");
        PgOutputOptions options = PgOutputOptions.builder(publication("pgo_alter_pub", "pgo_alter"))
                .protoVersion(protoVersion).build(serverVersion);
        commitEach("INSERT INTO pgo_alter VALUES (1, 'x')", "ALTER TABLE pgo_alter ADD COLUMN b int DEFAULT 7",
                "INSERT INTO pgo_alter VALUES (2, 'y', 8)", "UPDATE pgo_alter SET a = 'z' WHERE id = 1");
        Capture capture = stream(slot, options);
        int oid = Integer.parseInt(Server.psql("SELECT 'pgo_alter'::regclass::oid"));
        List<Relation> described = capture.messages().stream()
                .filter(m -> m instanceof Relation relation && relation.oid() == oid).map(m -> (Relation) m).toList();
        assertEquals(2, described.size(), described.toString());
        assertEquals(List.of("id", "a"), described.get(0).columns().stream().map(Relation.Column::name).toList());
        assertEquals(List.of("id", "a", "b"), described.get(1).columns().stream().map(Relation.Column::name).toList());
        assertSame(described.get(1), capture.typed.decoder().relation(oid));

        List<PgOutputMessage.Change> rows = capture.rows();
        assertSame(described.get(0), relationOf(rows.get(0)));
        assertEquals(Arrays.asList("1", "x"), texts(((PgOutputMessage.Insert) rows.get(0)).newTuple()));
        assertSame(described.get(1), relationOf(rows.get(1)));
        assertEquals(Arrays.asList("2", "y", "8"), texts(((PgOutputMessage.Insert) rows.get(1)).newTuple()));
        assertEquals(Arrays.asList("1", "z", "7"), texts(((PgOutputMessage.Update) rows.get(2)).newTuple()));
    }

    // --- Streamed and prepared transactions -----------------------------------------------------

    /** The versions with streaming, or version 2 alone where the server has none (skipped there). */
    static java.util.stream.Stream<Arguments> streamingModes() {
        return IntStream.rangeClosed(2, 4).filter(version -> version == 2 || version <= highest())
                .filter(version -> protocols().anyMatch(p -> p == version) || highest() < 2).boxed()
                .flatMap(version -> version == 4
                ? java.util.stream.Stream.of(Arguments.of(version, PgOutputOptions.Streaming.ON),
                        Arguments.of(version, PgOutputOptions.Streaming.PARALLEL))
                : java.util.stream.Stream.of(Arguments.of(version, PgOutputOptions.Streaming.ON)));
    }

    /**
     * Transactions larger than the walsender's 64 kB of decoding memory arrive in streamed blocks
     * while in progress; one has a subtransaction rolled back to its savepoint and another
     * released, a second is aborted whole, and a small one commits in between. The assembler
     * delivers exactly the committed rows, in commit order.
     */
    @ParameterizedTest(name = "proto_version {0}, streaming {1}")
    @MethodSource("streamingModes")
    void streamedTransactionsArriveWholeInCommitOrder(int protoVersion, PgOutputOptions.Streaming mode) throws Exception {
        assumeTrue(protoVersion <= highest(), "streaming needs PostgreSQL 14");
        make("CREATE TABLE pgo_big (id int PRIMARY KEY, pad text)", "DROP TABLE pgo_big");
        String slot = slot("pgo_big_slot");
        PgOutputOptions options = PgOutputOptions.builder(publication("pgo_big_pub", "pgo_big"))
                .protoVersion(protoVersion).streaming(mode).build(serverVersion);
        String rows = "INSERT INTO pgo_big SELECT i, repeat('p', 200) FROM generate_series(%d, %d) i";
        StreamContext context = new StreamContext(slot, 0);
        options.applyTo(context);
        Capture capture = new Capture(new PgOutputDecoder(options));
        long big = session();
        long small = session();
        try (Stream stream = new Stream(replicationConnection(true), context, capture)) {
            stream.start();
            run(big, "BEGIN", rows.formatted(1, 1000));
            run(small, "INSERT INTO pgo_big VALUES (100000, 'between')");
            run(big, "SAVEPOINT rolled_back", rows.formatted(1001, 1500), "ROLLBACK TO SAVEPOINT rolled_back",
                    "SAVEPOINT released", rows.formatted(1501, 1600), "RELEASE SAVEPOINT released",
                    rows.formatted(1601, 1700), "COMMIT");
            // A server that knows a transaction aborted before it would stream it drops it
            // unsent, so this one is rolled back only once the stream has begun to carry it.
            run(small, "BEGIN", rows.formatted(2001, 3000));
            int aborted = Integer.parseUnsignedInt(run(small, "SELECT (txid_current() % 4294967296)::text"));
            capture.await(message -> message instanceof PgOutputMessage.StreamStart start && start.xid() == aborted,
                    stream, "the aborted transaction's first streamed block");
            run(small, "ROLLBACK");
            Server.write("INSERT INTO " + SENTINEL + " VALUES (1)");
            capture.awaitSentinel(stream);
            stream.abortAndAwait(ONE_WAIT);
        } finally {
            LTideWire.PQfinish(big);
            LTideWire.PQfinish(small);
        }

        List<PgOutputMessage> messages = capture.messages();
        List<PgOutputMessage.StreamAbort> aborts = messages.stream().filter(m -> m instanceof PgOutputMessage.StreamAbort)
                .map(m -> (PgOutputMessage.StreamAbort) m).toList();
        assertEquals(2, aborts.size(), "the savepoint's abort and the whole abort: " + aborts);
        assertNotEquals(aborts.get(0).xid(), aborts.get(0).subXid(), "the savepoint's subtransaction");
        assertEquals(aborts.get(1).xid(), aborts.get(1).subXid(), "the aborted transaction, whole");
        for (PgOutputMessage.StreamAbort abort : aborts) {
            assertEquals(mode == PgOutputOptions.Streaming.PARALLEL, abort.abortLsn() != 0, abort.toString());
        }
        assertTrue(messages.stream().anyMatch(m -> m instanceof PgOutputMessage.StreamCommit), "a Stream Commit");
        PgOutputMessage.StreamStart first = (PgOutputMessage.StreamStart) messages.stream()
                .filter(m -> m instanceof PgOutputMessage.StreamStart).findFirst().orElseThrow();
        assertTrue(first.firstSegment());

        List<Transaction> transactions = capture.transactions();
        assertEquals(2, transactions.size(), transactions.toString());
        assertEquals(List.of(100000), ids(transactions.get(0)));
        List<Integer> committed = new ArrayList<>();
        IntStream.rangeClosed(1, 1000).forEach(committed::add);
        IntStream.rangeClosed(1501, 1700).forEach(committed::add);
        assertEquals(committed, ids(transactions.get(1)));
        assertEquals(first.xid(), transactions.get(1).xid());
        assertTrue(Long.compareUnsigned(transactions.get(0).endLsn(), transactions.get(1).endLsn()) < 0);
    }

    static List<Integer> ids(Transaction transaction) {
        List<Integer> ids = new ArrayList<>();
        for (PgOutputMessage.Change change : transaction.changes()) {
            if (change instanceof PgOutputMessage.Insert insert && !isSentinel(insert)) ids.add(Integer.parseInt(insert.newTuple().text(0)));
        }
        return ids;
    }

    /** The versions with two-phase, or version 3 alone where the server has none (skipped there). */
    static java.util.stream.Stream<Integer> twoPhaseProtocols() {
        return highest() < 3 ? java.util.stream.Stream.of(3) : protocols().filter(version -> version >= 3).boxed();
    }

    /**
     * PREPARE, COMMIT PREPARED and ROLLBACK PREPARED, one of them on a transaction large enough to
     * be streamed: only the committed ones are delivered, at their COMMIT PREPARED, with their
     * global identifiers.
     */
    @ParameterizedTest(name = "proto_version {0}")
    @MethodSource("twoPhaseProtocols")
    void preparedTransactionsArriveAtTheirCommitPrepared(int protoVersion) throws Exception {
        assumeTrue(protoVersion <= highest(), "two-phase needs PostgreSQL 15");
        make("CREATE TABLE pgo_2pc (id int PRIMARY KEY, pad text)", "DROP TABLE pgo_2pc");
        String slot = twoPhaseSlot("pgo_2pc_slot");
        PgOutputOptions options = PgOutputOptions.builder(publication("pgo_2pc_pub", "pgo_2pc"))
                .protoVersion(protoVersion).twoPhase(true).streaming(PgOutputOptions.Streaming.ON).build(serverVersion);
        long session = session();
        try {
            run(session, "BEGIN", "INSERT INTO pgo_2pc VALUES (1, 'one')", "PREPARE TRANSACTION 'pgo_g1'",
                    "COMMIT PREPARED 'pgo_g1'");
            run(session, "BEGIN", "INSERT INTO pgo_2pc VALUES (2, 'two')", "PREPARE TRANSACTION 'pgo_g2'",
                    "ROLLBACK PREPARED 'pgo_g2'");
            run(session, "BEGIN", "INSERT INTO pgo_2pc SELECT i, repeat('p', 200) FROM generate_series(10, 1009) i",
                    "PREPARE TRANSACTION 'pgo_g3'", "COMMIT PREPARED 'pgo_g3'");
        } finally {
            LTideWire.PQfinish(session);
        }
        Capture capture = stream(slot, options, true);
        String types = capture.messages().stream().filter(m -> !(m instanceof PgOutputMessage.Change))
                .map(m -> String.valueOf(m.type())).collect(Collectors.joining());
        // Begin Prepare, Prepare, Commit Prepared; again with Rollback Prepared; streamed blocks,
        // Stream Prepare, Commit Prepared; then the sentinel's Begin and Commit.
        assertTrue(types.matches("bPKbPr(SE)+pKBC"), types);
        List<PgOutputMessage.Prepare> prepares = capture.messages().stream().filter(m -> m instanceof PgOutputMessage.Prepare)
                .map(m -> (PgOutputMessage.Prepare) m).toList();
        assertEquals(List.of("pgo_g1", "pgo_g2"), prepares.stream().map(PgOutputMessage.Prepare::gid).toList());

        List<Transaction> transactions = capture.transactions();
        assertEquals(List.of("pgo_g1", "pgo_g3"), transactions.stream().map(Transaction::gid).toList());
        assertEquals(List.of(1), ids(transactions.get(0)));
        assertEquals(IntStream.rangeClosed(10, 1009).boxed().toList(), ids(transactions.get(1)));
        PgOutputMessage.CommitPrepared commit = (PgOutputMessage.CommitPrepared) capture.messages().stream()
                .filter(m -> m instanceof PgOutputMessage.CommitPrepared).findFirst().orElseThrow();
        assertEquals(commit.endLsn(), transactions.get(0).endLsn());
        assertEquals(prepares.get(0).xid(), transactions.get(0).xid());
    }

    /**
     * The position of a transaction's commit, confirmed, is where the next run resumes: nothing of
     * that transaction comes again, and the next one comes whole.
     */
    @Test
    void aConfirmedCommitIsWhereTheNextRunResumes() throws Exception {
        make("CREATE TABLE pgo_resume (id int PRIMARY KEY)", "DROP TABLE pgo_resume");
        String slot = slot("pgo_resume_slot");
        PgOutputOptions options = PgOutputOptions.builder(publication("pgo_resume_pub", "pgo_resume")).build(serverVersion);
        commitEach("INSERT INTO pgo_resume VALUES (1)", "INSERT INTO pgo_resume VALUES (2)",
                "INSERT INTO " + SENTINEL + " VALUES (1)");
        StreamContext context = new StreamContext(slot, 0);
        options.applyTo(context);
        Capture first = new Capture(new PgOutputDecoder(options));
        Transaction one;
        try (Stream stream = new Stream(replicationConnection(false), context, first)) {
            stream.start();
            first.awaitSentinel(stream);
            one = first.transactions().get(0);
            assertEquals(List.of(1), ids(one));
            assertTrue(stream.confirm(one.endLsn()));
            StreamingTest.await(() -> one.endLsn() == Server.confirmedFlush(slot), DELIVERY,
                    "the slot's confirmed position reaches the first commit");
            stream.abortAndAwait(ONE_WAIT);
        }
        Capture resumed = stream(slot, options);
        List<Integer> ids = new ArrayList<>();
        for (Transaction transaction : resumed.transactions()) ids.addAll(ids(transaction));
        assertEquals(List.of(2), ids);
        for (Received message : resumed.received) {
            assertTrue(Long.compareUnsigned(message.lsn(), one.endLsn()) >= 0, "before the confirmed commit: " + message);
        }
    }

    // --- Damaged messages -------------------------------------------------------------------------

    /**
     * Every real message of a stream with most message types, cut at every length short of its
     * own, and damaged in its type byte and by a byte appended: each raises the decoder's
     * exception, naming the message's type and an offset inside what it was given.
     */
    @Test
    void realMessagesCutShortOrDamagedRaiseTheDecodersException() throws Exception {
        make("CREATE TABLE pgo_cut (id int PRIMARY KEY, body text, n int)", "DROP TABLE pgo_cut");
        String slot = slot("pgo_cut_slot");
        PgOutputOptions.Builder builder = PgOutputOptions.builder(publication("pgo_cut_pub", "pgo_cut"));
        if (serverVersion >= 140000) builder.messages(true);
        PgOutputOptions options = builder.build(serverVersion);
        commitEach("INSERT INTO pgo_cut VALUES (1, U&'\\+01F600', NULL), (2, 'b', 2)",
                "UPDATE pgo_cut SET id = 3 WHERE id = 1", "UPDATE pgo_cut SET n = 4", "DELETE FROM pgo_cut WHERE id = 2",
                "TRUNCATE pgo_cut", serverVersion >= 140000 ? "SELECT pg_logical_emit_message(false, 'pgo', 'x')" : "SELECT 1");
        Capture capture = stream(slot, options);
        String types = capture.messages().stream().map(m -> String.valueOf(m.type())).distinct().sorted()
                .collect(Collectors.joining());
        assertEquals(serverVersion >= 140000 ? "BCDIMRTU" : "BCDIRTU", types);

        List<Received> received = capture.received;
        for (int i = 0; i < received.size(); i++) {
            int index = i;
            byte[] whole = received.get(index).bytes();
            char type = (char) whole[0];
            for (int length = 0; length < whole.length; length++) {
                byte[] cut = Arrays.copyOf(whole, length);
                PgOutputDecoder decoder = replayed(received, index, options);
                PgOutputException e = assertThrows(PgOutputException.class, () -> decoder.decode(ByteBuffer.wrap(cut)),
                        "message " + index + " (" + type + ") cut to " + length + " of " + whole.length + " bytes");
                assertEquals(length == 0 ? PgOutputException.NO_TYPE : type, e.messageType(), e.getMessage());
                assertTrue(e.offset() <= length, e.getMessage());
            }
            byte[] longer = Arrays.copyOf(whole, whole.length + 1);
            PgOutputException extra = assertThrows(PgOutputException.class,
                    () -> replayed(received, index, options).decode(ByteBuffer.wrap(longer)));
            assertEquals(whole.length, extra.offset(), extra.getMessage());
            byte[] retyped = whole.clone();
            retyped[0] = 'z';
            assertEquals('z', assertThrows(PgOutputException.class,
                    () -> replayed(received, index, options).decode(ByteBuffer.wrap(retyped))).messageType());
            // And whole, it decodes to what the run decoded.
            assertEquals(received.get(index).message().toString(),
                    replayed(received, index, options).decode(ByteBuffer.wrap(whole)).toString());
        }
    }

    /** A decoder that has decoded the messages before `index`, as the run's had. */
    static PgOutputDecoder replayed(List<Received> received, int index, PgOutputOptions options) {
        PgOutputDecoder decoder = new PgOutputDecoder(options);
        for (int i = 0; i < index; i++) decoder.decode(ByteBuffer.wrap(received.get(i).bytes()));
        return decoder;
    }

    /**
     * A message the decoder refuses, inside a run, ends the run as any exception of its receiver
     * does: the run ends as a Java failure and the decoder's exception leaves logstream. Nothing
     * of the message reaches the handler.
     */
    @Test
    void aDecoderExceptionEndsTheRun() throws Exception {
        try (FakeReplicationServer server = new FakeReplicationServer()) {
            long conn = StreamingProtocolTest.connect(server.port());
            StreamContext context = new StreamContext("slot", 0);
            List<PgOutputMessage> handled = new ArrayList<>();
            PgOutputReceiver receiver = new PgOutputReceiver((message, lsn) -> handled.add(message));
            AtomicReference<Throwable> thrown = new AtomicReference<>();
            Thread run = new Thread(() -> {
                try {
                    LTideWire.logstream(conn, "slot", receiver, context);
                } catch (Throwable t) {
                    thrown.set(t);
                }
            }, "logstream pgoutput");
            try {
                run.start();
                server.expectQuery();
                server.startCopyBoth();
                server.sendXLogData(0x100, new PgOutputDecoderTest.Message('B').int64(0x120).int64(0).int32(7).bytes());
                // An Insert of a relation the stream never described, then the transaction's end.
                server.sendXLogData(0x108, new PgOutputDecoderTest.Message('I').int32(16_384).int8('N').int16(1)
                        .int8('n').bytes());
                server.sendXLogData(0x120, new PgOutputDecoderTest.Message('C').int8(0).int64(0x120).int64(0x128)
                        .int64(0).bytes());
                if (server.awaitClientCopyDone(ONE_WAIT)) server.endCopy();
                run.join(ONE_WAIT.toMillis());
                assertFalse(run.isAlive(), "the run did not end");
                assertEquals(StreamContext.END_JAVA_FAILURE, context.getEndReason(), context.getEndMessage());
                PgOutputException e = assertInstanceOf(PgOutputException.class, thrown.get());
                assertEquals('I', e.messageType());
                assertEquals(1, e.offset());
                assertEquals(List.of(new PgOutputMessage.Begin(0x120, 0, 7)), handled);
            } finally {
                context.setCallToAbortStreaming(true);
                run.join(ONE_WAIT.toMillis() * 2);
                // A run that is still alive keeps using the connection: leave it open then.
                if (!run.isAlive()) LTideWire.PQfinish(conn);
            }
        }
    }

    /** The options' refusal comes before anything is sent: no slot is touched, no run starts. */
    @Test
    void optionsTheServerCannotTakeAreRefusedBeforeAnythingIsSent() {
        long conn = Sql.connect(true);
        try {
            PgOutputOptions.Builder builder = PgOutputOptions.builder("pub").protoVersion(highest());
            if (highest() < 4) {
                builder.streaming(PgOutputOptions.Streaming.PARALLEL);
            } else {
                builder.protoVersion(3).streaming(PgOutputOptions.Streaming.PARALLEL);
            }
            IllegalArgumentException e = assertThrows(IllegalArgumentException.class, () -> builder.buildFor(conn));
            assertTrue(e.getMessage().contains("streaming parallel"), e.getMessage());
            assertEquals(highest(), PgOutputOptions.builder("pub").buildFor(conn).protoVersion());
        } finally {
            LTideWire.PQfinish(conn);
        }
    }
}
