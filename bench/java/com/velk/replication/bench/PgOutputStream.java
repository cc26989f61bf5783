package com.velk.replication.bench;

import com.velk.replication.backend.lpq.BinaryChangeReceiver;
import com.velk.replication.backend.lpq.LTideWire;
import com.velk.replication.backend.lpq.StreamContext;
import com.velk.replication.backend.lpq.pgoutput.PgOutputMessage;
import com.velk.replication.backend.lpq.pgoutput.PgOutputOptions;
import com.velk.replication.backend.lpq.pgoutput.PgOutputReceiver;
import com.velk.replication.backend.lpq.pgoutput.TupleData;
import java.nio.ByteBuffer;

/**
 * Reads a pgoutput slot's backlog through tidewire's logstream and asks the run to end when the
 * last expected Insert of the table has arrived.
 *
 * <pre>PgOutputStream --slot SLOT --changes N --publication P [--table TABLE] --mode bytes|typed|values</pre>
 *
 * <ul>
 * <li>{@code bytes}: the changes as bytes, an Insert told by its first byte; no decoding;</li>
 * <li>{@code typed}: each change decoded by the PgOutputReceiver into its typed message, Inserts
 *     of the table counted by their relation;</li>
 * <li>{@code values}: as {@code typed}, and every column of each new row made a Java String, as a
 *     program applying rows would.</li>
 * </ul>
 *
 * Prints "RESULT wall_seconds cpu_seconds inserts messages", the clocks running from just before
 * the stream is requested to the last Insert; the libpq environment variables name the server.
 */
public final class PgOutputStream {
    private static final int CONNECTION_OK = 0;
    private static final com.sun.management.OperatingSystemMXBean OS =
            (com.sun.management.OperatingSystemMXBean) java.lang.management.ManagementFactory.getOperatingSystemMXBean();

    private final long changes;
    private final StreamContext context;
    private long inserts;
    private long messages;
    private long stopWall;
    private long stopCpu;
    /** Keeps the strings' work from being left out by the compiler. */
    private long characters;

    private PgOutputStream(long changes, StreamContext context) {
        this.changes = changes;
        this.context = context;
    }

    public static void main(String[] args) {
        String slot = null;
        String table = "bench_rows";
        String publication = null;
        String mode = null;
        long changes = 0;
        for (int i = 0; i + 1 < args.length; i += 2) {
            switch (args[i]) {
                case "--slot" -> slot = args[i + 1];
                case "--changes" -> changes = Long.parseLong(args[i + 1]);
                case "--table" -> table = args[i + 1];
                case "--publication" -> publication = args[i + 1];
                case "--mode" -> mode = args[i + 1];
                default -> usage();
            }
        }
        if (slot == null || publication == null || changes <= 0 || mode == null || args.length % 2 != 0) usage();
        long conn = LTideWire.PQconnectdb("replication=database");
        if (LTideWire.PQstatus(conn) != CONNECTION_OK) {
            System.err.print("connection failed: " + LTideWire.PQerrorMessage(conn));
            LTideWire.PQfinish(conn);
            System.exit(1);
        }
        StreamContext context = new StreamContext(slot, 0);
        PgOutputOptions.builder(publication).protoVersion(1).buildFor(conn).applyTo(context);
        PgOutputStream stream = new PgOutputStream(changes, context);
        String rows = table;
        BinaryChangeReceiver receiver = switch (mode) {
            case "bytes" -> stream::countByte;
            case "typed" -> new PgOutputReceiver((message, lsn) -> stream.countTyped(message, rows, false));
            case "values" -> new PgOutputReceiver((message, lsn) -> stream.countTyped(message, rows, true));
            default -> {
                usage();
                yield null;
            }
        };
        long startCpu = OS.getProcessCpuTime();
        long startWall = System.nanoTime();
        LTideWire.logstream(conn, slot, receiver, context);
        LTideWire.PQfinish(conn);
        if (stream.inserts < changes) {
            System.err.printf("only %d of %d Inserts arrived (%d messages in all)%n", stream.inserts, changes,
                    stream.messages);
            System.exit(1);
        }
        System.out.printf("RESULT %.6f %.6f %d %d%n", (stream.stopWall - startWall) / 1e9,
                (stream.stopCpu - startCpu) / 1e9, stream.inserts, stream.messages);
        if (stream.characters < 0) System.out.println();
    }

    private static void usage() {
        System.err.println("usage: PgOutputStream --slot SLOT --changes N --publication P [--table TABLE]"
                + " --mode bytes|typed|values");
        System.exit(2);
    }

    private void countByte(ByteBuffer change, long lsn) {
        messages++;
        if (change.get(0) == 'I') countInsert();
    }

    private void countTyped(PgOutputMessage message, String table, boolean values) {
        messages++;
        if (message instanceof PgOutputMessage.Insert insert && insert.relation().name().equals(table)) {
            if (values) {
                TupleData row = insert.newTuple();
                for (int i = 0; i < row.size(); i++) {
                    String text = row.text(i);
                    if (text != null) characters += text.length();
                }
            }
            countInsert();
        }
    }

    private void countInsert() {
        if (++inserts != changes) return;
        stopWall = System.nanoTime();
        stopCpu = OS.getProcessCpuTime();
        context.setCallToAbortStreaming(true);
    }
}
