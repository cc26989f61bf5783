package com.velk.replication.backend.lpq;

import java.nio.charset.StandardCharsets;
import java.util.AbstractQueue;
import java.util.ArrayDeque;
import java.util.Collection;
import java.util.Iterator;
import java.util.NoSuchElementException;
import java.util.Objects;
import java.util.concurrent.BlockingQueue;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.locks.Condition;
import java.util.concurrent.locks.ReentrantLock;

/**
 * Receives the changes of a streaming run of {@link LTideWire#logstream}.
 *
 * <p>The run calls {@link #dataReceived} on its own thread, once for every change the server
 * sends, in the server's order. Any object with a public or non-public instance method
 * {@code void dataReceived(String, long)} can serve as a receiver; this interface only names the
 * contract, and lets a lambda serve as one.
 *
 * <p>An exception thrown by {@code dataReceived} ends the run: no later change is delivered, the
 * stream context is told {@link StreamContext#END_JAVA_FAILURE}, and {@code logstream} throws the
 * exception to its caller. The change that failed was not confirmed (unless the program
 * confirmed it), so a run resumed from the program's own record delivers it again. To stop the
 * run without a failure, set the stream context's abort request or call
 * {@link StreamContext#requestStop}.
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
     * is unbounded unless a bound is given: a number of changes, and optionally a number of bytes
     * of their text. With a bound, the run waits in {@code dataReceived} while the queue is full,
     * which holds the stream back. The bytes bound keeps a stream of large changes (a row with a
     * big document, a wide {@code UPDATE}) from filling the heap where a count alone would not.
     * A change counts as many bytes as its text has characters, which is its length in UTF-8 for
     * ASCII text; a change larger than the bytes bound alone is queued once the queue is empty,
     * so that it never holds the run for ever.
     *
     * <p>Every change the run hands over is queued; none is ever dropped. An interrupt of the
     * streaming thread (for example {@code Future.cancel(true)} or
     * {@code ExecutorService.shutdownNow()} on the executor that runs {@link LTideWire#logstream})
     * neither ends the wait for room nor makes {@code dataReceived} fail: the receiver goes on
     * waiting until the change is queued, then sets the thread's interrupt flag again, and the run
     * goes on with the next change. A run is not ended by an interrupt, whose flag it never reads;
     * end it with the stream context's abort request. So a consumer that stops taking changes
     * from a full queue holds the run, its abort request included, until it takes one again
     * (or clears the queue).
     */
    final class Queued implements ChangeReceiver {
        private final ChangeQueue changes;

        /** A receiver with an unbounded queue. */
        public Queued() {
            this.changes = new ChangeQueue(Integer.MAX_VALUE, Long.MAX_VALUE);
        }

        /**
         * A receiver with a queue of at most {@code capacity} changes.
         *
         * @param capacity the most changes the queue holds, 1 or more
         * @throws IllegalArgumentException if {@code capacity} is below 1
         */
        public Queued(int capacity) {
            this(capacity, Long.MAX_VALUE);
        }

        /**
         * A receiver with a queue of at most {@code capacity} changes and at most
         * {@code maxBytes} bytes of their text (see the class description for how a change is
         * counted, and for a change larger than {@code maxBytes}).
         *
         * @param capacity the most changes the queue holds, 1 or more
         * @param maxBytes the most bytes of text the queue holds, 1 or more
         * @throws IllegalArgumentException if either bound is below 1
         */
        public Queued(int capacity, long maxBytes) {
            if (capacity < 1) throw new IllegalArgumentException("capacity " + capacity + " is below 1");
            if (maxBytes < 1) throw new IllegalArgumentException("byte bound " + maxBytes + " is below 1");
            this.changes = new ChangeQueue(capacity, maxBytes);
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
         * The bytes of the changes queued and not yet taken, counted as for the bytes bound.
         *
         * @return the bytes
         */
        public long bytes() {
            return changes.bytes();
        }

        /**
         * The queue itself, for consumers that drain it in bulk; changes taken from it in any way
         * (also {@code clear()}, {@code drainTo} or its iterator) make room in both bounds.
         *
         * @return the queue
         */
        public BlockingQueue<Change> queue() {
            return changes;
        }

        /**
         * The queue of {@link Queued}: bounded by a count of changes and by the bytes of their text,
         * under one lock, so that every way of taking changes out gives back their room.
         */
        private static final class ChangeQueue extends AbstractQueue<Change> implements BlockingQueue<Change> {
            private final int capacity;
            private final long maxBytes;
            private final ArrayDeque<Change> changes = new ArrayDeque<>();
            private final ReentrantLock lock = new ReentrantLock();
            private final Condition notEmpty = lock.newCondition();
            private final Condition notFull = lock.newCondition();
            private long bytes;

            ChangeQueue(int capacity, long maxBytes) {
                this.capacity = capacity;
                this.maxBytes = maxBytes;
            }

            private static long sizeOf(Change change) {
                return change.text() == null ? 0 : change.text().length();
            }

            /** Whether `change` fits now; one alone always fits an empty queue. Under the lock. */
            private boolean fits(Change change) {
                if (changes.isEmpty()) return true;
                return changes.size() < capacity && sizeOf(change) <= maxBytes - bytes;
            }

            private void enqueue(Change change) {
                changes.addLast(change);
                bytes += sizeOf(change);
                notEmpty.signal();
            }

            private Change dequeue(boolean signal) {
                Change change = changes.pollFirst();
                if (change != null) {
                    bytes -= sizeOf(change);
                    if (signal) notFull.signalAll();
                }
                return change;
            }

            long bytes() {
                lock.lock();
                try {
                    return bytes;
                } finally {
                    lock.unlock();
                }
            }

            @Override
            public boolean offer(Change change) {
                Objects.requireNonNull(change);
                lock.lock();
                try {
                    if (!fits(change)) return false;
                    enqueue(change);
                    return true;
                } finally {
                    lock.unlock();
                }
            }

            @Override
            public void put(Change change) throws InterruptedException {
                Objects.requireNonNull(change);
                lock.lockInterruptibly();
                try {
                    while (!fits(change)) notFull.await();
                    enqueue(change);
                } finally {
                    lock.unlock();
                }
            }

            @Override
            public boolean offer(Change change, long timeout, TimeUnit unit) throws InterruptedException {
                Objects.requireNonNull(change);
                long left = unit.toNanos(timeout);
                lock.lockInterruptibly();
                try {
                    while (!fits(change)) {
                        if (left <= 0) return false;
                        left = notFull.awaitNanos(left);
                    }
                    enqueue(change);
                    return true;
                } finally {
                    lock.unlock();
                }
            }

            @Override
            public Change take() throws InterruptedException {
                lock.lockInterruptibly();
                try {
                    while (changes.isEmpty()) notEmpty.await();
                    return dequeue(true);
                } finally {
                    lock.unlock();
                }
            }

            @Override
            public Change poll(long timeout, TimeUnit unit) throws InterruptedException {
                long left = unit.toNanos(timeout);
                lock.lockInterruptibly();
                try {
                    while (changes.isEmpty()) {
                        if (left <= 0) return null;
                        left = notEmpty.awaitNanos(left);
                    }
                    return dequeue(true);
                } finally {
                    lock.unlock();
                }
            }

            @Override
            public Change poll() {
                lock.lock();
                try {
                    return dequeue(true);
                } finally {
                    lock.unlock();
                }
            }

            @Override
            public Change peek() {
                lock.lock();
                try {
                    return changes.peekFirst();
                } finally {
                    lock.unlock();
                }
            }

            @Override
            public int size() {
                lock.lock();
                try {
                    return changes.size();
                } finally {
                    lock.unlock();
                }
            }

            /** The changes that still fit by count; the bytes bound may admit fewer. */
            @Override
            public int remainingCapacity() {
                lock.lock();
                try {
                    return capacity == Integer.MAX_VALUE ? Integer.MAX_VALUE : capacity - changes.size();
                } finally {
                    lock.unlock();
                }
            }

            @Override
            public void clear() {
                lock.lock();
                try {
                    changes.clear();
                    bytes = 0;
                    notFull.signalAll();
                } finally {
                    lock.unlock();
                }
            }

            @Override
            public int drainTo(Collection<? super Change> target) {
                return drainTo(target, Integer.MAX_VALUE);
            }

            @Override
            public int drainTo(Collection<? super Change> target, int maxElements) {
                Objects.requireNonNull(target);
                if (target == this) throw new IllegalArgumentException("a queue cannot drain into itself");
                lock.lock();
                try {
                    int moved = 0;
                    while (moved < maxElements && !changes.isEmpty()) {
                        target.add(dequeue(false));
                        moved++;
                    }
                    if (moved > 0) notFull.signalAll();
                    return moved;
                } finally {
                    lock.unlock();
                }
            }

            /** Removes one change by identity, for the iterator. */
            private void removeExactly(Change change) {
                lock.lock();
                try {
                    Iterator<Change> each = changes.iterator();
                    while (each.hasNext()) {
                        if (each.next() == change) {
                            each.remove();
                            bytes -= sizeOf(change);
                            notFull.signalAll();
                            return;
                        }
                    }
                } finally {
                    lock.unlock();
                }
            }

            /** Iterates over the changes queued when it was made; its remove() takes that change out. */
            @Override
            public Iterator<Change> iterator() {
                Object[] snapshot;
                lock.lock();
                try {
                    snapshot = changes.toArray();
                } finally {
                    lock.unlock();
                }
                return new Iterator<>() {
                    private int next;
                    private Change last;

                    @Override
                    public boolean hasNext() {
                        return next < snapshot.length;
                    }

                    @Override
                    public Change next() {
                        if (next >= snapshot.length) throw new NoSuchElementException();
                        last = (Change) snapshot[next++];
                        return last;
                    }

                    @Override
                    public void remove() {
                        if (last == null) throw new IllegalStateException();
                        removeExactly(last);
                        last = null;
                    }
                };
            }
        }
    }
}
