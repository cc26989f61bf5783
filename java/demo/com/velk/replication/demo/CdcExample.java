package com.velk.replication.demo;

import com.velk.replication.backend.lpq.ChangeReceiver;
import com.velk.replication.backend.lpq.LTideWire;
import com.velk.replication.backend.lpq.StreamContext;
import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.StandardCopyOption;
import java.nio.file.StandardOpenOption;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.TimeUnit;

/**
 * The pattern a change data capture program follows with this library: stream a test_decoding
 * slot's changes on one thread, apply whole transactions and confirm their commits on another,
 * stop cleanly, and after every end of a run decide from its reason whether to resume, retry
 * later or give up. Resuming starts on a new connection from the position this program saved
 * for the last transaction it applied, so no transaction is lost or applied twice across a
 * restart.
 *
 * <pre>CdcExample --slot SLOT --position-file FILE [--conninfo CONNINFO] [--transactions N]</pre>
 *
 * The slot must exist (test_decoding). Applied transactions go to standard output, what the program
 * does to standard error. Ends after N transactions, or on Ctrl-C or SIGTERM, with exit status 0
 * once it has stopped cleanly.
 */
public final class CdcExample {
    private final String conninfo;
    private final String slot;
    private final Path positionFile;
    private final long transactionLimit;
    private long applied;

    /** What {@link #run} does after a run: wait so many seconds and resume, or one of these. */
    private static final long DONE = -1, GIVE_UP = -2;

    /** At most 10,000 changes or 64 MB of their text wait in the queue. */
    private static final int QUEUED_CHANGES = 10_000;
    private static final long QUEUED_BYTES = 64L << 20;
    /** How often, at most, the written position is saved and confirmed while nothing is pending. */
    private static final long IDLE_CONFIRM_NANOS = TimeUnit.SECONDS.toNanos(1);

    /** Counted down once a stop is wanted: by Ctrl-C, or after the last transaction asked for. */
    private final CountDownLatch stopRequested = new CountDownLatch(1);
    /** The context of the run in progress, for {@link #stop} on another thread. */
    private volatile StreamContext current;

    private CdcExample(String conninfo, String slot, Path positionFile, long transactionLimit) {
        this.conninfo = conninfo;
        this.slot = slot;
        this.positionFile = positionFile;
        this.transactionLimit = transactionLimit;
    }

    public static void main(String[] args) throws Exception {
        String conninfo = "", slot = null, file = null;
        long limit = 0;
        for (int i = 0; i < args.length; i += 2) {
            String value = i + 1 < args.length ? args[i + 1] : usage();
            switch (args[i]) {
                case "--conninfo" -> conninfo = value;
                case "--slot" -> slot = value;
                case "--position-file" -> file = value;
                case "--transactions" -> limit = Long.parseLong(value);
                default -> usage();
            }
        }
        if (slot == null || file == null) usage();
        CdcExample example = new CdcExample(conninfo, slot, Path.of(file), limit);
        CountDownLatch finished = new CountDownLatch(1);
        int[] status = {1};
        // Ctrl-C or SIGTERM: stop the run, wait for the main thread to apply what it has, save its
        // position and close, then end with its status. A JVM that a signal ends exits with 143
        // whatever its hooks do; Runtime.halt is the one way to end it with 0, and by then the
        // program has closed everything itself.
        Runtime.getRuntime().addShutdownHook(new Thread(() -> {
            example.stop();
            try {
                if (finished.await(30, TimeUnit.SECONDS)) Runtime.getRuntime().halt(status[0]);
            } catch (InterruptedException e) {
                Thread.currentThread().interrupt();
            }
        }, "cdc-shutdown"));
        status[0] = example.run();
        finished.countDown();
        System.exit(status[0]);
    }

    private static String usage() {
        System.err.println("usage: CdcExample --slot SLOT --position-file FILE [--conninfo CONNINFO] [--transactions N]");
        System.exit(2);
        return null;
    }

    /** Asks for the end of the program, from any thread. */
    private void stop() {
        stopRequested.countDown();
        StreamContext context = current;
        // requestStop holds even if the stream thread has not called logstream yet.
        if (context != null) context.requestStop();
    }

    /** Runs until stopped (0) or until an end that retrying cannot mend (1). */
    private int run() throws IOException, InterruptedException {
        while (stopRequested.getCount() > 0) {
            long conn = LTideWire.PQconnectdbParams(new String[] {"dbname", "replication"},
                    new String[] {conninfo, "database"}, 1);   // conninfo may hold key=value pairs or a URI
            long delaySeconds;
            if (LTideWire.PQstatus(conn) != 0) {               // not CONNECTION_OK: the server may be restarting
                System.err.print("cdc: cannot connect: " + LTideWire.PQerrorMessage(conn));
                delaySeconds = 5;
            } else {
                StreamContext context = streamOnce(conn);
                String why = StreamContext.endReasonName(context.getEndReason()) + " "
                        + context.getEndSqlState() + ": " + context.getEndMessage();
                System.err.println("cdc: the run ended: " + why);
                switch (context.getEndReason()) {
                    case StreamContext.END_ABORTED -> delaySeconds = DONE;          // our own stop
                    // The server or the network ended it: resume from the saved position.
                    case StreamContext.END_SERVER_ENDED, StreamContext.END_SERVER_ERROR,
                            StreamContext.END_CONNECTION_LOST, StreamContext.END_SEND_FAILED,
                            StreamContext.END_REPLY_REQUESTED -> delaySeconds = 1;
                    // 55006: the slot is in use by another connection (an old one not yet gone,
                    // or a second copy of this program): try again later. 42704 (no such slot),
                    // 22023 (a plugin option refused), 42601 (not a replication connection):
                    // retrying will not help.
                    case StreamContext.END_COMMAND_REFUSED ->
                            delaySeconds = "55006".equals(context.getEndSqlState()) ? 5 : GIVE_UP;
                    // PROTOCOL, INVALID_ARGUMENT, JAVA_FAILURE, ...: a fault to fix, not to retry.
                    default -> delaySeconds = GIVE_UP;
                }
            }
            // After every run the connection is closed: the next run starts on a new one.
            LTideWire.PQfinish(conn);
            if (delaySeconds == GIVE_UP) {
                System.err.println("cdc: giving up");
                return 1;
            }
            if (delaySeconds == DONE || stopRequested.await(delaySeconds, TimeUnit.SECONDS)) break;
        }
        System.err.println("cdc: stopped after " + applied + " transactions at " + describe(loadPosition()));
        return 0;
    }

    /** One run on {@code conn}, from the saved position; returns its context, which says how it ended. */
    private StreamContext streamOnce(long conn) throws IOException, InterruptedException {
        long start = loadPosition();
        // The reference context answers the server's requests for a reply (as the server's
        // shutdown and a short wal_sender_timeout send them) and gives up on a server that has
        // sent nothing for a minute (END_CONNECTION_LOST, then a resume).
        StreamContext context = new StreamContext(slot, start);
        current = context;
        if (stopRequested.getCount() == 0) context.requestStop();   // a stop that came meanwhile
        System.err.println("cdc: streaming " + slot + " from " + describe(start));

        // The stream thread: logstream blocks it for the whole run. The queue is bounded by
        // changes and by bytes, so a slow consumer holds the stream back instead of filling the
        // heap, also when the changes are large.
        ChangeReceiver.Queued changes = new ChangeReceiver.Queued(QUEUED_CHANGES, QUEUED_BYTES);
        Thread streamer = new Thread(() -> LTideWire.logstream(conn, slot, changes, context), "cdc-stream");
        streamer.start();

        // This thread consumes and confirms. It keeps taking changes until the run has ended and
        // the queue is empty: the stream thread waits while the queue is full, and would not see
        // a stop request then.
        List<String> transaction = new ArrayList<>();
        long confirmed = start;
        long idleConfirmedAt = System.nanoTime();
        try {
            while (streamer.isAlive() || changes.size() > 0) {
                // Read before the queue: the run stores a change's position as written before it
                // queues the change, so a position read here belongs to a change that the poll
                // below returns, or to one already taken (or to a keepalive).
                long written = context.getOutputWrittenLSN();
                ChangeReceiver.Change change = changes.poll(100, TimeUnit.MILLISECONDS);
                if (change == null) {
                    // Nothing pending: everything up to the written position is applied, so save
                    // and confirm it. An idle slot then holds no WAL, and a server's fast shutdown,
                    // which waits until everything it sent is confirmed, can complete.
                    if (transaction.isEmpty() && stopRequested.getCount() > 0
                            && Long.compareUnsigned(written, confirmed) > 0
                            && System.nanoTime() - idleConfirmedAt >= IDLE_CONFIRM_NANOS) {
                        savePosition(written);
                        LTideWire.sendFeedback(conn, written, context);
                        confirmed = written;
                        idleConfirmedAt = System.nanoTime();
                    }
                    continue;
                }
                // After a stop, changes are dropped: they are not confirmed, so they come again.
                if (stopRequested.getCount() == 0) continue;
                transaction.add(change.text());
                // test_decoding ends a transaction with "COMMIT n". Only such a position may be
                // saved and confirmed: one inside a transaction would skip its rest on a restart.
                // (With wal2json or pgoutput, confirm the position of the commit likewise.)
                if (change.text().startsWith("COMMIT")) {
                    apply(transaction);
                    transaction.clear();
                    savePosition(change.lsn());                           // first our own record,
                    LTideWire.sendFeedback(conn, change.lsn(), context);  // then let the server drop it
                    confirmed = change.lsn();
                    // (false when the run has just ended: the next run starts from the file anyway).
                    // A busy program saves and confirms once a second or so, not at every commit.
                    if (++applied == transactionLimit) stop();
                }
            }
        } finally {
            // Also when applying or saving failed: end the run, and drain until it has ended.
            context.requestStop();
            while (streamer.isAlive()) {
                changes.queue().clear();
                streamer.join(100);
            }
        }
        current = null;
        return context;
    }

    /** Applies one whole transaction; a real program writes it to its target here. */
    private static void apply(List<String> transaction) {
        transaction.forEach(System.out::println);
        System.out.flush();
    }

    /** The position after the last transaction applied; 0 at first: the slot's confirmed position. */
    private long loadPosition() throws IOException {
        return Files.exists(positionFile) ? StreamContext.parseLsn(Files.readString(positionFile).trim()) : 0;
    }

    /** Saves the position durably: written to a new file, synced, then renamed over the old one. */
    private void savePosition(long lsn) throws IOException {
        Path next = positionFile.resolveSibling(positionFile.getFileName() + ".new");
        Files.writeString(next, StreamContext.formatLsn(lsn) + "\n", StandardOpenOption.CREATE,
                StandardOpenOption.TRUNCATE_EXISTING, StandardOpenOption.WRITE, StandardOpenOption.SYNC);
        Files.move(next, positionFile, StandardCopyOption.ATOMIC_MOVE, StandardCopyOption.REPLACE_EXISTING);
    }

    private static String describe(long lsn) {
        return lsn == 0 ? "the slot's confirmed position" : StreamContext.formatLsn(lsn);
    }
}
