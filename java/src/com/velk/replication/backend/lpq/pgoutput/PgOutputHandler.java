package com.velk.replication.backend.lpq.pgoutput;

/**
 * Takes the decoded messages of a stream, one at a time, in the server's order, on the thread
 * that streams (see {@link PgOutputReceiver}).
 */
@FunctionalInterface
public interface PgOutputHandler {
    /**
     * Takes one message. An exception thrown here reaches the run as the receiver's own.
     *
     * @param message the decoded message
     * @param lsn the highest server position the run has seen, at least the message's own; for a
     *     Commit it is the commit's end position, the one to confirm
     */
    void handle(PgOutputMessage message, long lsn);
}
