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
 * per change: one call into the JVM instead of several.
 *
 * <p>An exception thrown by {@code changeReceived} is printed on standard error (or logged, or
 * dropped, as {@link LTideWire#DIAGNOSTICS_PROPERTY} says) and the run goes on with the next
 * change; to stop the run, set the stream context's abort request instead.
 */
@FunctionalInterface
public interface BinaryChangeReceiver {
    /**
     * Takes one change.
     *
     * @param change the payload: a read-only buffer at position 0 with its limit and capacity at
     *     the payload's length; its content is valid until the call returns (keeping the buffer is
     *     safe, but it then shows a later change)
     * @param lsn the highest server position the run has seen so far, which is at least the
     *     change's own position; an unsigned 64-bit value
     */
    void changeReceived(ByteBuffer change, long lsn);

    /**
     * The run's way of handing over a change: stores the position, makes the change's own view
     * of the first {@code length} bytes of {@code whole} (a read-only buffer over the array the
     * run copies each change into) and calls the receiver, then reads the context for the run's
     * next pass (see {@link Delivery}). Returns null once every step is made; what a step threw;
     * or {@code Boolean.FALSE} when there was no memory for the view, with the position stored.
     */
    private static Object deliver(BinaryChangeReceiver receiver, StreamContext context, ByteBuffer whole,
            int length, long lsn, long[] reads) {
        Throwable thrown = Delivery.storePosition(context, lsn, reads);
        if (thrown != null) return thrown;
        ByteBuffer change;
        try {
            change = whole.slice(0, length);
        } catch (OutOfMemoryError e) {
            return Boolean.FALSE;
        }
        try {
            receiver.changeReceived(change, lsn);
        } catch (Throwable t) {
            return t;
        }
        return Delivery.readContext(context, reads);
    }
}
