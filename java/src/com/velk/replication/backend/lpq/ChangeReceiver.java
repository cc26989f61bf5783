package com.velk.replication.backend.lpq;

import java.nio.charset.StandardCharsets;
import java.util.concurrent.BlockingQueue;
import java.util.concurrent.LinkedBlockingQueue;
import java.util.concurrent.TimeUnit;

/**
 * Receives the changes of a streaming run of {@link LTideWire#logstream}.
 *
 * <p>The run calls {@link #dataReceived} on its own thread, once for every change the server
 * sends, in the server's order. Any object with a public or non-public instance method
 * {@code void dataReceived(String, long)} can serve as a receiver; this interface only names the
 * contract, and lets a lambda serve as one.
 *
 * <p>An exception thrown by {@code dataReceived} is printed on standard error (or logged with its
 * stack trace, or dropped, as {@link LTideWire#DIAGNOSTICS_PROPERTY} says) and the run goes on with
 * the next change; to stop the run, set the stream context's abort request instead.
 *
 * <p>A receiver for a binary output plugin (such as {@code pgoutput}) has, instead of
 * {@code dataReceived}, a method {@code void changeReceived(java.nio.ByteBuffer change, long lsn)}:
 * the run then hands it every change's payload whole, undecoded, as a read-only buffer at position
 * 0 with its limit at the payload's length, valid until the call returns. This interface does not
 * declare that method, so that every ChangeReceiver keeps receiving text.
 */
@FunctionalInterface
public interface ChangeReceiver {
    /**
     * Takes one change.
     *
     * @param change the output plugin's text for the change, decoded from UTF-8 exactly; it ends
     *     at the first U+0000 the plugin wrote, if any
     * @param lsn the highest server position the run has seen so far, which is at least the
     *     change's own position; an unsigned 64-bit value
     */
    void dataReceived(String change, long lsn);

    /**
     * As {@link #deliver(ChangeReceiver, byte[], int, long)}, having first stored the position
     * with the context's {@code setOutputWrittenLSN}. Returns null once the change is delivered;
     * what that setter threw, without going on; or {@code Boolean.FALSE} when there is no memory
     * for the string, with the position stored.
     */
    private static Object deliver(ChangeReceiver receiver, StreamContext context, byte[] text, int length, long lsn) {
        try {
            context.setOutputWrittenLSN(lsn);
        } catch (Throwable thrown) {
            return thrown;
        }
        return deliver(receiver, text, length, lsn) ? null : Boolean.FALSE;
    }

    /**
     * The run's way of handing over a change of plain ASCII text: the string is made here from
     * the first {@code length} bytes of {@code text}, a buffer the run reuses, which costs less
     * than making it in native code. Returns false, without calling the receiver, when there is
     * no memory for the string: the run then hands the change over its other way, which reports
     * that failure and ends the stream, so the change is never skipped.
     */
    private static boolean deliver(ChangeReceiver receiver, byte[] text, int length, long lsn) {
        String change;
        try {
            change = new String(text, 0, length, StandardCharsets.ISO_8859_1);
        } catch (OutOfMemoryError e) {
            return false;
        }
        receiver.dataReceived(change, lsn);
        return true;
    }

    /**
     * One change as a {@link Queued} receiver keeps it.
     *
     * @param text the change's text
     * @param lsn the position it came with
     */
    record Change(String text, long lsn) {}

    /**
     * A receiver that puts every change into a queue, for a consumer on another thread. The queue
     * is unbounded unless a capacity is given; with a capacity, the run waits in
     * {@code dataReceived} while the queue is full, which holds the stream back.
     */
    final class Queued implements ChangeReceiver {
        private final BlockingQueue<Change> changes;

        /** A receiver with an unbounded queue. */
        public Queued() {
            this.changes = new LinkedBlockingQueue<>();
        }

        /**
         * A receiver with a queue of at most {@code capacity} changes.
         *
         * @param capacity the most changes the queue holds
         */
        public Queued(int capacity) {
            this.changes = new LinkedBlockingQueue<>(capacity);
        }

        @Override
        public void dataReceived(String change, long lsn) {
            try {
                changes.put(new Change(change, lsn));
            } catch (InterruptedException e) {
                Thread.currentThread().interrupt();
                throw new IllegalStateException("interrupted while queueing a change", e);
            }
        }

        /**
         * The next change, waiting at most the given time.
         *
         * @param timeout how long to wait
         * @param unit the unit of {@code timeout}
         * @return the change, or null if none arrived in time
         * @throws InterruptedException if the thread was interrupted while waiting
         */
        public Change poll(long timeout, TimeUnit unit) throws InterruptedException {
            return changes.poll(timeout, unit);
        }

        /**
         * The next change if one is queued.
         *
         * @return the change, or null
         */
        public Change poll() {
            return changes.poll();
        }

        /**
         * The number of changes queued and not yet taken.
         *
         * @return the number
         */
        public int size() {
            return changes.size();
        }

        /**
         * The queue itself, for consumers that drain it in bulk.
         *
         * @return the queue
         */
        public BlockingQueue<Change> queue() {
            return changes;
        }
    }
}
