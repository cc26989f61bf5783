package com.velk.replication.backend.lpq;

/**
 * The steps of handing changes to Java, for the delivery helpers of {@link ChangeReceiver} and
 * {@link BinaryChangeReceiver}: the run's native code calls such a helper once for a run of
 * changes taken from the server together, instead of calling each of the stream context's methods
 * and the receiver's in turn for every change, which would cost a call into the JVM each.
 *
 * <p>A helper makes each change's steps in the order the run would make them itself: it stores
 * the written position, hands over the change, then reads for the run's next pass the abort
 * request and the time of the last status update. It goes on with the next change only where the
 * run's next pass would simply have handed that one over: no abort request read, the status time
 * the one the run knows, and no status update due yet. It notes in {@code reads[INDEX]} the change
 * and in {@code reads[STEP]} the step it is at; at the first step that throws it stops and returns
 * the throwable, and the run describes that and makes the steps after it itself, so that every
 * method is called once and every exception is described in its place, as when the run calls each
 * method from native code.
 */
final class Delivery {
    /** Where a helper notes its step. */
    static final int STEP = 0;
    /** Where it puts the abort request it read: 1 when requested, else 0. */
    static final int ABORT = 1;
    /** Where it puts the last status time it read. */
    static final int STATUS = 2;
    /** Where it notes the change it is at, from 0. */
    static final int INDEX = 3;
    /** Where the run puts the status time it knows. */
    static final int KNOWN_STATUS = 4;
    /** Where the run puts the nanoseconds from the call until its next status update is due. */
    static final int STATUS_DUE = 5;
    /** Where the changes' positions and lengths start, two longs a change. */
    static final int CHANGES = 6;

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

    /** The position of change {@code index}. */
    static long position(long[] reads, int index) {
        return reads[CHANGES + 2 * index];
    }

    /** The length of change {@code index}. */
    static int length(long[] reads, int index) {
        return (int) reads[CHANGES + 2 * index + 1];
    }

    /**
     * After every step of change {@code index} of {@code count}, in a call that began at
     * {@code start} ({@link System#nanoTime}): true when the helper is to stop and leave the run to
     * act on what it read, false when it goes on with the next change.
     */
    static boolean stopAfter(long[] reads, int index, int count, long start) {
        if (reads[ABORT] != 0 || reads[STATUS] != reads[KNOWN_STATUS]) return true;
        return index + 1 < count && System.nanoTime() - start >= reads[STATUS_DUE];
    }
}
