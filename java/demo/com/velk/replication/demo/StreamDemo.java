package com.velk.replication.demo;

import com.velk.replication.backend.lpq.ChangeReceiver;
import com.velk.replication.backend.lpq.LTideWire;
import com.velk.replication.backend.lpq.StreamContext;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicBoolean;
import java.util.concurrent.atomic.AtomicLong;

/**
 * Streams real changes through the JVM and the library: creates a test_decoding slot and a table,
 * writes changes to it in the background, and prints every change with its position as it
 * arrives. A second thread confirms, once a second, the position of the last transaction received
 * whole (its COMMIT), never a position inside a transaction. Ends after a given count of changes or
 * on Ctrl-C, prints how the run ended, and drops the slot and the table it created.
 *
 * <pre>StreamDemo [--conninfo CONNINFO] [--count N]</pre>
 *
 * Without --conninfo the libpq environment variables (PGHOST, PGPORT ...) name the server.
 */
public final class StreamDemo {
    private static final int CONNECTION_OK = 0;
    private static final int PGRES_COMMAND_OK = 1;
    private static final int PGRES_TUPLES_OK = 2;

    private final String conninfo;
    private final long count;
    private final String slot;
    private final String table;
    private final AtomicBoolean stopping = new AtomicBoolean();
    private final AtomicLong received = new AtomicLong();
    private final AtomicLong lastLsn = new AtomicLong();
    private final AtomicLong lastCommitLsn = new AtomicLong();
    private final CountDownLatch finished = new CountDownLatch(1);

    private StreamDemo(String conninfo, long count) {
        this.conninfo = conninfo;
        this.count = count;
        long pid = ProcessHandle.current().pid();
        this.slot = "tidewire_demo_" + pid;
        this.table = "tidewire_demo_" + pid;
    }

    public static void main(String[] args) throws Exception {
        String conninfo = "";
        long count = 0;
        for (int i = 0; i < args.length; i++) {
            switch (args[i]) {
                case "--conninfo" -> conninfo = args[++i];
                case "--count" -> count = Long.parseLong(args[++i]);
                default -> {
                    System.err.println("usage: StreamDemo [--conninfo CONNINFO] [--count N]");
                    System.exit(2);
                }
            }
        }
        System.exit(new StreamDemo(conninfo, count).run());
    }

    private int run() throws InterruptedException {
        long sql = connect(conninfo);
        if (sql == 0) return 1;
        long replication = 0;
        Thread shutdownHook = null;
        try {
            exec(sql, "CREATE TABLE " + table + " (id serial PRIMARY KEY, note text)");
            exec(sql, "SELECT pg_create_logical_replication_slot('" + slot + "', 'test_decoding')");
            replication = connectForReplication(conninfo);
            if (replication == 0) return 1;

            StreamContext context = new StreamContext(slot, 0);
            long stream = replication;
            Thread streamer = new Thread(() -> LTideWire.logstream(stream, slot, receiver(context), context),
                    "tidewire-stream");
            Thread writer = new Thread(this::writeChanges, "tidewire-writer");
            Thread confirmer = new Thread(() -> confirmPositions(stream, context), "tidewire-feedback");
            shutdownHook = new Thread(() -> {
                stop(context);
                try {
                    finished.await(15, TimeUnit.SECONDS);
                } catch (InterruptedException e) {
                    Thread.currentThread().interrupt();
                }
            });
            Runtime.getRuntime().addShutdownHook(shutdownHook);

            System.out.printf("streaming slot %s; writing to table %s; %s%n", slot, table,
                    count > 0 ? "stopping after " + count + " changes" : "Ctrl-C stops");
            streamer.start();
            writer.start();
            confirmer.start();
            streamer.join();
            stop(context);
            writer.join();
            confirmer.join();
            System.out.printf("streamed %d changes, last position %s, confirmed up to %s%n", received.get(),
                    lsnText(lastLsn.get()), lsnText(context.getLastConsumedLSN()));
            int reason = context.getEndReason();
            System.out.printf("the run ended: %s (%s)%n", StreamContext.endReasonName(reason), context.getEndMessage());
            return reason == StreamContext.END_ABORTED ? 0 : 1;
        } finally {
            if (replication != 0) LTideWire.PQfinish(replication);
            // The slot is released once the replication connection is gone.
            exec(sql, "SELECT pg_drop_replication_slot(slot_name) FROM pg_replication_slots WHERE slot_name = '"
                    + slot + "'");
            exec(sql, "DROP TABLE IF EXISTS " + table);
            LTideWire.PQfinish(sql);
            finished.countDown();
            if (shutdownHook != null && !stopping.get()) Runtime.getRuntime().removeShutdownHook(shutdownHook);
        }
    }

    /**
     * Prints each change. Once the count is reached it asks the run to stop and takes no more
     * changes: the run may still deliver one after the request, which a new run from the confirmed
     * position would receive again.
     */
    private ChangeReceiver receiver(StreamContext context) {
        return (change, lsn) -> {
            if (count > 0 && received.get() >= count) return;
            System.out.printf("%-12s %s%n", lsnText(lsn), change);
            lastLsn.set(lsn);
            // test_decoding's text of a transaction's end; its position is the one to confirm.
            if (change.startsWith("COMMIT")) lastCommitLsn.set(lsn);
            if (received.incrementAndGet() == count) stop(context);
        };
    }

    private void stop(StreamContext context) {
        stopping.set(true);
        context.requestStop();
    }

    /** Inserts, updates and deletes a few rows a second, each in its own transaction. */
    private void writeChanges() {
        long conn = connect(conninfo);
        if (conn == 0) return;
        try {
            for (int i = 1; !stopping.get(); i++) {
                exec(conn, "INSERT INTO " + table + " (note) VALUES ('change " + i + " \u00e9\u20ac\ud83d\ude00')");
                if (i % 3 == 0) exec(conn, "UPDATE " + table + " SET note = note || ' (updated)' WHERE id = " + (i - 1));
                if (i % 5 == 0) exec(conn, "DELETE FROM " + table + " WHERE id = " + (i - 4));
                Thread.sleep(200);
            }
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
        } finally {
            LTideWire.PQfinish(conn);
        }
    }

    /**
     * Confirms, once a second, the end of the last transaction received whole, as a consumer would
     * once it has processed it: the server keeps everything after it for the next run.
     */
    private void confirmPositions(long conn, StreamContext context) {
        long confirmed = 0;
        while (!stopping.get()) {
            long lsn = lastCommitLsn.get();
            if (lsn != confirmed && LTideWire.sendFeedback(conn, lsn, context)) confirmed = lsn;
            try {
                Thread.sleep(1000);
            } catch (InterruptedException e) {
                return;
            }
        }
    }

    private static long connect(String conninfo) {
        return checked(LTideWire.PQconnectdb(conninfo));
    }

    /** The same server in replication mode; conninfo may be key=value pairs or a URI. */
    private static long connectForReplication(String conninfo) {
        return checked(LTideWire.PQconnectdbParams(new String[] {"dbname", "replication"},
                new String[] {conninfo, "database"}, 1));
    }

    private static long checked(long conn) {
        if (LTideWire.PQstatus(conn) != CONNECTION_OK) {
            System.err.print("connection failed: " + LTideWire.PQerrorMessage(conn));
            LTideWire.PQfinish(conn);
            return 0;
        }
        return conn;
    }

    private static void exec(long conn, String command) {
        long result = LTideWire.PQexec(conn, command);
        int status = LTideWire.PQresultStatus(result);
        if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
            System.err.print(command + ": " + LTideWire.PQresultErrorMessage(result));
        }
        LTideWire.PQclear(result);
    }

    private static String lsnText(long lsn) {
        return Long.toHexString(lsn >>> 32).toUpperCase() + "/" + Long.toHexString(lsn & 0xFFFFFFFFL).toUpperCase();
    }
}
