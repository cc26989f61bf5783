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
 * declare that method, so that every ChangeReceiver keeps receiving text; see
 * {@link BinaryChangeReceiver}.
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
     * The run's way of handing over {@code count} changes of plain ASCII text, one after the other
     * in {@code texts}, with the steps around each for a {@link StreamContext} (see
     * {@link Delivery}): their positions and lengths are in {@code reads}. Returns null once every
     * step of every change is made; {@code Boolean.TRUE} when it stopped after a change for the run
     * to act on what it read; what a step threw; or {@code Boolean.FALSE} when there was no memory
     * for a string, with its position stored.
     */
    private static Object deliverAll(ChangeReceiver receiver, StreamContext context, byte[] texts, int count,
            long[] reads) {
        return Delivery.deliverAll(receiver, context, texts, count, reads, ChangeReceiver::handOver);
    }

    /** One change of {@link #deliverAll}, as {@link Delivery.Handover} hands it over. */
    private static Object handOver(ChangeReceiver receiver, byte[] texts, int offset, int length, long lsn) {
        try {
            return deliver(receiver, texts, offset, length, lsn) ? null : Boolean.FALSE;
        } catch (Throwable t) {
            return t;
        }
    }

    /**
     * The run's way of handing over a change of plain ASCII text: the string is made here from
     * the {@code length} bytes of {@code text} at {@code offset}, a buffer the run reuses, which
     * costs less than making it in native code. Returns false, without calling the receiver, when
     * there is no memory for the string: the run then hands the change over its other way, which
     * reports that failure and ends the stream, so the change is never skipped.
     */
    private static boolean deliver(ChangeReceiver receiver, byte[] text, int offset, int length, long lsn) {
        String change;
        try {
            change = new String(text, offset, length, StandardCharsets.ISO_8859_1);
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
     *
     * <p>Every change the run hands over is queued; none is ever dropped. An interrupt of the
     * streaming thread (for example {@code Future.cancel(true)} or
     * {@code ExecutorService.shutdownNow()} on the executor that runs {@link LTideWire#logstream})
     * neither ends the wait for room nor makes {@code dataReceived} fail: the receiver goes on
     * waiting until the change is queued, then sets the thread's interrupt flag again, and the run
     * goes on with the next change. A run is not ended by an interrupt, whose flag it never reads;
     * end it with the stream context's abort request. So a consumer that stops taking changes
     * from a full queue holds the run, its abort request included, until it takes one again.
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

        /**
         * Queues the change, waiting for room while the queue is full; see the class description
         * for interrupts.
         */
        @Override
        public void dataReceived(String change, long lsn) {
            Change queued = new Change(change, lsn);
            // offer() neither waits nor looks at the interrupt flag, so a queue with room takes
            // the change at once even on an interrupted thread.
            if (changes.offer(queued)) return;
            boolean interrupted = false;
            try {
                while (true) {
                    try {
                        changes.put(queued);
                        return;
                    } catch (InterruptedException e) {
                        // The flag is clear now, so the next put() waits again.
                        interrupted = true;
                    }
                }
            } finally {
                if (interrupted) Thread.currentThread().interrupt();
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
