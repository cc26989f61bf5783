package com.velk.replication.backend.lpq;

/**
 * The steps of handing one change to Java, for the delivery helpers of {@link ChangeReceiver} and
 * {@link BinaryChangeReceiver}: the run's native code calls such a helper once per change instead
 * of calling each of the stream context's methods and the receiver's in turn, which would cost a
 * call into the JVM each.
 *
 * <p>A helper makes the steps in the order the run would make them itself: it stores the written
 * position, hands over the change, then reads for the run's next pass the abort request and the
 * time of the last status update. It notes in {@code reads[STEP]} the step it is at; at the first
 * one that throws it stops and returns the throwable, and the run describes that and makes the
 * steps after it itself, so that every method is called once and every exception is described in
 * its place, as when the run calls each method from native code.
 */
final class Delivery {
    /** Where a helper notes its step. */
    static final int STEP = 0;
    /** Where it puts the abort request it read: 1 when requested, else 0. */
    static final int ABORT = 1;
    /** Where it puts the last status time it read. */
    static final int STATUS = 2;
    /** The length of the array a helper is given. */
    static final int LENGTH = 3;

    /** Storing the written position with {@code setOutputWrittenLSN}. */
    static final int AT_POSITION = 0;
    /** Making the change's string or buffer and handing it to the receiver. */
    static final int AT_CHANGE = 1;
    /** Reading {@code isCallToAbortStreaming}. */
    static final int AT_ABORT = 2;
    /** Reading {@code getLastStatus}. */
    static final int AT_STATUS = 3;
    /** Every step made. */
    static final int DONE = 4;

    private Delivery() {}

    /** Stores the written position; returns what the setter threw, or null. */
    static Throwable storePosition(StreamContext context, long lsn, long[] reads) {
        reads[STEP] = AT_POSITION;
        try {
            context.setOutputWrittenLSN(lsn);
        } catch (Throwable thrown) {
            return thrown;
        }
        reads[STEP] = AT_CHANGE;
        return null;
    }

    /** Reads the abort request and the status time after the change; returns what threw, or null. */
    static Throwable readContext(StreamContext context, long[] reads) {
        reads[STEP] = AT_ABORT;
        try {
            reads[ABORT] = context.isCallToAbortStreaming() ? 1 : 0;
        } catch (Throwable thrown) {
            return thrown;
        }
        reads[STEP] = AT_STATUS;
        try {
            reads[STATUS] = context.getLastStatus();
        } catch (Throwable thrown) {
            return thrown;
        }
        reads[STEP] = DONE;
        return null;
    }
}
