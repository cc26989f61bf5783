package com.velk.replication.tests;

import static com.velk.replication.tests.StreamingTest.DELIVERY;
import static com.velk.replication.tests.StreamingTest.ONE_WAIT;
import static com.velk.replication.tests.StreamingTest.await;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assumptions.assumeTrue;

import com.velk.replication.backend.lpq.BinaryChangeReceiver;
import com.velk.replication.backend.lpq.ChangeReceiver.Change;
import com.velk.replication.backend.lpq.LTideWire;
import com.velk.replication.backend.lpq.StreamContext;
import com.velk.replication.testkit.FakeReplicationServer;
import com.velk.replication.testkit.StartsLinuxPrograms;
import com.velk.replication.tests.StreamingTest.Recorder;
import com.velk.replication.tests.StreamingTest.Server;
import com.velk.replication.tests.StreamingTest.Slots;
import com.velk.replication.tests.StreamingTest.Stream;
import java.nio.BufferUnderflowException;
import java.nio.ByteBuffer;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.regex.Matcher;
import java.util.regex.Pattern;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.extension.RegisterExtension;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;
import org.junit.jupiter.params.provider.ValueSource;

/**
 * Output plugin options beyond the three flags, as the replication command carries them and as
 * real plugins take them: wal2json's format 2 with positions, resumed from a confirmed commit,
 * and pgoutput's binary messages through a receiver that takes the bytes of each change.
 */
class PluginOptionsTest {
    @RegisterExtension
    final Slots slots = new Slots();

    String slot(String name, String plugin) {
        return slots.create(name, plugin);
    }

    // --- The replication command ----------------------------------------------------------------

    static java.util.stream.Stream<Arguments> commands() {
        String start = "START_REPLICATION SLOT \"slot\" LOGICAL 0/0";
        return java.util.stream.Stream.of(
                Arguments.of(false, new String[] {}, start),
                Arguments.of(false, new String[] {"proto_version", "1", "publication_names", "pub"},
                        start + "(\"proto_version\" '1',\"publication_names\" 'pub')"),
                Arguments.of(true, new String[] {"format-version", "2"},
                        start + "(\"include-timestamp\" 'true',\"format-version\" '2')"),
                Arguments.of(false, new String[] {"publication_names", "it's \"quoted\""},
                        start + "(\"publication_names\" 'it''s \"quoted\"')"),
                Arguments.of(false, new String[] {"binary", null, "_x9-Z", "", "back", "a\\b", "quotes", "''"},
                        start + "(\"binary\",\"_x9-Z\" '',\"back\" 'a\\b',\"quotes\" '''''')"),
                Arguments.of(false, new String[] {"text", "Gr\u00fc\u00dfe \uD83D\uDE00"},
                        start + "(\"text\" 'Gr\u00fc\u00dfe \uD83D\uDE00')"));
    }

    @ParameterizedTest
    @MethodSource("commands")
    void optionsFollowTheFlagsInTheCommand(boolean includeTimestamp, String[] options, String expected) throws Exception {
        try (FakeReplicationServer server = new FakeReplicationServer()) {
            long conn = StreamingProtocolTest.connect(server.port());
            try {
                StreamContext context = new StreamContext("slot", 0);
                context.setIncludeTimestamp(includeTimestamp);
                context.setPluginOptions(options);
                Stream run = new Stream(conn, context, new com.velk.replication.backend.lpq.ChangeReceiver.Queued());
                run.start();
                assertEquals(expected, server.expectQuery());
                server.sendError("42704", "replication slot \"slot\" does not exist");
                server.sendReadyForQuery();
                run.awaitEnd(ONE_WAIT);
                assertEquals(StreamContext.END_COMMAND_REFUSED, context.getEndReason(), context.getEndMessage());
            } finally {
                LTideWire.PQfinish(conn);
            }
        }
    }

    // --- wal2json, format 2 ---------------------------------------------------------------------

    private static final Pattern ACTION = Pattern.compile("^\\{\"action\":\"([BCIUD])\"");
    private static final Pattern NEXT_LSN = Pattern.compile("\"nextlsn\":\"([0-9A-F]+/[0-9A-F]+)\"");

    /**
     * One document per change, each with its position; the position of a transaction's COMMIT
     * document, confirmed, is where a new run resumes: nothing of that transaction comes again.
     */
    @StartsLinuxPrograms
    @Test
    void wal2jsonFormatTwoResumesAfterTheConfirmedCommit() throws Exception {
        assumeTrue(Files.exists(Path.of(Server.psql("SELECT setting FROM pg_config WHERE name = 'PKGLIBDIR'"),
                "wal2json.so")), "wal2json is not installed");
        Server.psql("CREATE TABLE w2j_items (id int PRIMARY KEY, body text)");
        String slot = slot("w2j_slot", "wal2json");
        slot("w2j_peek", "wal2json");
        Server.write("BEGIN; INSERT INTO w2j_items VALUES (1, U&'one \\+01F600'), (2, 'two'); COMMIT;"
                + " BEGIN; INSERT INTO w2j_items VALUES (3, 'three'); COMMIT;"
                + " BEGIN; UPDATE w2j_items SET body = 'drei' WHERE id = 3; COMMIT;");
        String[] options = {"format-version", "2", "include-lsn", "true"};
        List<Change> expected = Server.peek("w2j_peek", options);
        assertEquals(List.of("B", "I", "I", "C", "B", "I", "C", "B", "U", "C"),
                expected.stream().map(c -> action(c.text())).toList());
        for (Change document : expected) assertTrue(document.text().contains("\"lsn\":\""), document.text());

        Recorder first = new Recorder(slot, 0);
        first.setPluginOptions(options);
        long commit;
        try (Stream stream = Stream.open(first)) {
            stream.start();
            first.awaitChanges(expected.size(), DELIVERY);
            assertEquals(expected.stream().map(Change::text).toList(), first.texts());
            first.assertPositionsFollow(expected, text -> false);
            // The first COMMIT document comes at the end of its transaction, the position it names.
            Change firstCommit = first.changes().get(3);
            Matcher next = NEXT_LSN.matcher(firstCommit.text());
            assertTrue(next.find(), firstCommit.text());
            commit = StreamContext.parseLsn(next.group(1));
            assertEquals(StreamContext.formatLsn(commit), StreamContext.formatLsn(firstCommit.lsn()));
            assertTrue(LTideWire.sendFeedback(stream.conn, commit, first));
            await(() -> commit == Server.confirmedFlush(slot), DELIVERY,
                    "the server's confirmed position reaches the first commit");
            stream.abortAndAwait(ONE_WAIT);
        }

        Recorder resumed = new Recorder(slot, 0);
        resumed.setPluginOptions(options);
        try (Stream stream = Stream.open(resumed)) {
            stream.receiveThenAbort(resumed, expected.size() - 4);
        }
        assertEquals(expected.subList(4, expected.size()).stream().map(Change::text).toList(), resumed.texts());
        for (Change change : resumed.changes()) {
            assertTrue(Long.compareUnsigned(change.lsn(), commit) >= 0, "repeated before the confirmed commit: " + change);
        }
    }

    private static String action(String document) {
        Matcher m = ACTION.matcher(document);
        assertTrue(m.find(), document);
        return m.group(1);
    }

    // --- pgoutput, binary -----------------------------------------------------------------------

    /** Takes every change as its bytes; it has no dataReceived method. */
    static class BinaryReceiver {
        record Received(byte[] bytes, long lsn) {}

        final List<Received> received = new ArrayList<>();
        final List<ByteBuffer> kept = new ArrayList<>();
        final List<String> faults = new ArrayList<>();

        @SuppressWarnings("unused") // called by the run
        public synchronized void changeReceived(ByteBuffer change, long lsn) {
            if (!change.isReadOnly()) faults.add("a writable buffer");
            if (change.position() != 0) faults.add("position " + change.position());
            if (change.capacity() != change.limit()) faults.add("capacity " + change.capacity() + " past the limit");
            byte[] bytes = new byte[change.remaining()];
            change.duplicate().get(bytes);
            received.add(new Received(bytes, lsn));
            kept.add(change);
            notifyAll();
        }

        synchronized List<Received> await(int count, Stream stream) throws InterruptedException {
            long end = System.nanoTime() + DELIVERY.toNanos();
            while (received.size() < count && stream.running() && System.nanoTime() < end) wait(100);
            assertTrue(received.size() >= count, "only " + received.size() + " of " + count + " changes");
            assertEquals(List.of(), faults);
            return List.copyOf(received);
        }
    }

    /** The same receiver through the interface, which the run serves with its helper. */
    static final class TypedBinaryReceiver extends BinaryReceiver implements BinaryChangeReceiver {}

    /**
     * pgoutput's messages arrive byte for byte: Begin, Relation, Insert and Commit, whose integer
     * fields hold zero bytes, parsed here, with rows exactly as inserted, text beyond ASCII
     * included; to a receiver that only has the method and to one of the interface.
     */
    @StartsLinuxPrograms
    @ParameterizedTest
    @ValueSource(booleans = {false, true})
    void pgoutputMessagesArriveWholeAsBytes(boolean typed) throws Exception {
        Server.psql("CREATE TABLE pgo_items (id int PRIMARY KEY, body text, note text)");
        Server.psql("CREATE PUBLICATION pgo_pub FOR TABLE pgo_items");
        try {
            String slot = slot("pgo_slot", "pgoutput");
            String fancy = "Gr\u00fc\u00dfe \u65e5\u672c \uD83D\uDE00";
            Server.write("BEGIN; INSERT INTO pgo_items VALUES (1, 'plain', 'n'),"
                    + " (2, U&'Gr\\00FC\\00DFe \\65E5\\672C \\+01F600', NULL); COMMIT;"
                    + " BEGIN; INSERT INTO pgo_items VALUES (256, '', 'last'); COMMIT;");
            String oid = Server.psql("SELECT 'pgo_items'::regclass::oid");
            StreamContext context = new StreamContext(slot, 0);
            context.setPluginOptions("proto_version", "1", "publication_names", "pgo_pub");
            BinaryReceiver receiver = typed ? new TypedBinaryReceiver() : new BinaryReceiver();
            List<BinaryReceiver.Received> messages;
            try (Stream stream = new Stream(Server.connect(true), context, receiver)) {
                stream.start();
                messages = receiver.await(8, stream);
                stream.abortAndAwait(ONE_WAIT);
            }
            assertEquals(8, messages.size(), "no more messages than the two transactions have");
            List<Object> parsed = new ArrayList<>();
            for (BinaryReceiver.Received message : messages) parsed.add(Pgoutput.parse(message.bytes()));
            assertEquals("BRIICBIC", parsed.stream().map(m -> m.getClass().getSimpleName().substring(0, 1))
                    .reduce("", String::concat));

            int relation = Integer.parseInt(oid);
            assertEquals(new Pgoutput.Relation(relation, "public", "pgo_items", List.of("id", "body", "note"),
                    List.of(23, 25, 25)), parsed.get(1));
            assertEquals(new Pgoutput.Insert(relation, Arrays.asList("1", "plain", "n")), parsed.get(2));
            assertEquals(new Pgoutput.Insert(relation, Arrays.asList("2", fancy, null)), parsed.get(3));
            assertEquals(new Pgoutput.Insert(relation, Arrays.asList("256", "", "last")), parsed.get(6));
            for (int[] transaction : new int[][] {{0, 4}, {5, 7}}) {
                Pgoutput.Begin begin = (Pgoutput.Begin) parsed.get(transaction[0]);
                Pgoutput.Commit commit = (Pgoutput.Commit) parsed.get(transaction[1]);
                assertEquals(begin.finalLsn(), commit.commitLsn());
                assertEquals(begin.commitTime(), commit.commitTime());
                // The server sends the commit at the end of its transaction.
                assertEquals(commit.endLsn(), messages.get(transaction[1]).lsn());
            }
            // The relation's identifier and the lengths hold zero bytes; the text keeps its UTF-8 bytes.
            byte[] insert = messages.get(3).bytes();
            assertTrue(contains(insert, new byte[] {0}), "a zero byte in the Insert message");
            assertTrue(contains(insert, fancy.getBytes(StandardCharsets.UTF_8)), "the text's UTF-8 bytes");

            // A receiver may keep the buffers past the calls and the run: reading them then must not
            // crash, whatever they hold.
            for (ByteBuffer kept : receiver.kept) {
                ByteBuffer view = kept.duplicate();
                while (view.hasRemaining()) view.get();
            }
        } finally {
            Server.psql("DROP PUBLICATION pgo_pub");
            Server.psql("DROP TABLE pgo_items");
        }
    }

    private static boolean contains(byte[] haystack, byte[] needle) {
        outer:
        for (int i = 0; i + needle.length <= haystack.length; i++) {
            for (int j = 0; j < needle.length; j++) {
                if (haystack[i + j] != needle[j]) continue outer;
            }
            return true;
        }
        return false;
    }

    /** The messages of pgoutput's protocol version 1 that these tests meet, read from their bytes. */
    static final class Pgoutput {
        record Begin(long finalLsn, long commitTime, int xid) {}

        record Relation(int id, String namespace, String name, List<String> columns, List<Integer> types) {}

        record Insert(int relation, List<String> values) {}

        record Commit(int flags, long commitLsn, long endLsn, long commitTime) {}

        /** One message; fails unless it is one of the above and its bytes are read to the last. */
        static Object parse(byte[] bytes) {
            ByteBuffer in = ByteBuffer.wrap(bytes); // big-endian
            try {
                Object message = switch (in.get()) {
                    case 'B' -> new Begin(in.getLong(), in.getLong(), in.getInt());
                    case 'R' -> relation(in);
                    case 'I' -> insert(in);
                    case 'C' -> new Commit(in.get(), in.getLong(), in.getLong(), in.getLong());
                    default -> throw new AssertionError("unexpected message " + (char) bytes[0] + ": " + Arrays.toString(bytes));
                };
                assertFalse(in.hasRemaining(), in.remaining() + " bytes left after " + message);
                return message;
            } catch (BufferUnderflowException e) {
                throw new AssertionError("message cut short: " + Arrays.toString(bytes), e);
            }
        }

        private static Relation relation(ByteBuffer in) {
            int id = in.getInt();
            String namespace = cString(in);
            String name = cString(in);
            in.get(); // replica identity
            int count = in.getShort();
            List<String> columns = new ArrayList<>();
            List<Integer> types = new ArrayList<>();
            for (int i = 0; i < count; i++) {
                in.get(); // flags
                columns.add(cString(in));
                types.add(in.getInt());
                in.getInt(); // type modifier
            }
            return new Relation(id, namespace, name, columns, types);
        }

        private static Insert insert(ByteBuffer in) {
            int relation = in.getInt();
            assertEquals('N', in.get(), "a new tuple follows");
            int count = in.getShort();
            List<String> values = new ArrayList<>();
            for (int i = 0; i < count; i++) {
                byte kind = in.get();
                switch (kind) {
                    case 'n' -> values.add(null);
                    case 't' -> {
                        byte[] text = new byte[in.getInt()];
                        in.get(text);
                        values.add(new String(text, StandardCharsets.UTF_8));
                    }
                    default -> throw new AssertionError("column kind " + (char) kind);
                }
            }
            return new Insert(relation, values);
        }

        private static String cString(ByteBuffer in) {
            int start = in.position();
            while (in.get() != 0) {
                // up to the terminating zero
            }
            byte[] text = Arrays.copyOfRange(in.array(), start, in.position() - 1);
            return new String(text, StandardCharsets.UTF_8);
        }
    }

    @Test
    void parserReadsAMessageByHand() {
        // 'I', relation 16384, 'N', two columns: text "a\u00e9", null.
        byte[] bytes = {'I', 0, 0, 0x40, 0, 'N', 0, 2, 't', 0, 0, 0, 3, 'a', (byte) 0xC3, (byte) 0xA9, 'n'};
        assertEquals(new Pgoutput.Insert(16384, Arrays.asList("a\u00e9", null)), Pgoutput.parse(bytes));
    }
}
