package com.velk.replication.backend.lpq;

import java.nio.ByteBuffer;

/**
 * Receives the changes of a streaming run of {@link LTideWire#logstream} as bytes, for binary
 * output plugins such as {@code pgoutput}.
 *
 * <p>The run calls {@link #changeReceived} on its own thread, once for every change the server
 * sends, in the server's order, with the change's payload whole and undecoded, zero bytes
 * included. Any object with a public or non-public instance method
 * {@code void changeReceived(java.nio.ByteBuffer, long)} can serve as such a receiver; one that
 * implements this interface, run with a {@link StreamContext} (or a subclass), costs the run less
 * per change: one call into the JVM for the changes that arrive together, instead of several for
 * each change.
 *
 * <p>An exception thrown by {@code changeReceived} ends the run as one of
 * {@link ChangeReceiver#dataReceived} does: no later change is delivered, the stream context is
 * told {@link StreamContext#END_JAVA_FAILURE}, and {@code logstream} throws the exception to its
 * caller; a run resumed from the program's own record delivers the change again.
 */
@FunctionalInterface
public interface BinaryChangeReceiver {
    /**
     * Takes one change.
     *
     * @param change the payload: a read-only buffer at position 0 with its limit and capacity at
     *     the payload's length; its content is valid until the call returns (keeping the buffer is
     *     safe, but later changes' bytes then take its place)
     * @param lsn the highest server position the run has seen so far, which is at least the
     *     change's own position; an unsigned 64-bit value
     */
    void changeReceived(ByteBuffer change, long lsn);

    /**
     * The run's way of handing over {@code count} changes, one after the other in {@code whole} (a
     * read-only buffer over the array the run copies them into), with the steps around each (see
     * {@link Delivery}): their positions and lengths are in {@code reads}. Each change gets a view
     * of its own bytes. Returns null once every step of every change is made; {@code Boolean.TRUE}
     * when it stopped after a change for the run to act on what it read; what a step threw; or
     * {@code Boolean.FALSE} when there was no memory for a view, with its position stored.
     */
    private static Object deliverAll(BinaryChangeReceiver receiver, StreamContext context, ByteBuffer whole,
            int count, long[] reads) {
        return Delivery.deliverAll(receiver, context, whole, count, reads, BinaryChangeReceiver::handOver);
    }

    /**
     * One change of {@link #deliverAll}, in a view of its own, as {@link Delivery.Handover} hands
     * it over.
     */
    private static Object handOver(BinaryChangeReceiver receiver, ByteBuffer whole, int offset, int length,
            long lsn) {
        ByteBuffer change;
        try {
            change = whole.slice(offset, length);
        } catch (OutOfMemoryError e) {
            return Boolean.FALSE;
        }
        try {
            receiver.changeReceived(change, lsn);
        } catch (Throwable t) {
            return t;
        }
        return null;
    }
}
