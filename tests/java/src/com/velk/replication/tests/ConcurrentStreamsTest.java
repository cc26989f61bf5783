package com.velk.replication.tests;

import static com.velk.replication.tests.StreamingTest.DELIVERY;
import static com.velk.replication.tests.StreamingTest.ONE_WAIT;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assertions.fail;

import com.velk.replication.backend.lpq.BinaryChangeReceiver;
import com.velk.replication.backend.lpq.ChangeReceiver;
import com.velk.replication.backend.lpq.LTideWire;
import com.velk.replication.backend.lpq.StreamContext;
import com.velk.replication.testkit.StartsLinuxPrograms;
import com.velk.replication.tests.StreamingTest.Server;
import com.velk.replication.tests.StreamingTest.Stream;
import java.nio.ByteBuffer;
import java.nio.charset.StandardCharsets;
import java.security.MessageDigest;
import java.security.NoSuchAlgorithmException;
import java.util.ArrayList;
import java.util.HexFormat;
import java.util.List;
import java.util.concurrent.CompletableFuture;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.Test;

/**
 * Many streams in one JVM, each on its own connection and slot, with a thread of its own that
 * confirms every millisecond or so: each receives exactly what the server itself decodes for its
 * slot, every change once and in order, whatever the others do meanwhile. The changes are mostly
 * small (so that many arrive together and the runs read for each other under the class monitor)
 * with rows of up to 384 KB among them; half the streams take text, half bytes. Every slot starts
 * at a point of its own, so that no two streams carry the same changes at the same place, and its
 * copy, made at the same point, is what the server's own decoding is read from.
 */
class ConcurrentStreamsTest {
    private static final int STREAMS = 8;
    private static final String TABLE = "concurrent_rows";
    /**
     * Transactions written before the streams start, and as many while they stream: a third as
     * many under qemu-user (the arm64 JVM), which runs everything many times slower.
     */
    private static final int TRANSACTIONS = "linux-aarch64".equals(System.getProperty("tidewire.platform")) ? 200 : 600;

    private final List<String> slots = new ArrayList<>();

    @AfterEach
    void dropSlots() {
        for (String slot : slots) Server.dropSlot(slot);
        Server.psql("DROP TABLE IF EXISTS " + TABLE);
    }

    /**
     * Transactions `from` to `to`: one to five rows each, mostly of a few dozen bytes, every
     * thirty-first with a row of 96 to 384 KB, every fifth with one of 3 to 10 KB.
     */
    private static Thread write(int from, int to) {
        String rows = "INSERT INTO " + TABLE + " SELECT i * 10 + g, -1, CASE"
                + " WHEN i % 31 = 0 AND g = 1 THEN repeat(md5(i::text), 3000 + (i * 7919) % 9000)"
                + " WHEN i % 5 = 0 AND g = 1 THEN repeat(md5(i::text), 100 + i % 220)"
                + " ELSE md5((i * 10 + g)::text) END FROM generate_series(1, 1 + i % 5) AS g";
        return Server.commitEach(rows, from, to, 0);
    }

    /** A change as the server decoded it, or as a stream received it: its text's digest and length. */
    record Seen(String md5, int length) {}

    private static Seen seen(byte[] text, int offset, int length) {
        try {
            MessageDigest digest = MessageDigest.getInstance("MD5");
            digest.update(text, offset, length);
            return new Seen(HexFormat.of().formatHex(digest.digest()), length);
        } catch (NoSuchAlgorithmException e) {
            throw new AssertionError(e);
        }
    }

    /** What the server decoded for a slot, and how many of its changes are commits. */
    record Decoded(List<Seen> changes, int commits) {}

    /** What the server decodes for `slot` from its confirmed position on, without consuming it. */
    private static Decoded decoded(String slot) {
        String output = Server.psql("SELECT md5(data) || ' ' || octet_length(data) || ' ' || (data LIKE 'COMMIT%')"
                + " FROM pg_logical_slot_peek_changes('" + slot + "', NULL, NULL)");
        List<Seen> changes = new ArrayList<>();
        int commits = 0;
        for (String line : output.split("\n")) {
            String[] parts = line.trim().split(" ");
            changes.add(new Seen(parts[0], Integer.parseInt(parts[1])));
            if (parts[2].equals("true")) commits++;
        }
        return new Decoded(changes, commits);
    }

    /**
     * One stream's receiver and record: every change's digest in the order received, positions
     * that never go down, and the position of the last commit, which its confirmer confirms.
     */
    static class Received {
        final List<Seen> changes = new ArrayList<>();
        volatile long lastCommit;
        volatile String fault;
        private long lastLsn;

        synchronized void add(byte[] text, int offset, int length, long lsn) {
            changes.add(seen(text, offset, length));
            if (Long.compareUnsigned(lsn, lastLsn) < 0 && fault == null) {
                fault = "change " + changes.size() + " came with position " + StreamContext.formatLsn(lsn)
                        + " after " + StreamContext.formatLsn(lastLsn);
            }
            lastLsn = lsn;
            if (length >= 6 && new String(text, offset, 6, StandardCharsets.US_ASCII).equals("COMMIT")) lastCommit = lsn;
        }

        synchronized int count() {
            return changes.size();
        }

        synchronized List<Seen> all() {
            return List.copyOf(changes);
        }
    }

    /** A text receiver, as test_decoding's changes arrive as strings. */
    static final class TextReceiver extends Received implements ChangeReceiver {
        @Override
        public void dataReceived(String change, long lsn) {
            byte[] bytes = change.getBytes(StandardCharsets.UTF_8);
            add(bytes, 0, bytes.length, lsn);
        }
    }

    /** A bytes receiver: the same changes, undecoded. */
    static final class BytesReceiver extends Received implements BinaryChangeReceiver {
        @Override
        public void changeReceived(ByteBuffer change, long lsn) {
            byte[] bytes = new byte[change.remaining()];
            change.get(bytes);
            add(bytes, 0, bytes.length, lsn);
        }
    }

    @StartsLinuxPrograms
    @Test
    void everyStreamGetsExactlyWhatTheServerDecodesForItsSlot() throws Exception {
        Server.psql("CREATE TABLE " + TABLE + " (id int, stream int, payload text)");
        for (int i = 0; i < STREAMS; i++) {
            String slot = "concurrent_" + i;
            slots.add(slot);
            Server.createSlot(slot, "test_decoding");
            slots.add(slot + "_copy");
            Server.psql("SELECT pg_copy_logical_replication_slot('" + slot + "', '" + slot + "_copy')");
            // Slot i starts before this transaction and the ones after it.
            Server.write("INSERT INTO " + TABLE + " VALUES (" + -i + ", " + i + ", 'stream " + i + " starts here')");
        }
        write(1, TRANSACTIONS).join(DELIVERY.toMillis());

        List<Stream> streams = new ArrayList<>();
        List<Received> received = new ArrayList<>();
        List<Thread> confirmers = new ArrayList<>();
        try {
            for (int i = 0; i < STREAMS; i++) {
                Received receiver = i % 2 == 0 ? new TextReceiver() : new BytesReceiver();
                Stream stream = new Stream(Server.connect(true), new StreamContext("concurrent_" + i, 0), receiver);
                streams.add(stream);
                received.add(receiver);
            }
            for (Stream stream : streams) stream.start();
            for (int i = 0; i < STREAMS; i++) {
                Stream stream = streams.get(i);
                Received receiver = received.get(i);
                Thread confirmer = new Thread(() -> {
                    while (stream.running()) {
                        long commit = receiver.lastCommit;
                        if (commit != 0) stream.confirm(commit);
                        StreamingTest.sleep(1);
                    }
                }, "confirmer " + i);
                confirmer.start();
                confirmers.add(confirmer);
            }
            Thread writer = write(TRANSACTIONS + 1, 2 * TRANSACTIONS);
            writer.join(DELIVERY.toMillis());
            assertFalse(writer.isAlive(), "the writer did not end");

            // The server's own decoding of each slot, read from its copy.
            List<CompletableFuture<Decoded>> peeks = new ArrayList<>();
            for (int i = 0; i < STREAMS; i++) {
                String copy = "concurrent_" + i + "_copy";
                peeks.add(CompletableFuture.supplyAsync(() -> decoded(copy)));
            }
            long end = System.nanoTime() + DELIVERY.toNanos();
            for (int i = 0; i < STREAMS; i++) {
                Decoded decoded = peeks.get(i).get();
                assertEquals(STREAMS - i + 2 * TRANSACTIONS, decoded.commits(), "transactions decoded for slot " + i);
                List<Seen> expected = decoded.changes();
                Received receiver = received.get(i);
                while (receiver.count() < expected.size() && receiver.fault == null && streams.get(i).running()) {
                    if (System.nanoTime() > end) break;
                    StreamingTest.sleep(20);
                }
                // A few moments more, for changes beyond the server's that a faulty run would add.
                StreamingTest.sleep(200);
                List<Seen> got = receiver.all();
                if (receiver.fault != null) fail("stream " + i + ": " + receiver.fault);
                assertEquals(expected.size(), got.size(), "changes stream " + i + " received; first difference at "
                        + firstDifference(expected, got) + "; the run ended: " + !streams.get(i).running() + " "
                        + StreamContext.endReasonName(streams.get(i).context.getEndReason()) + " "
                        + streams.get(i).context.getEndMessage());
                int differs = firstDifference(expected, got);
                assertEquals(-1, differs, "stream " + i + " received a change other than the server's at " + differs);
            }
        } finally {
            for (Stream stream : streams) stream.context.setCallToAbortStreaming(true);
            for (Stream stream : streams) stream.close();
            for (Thread confirmer : confirmers) confirmer.join(ONE_WAIT.toMillis());
        }
        for (Stream stream : streams) {
            assertEquals(StreamContext.END_ABORTED, stream.context.getEndReason(), stream.context.getEndMessage());
        }
    }

    /** Where two lists of changes first differ, or -1. */
    private static int firstDifference(List<Seen> expected, List<Seen> got) {
        for (int i = 0; i < Math.min(expected.size(), got.size()); i++) {
            if (!expected.get(i).equals(got.get(i))) return i;
        }
        return expected.size() == got.size() ? -1 : Math.min(expected.size(), got.size());
    }
}
