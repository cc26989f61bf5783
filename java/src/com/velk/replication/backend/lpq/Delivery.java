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
 * the throwable, which ends the run as an exception of a method the run calls itself does: the
 * run knows from the step which change failed, and delivers nothing after it. The run hands a
 * helper only changes it would deliver itself (none past its end position).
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
    private static long position(long[] reads, int index) {
        return reads[CHANGES + 2 * index];
    }

    /** The length of change {@code index}. */
    private static int length(long[] reads, int index) {
        return (int) reads[CHANGES + 2 * index + 1];
    }

    /**
     * After every step of change {@code index} of {@code count}, in a call that began at
     * {@code start} ({@link System#nanoTime}): true when the helper is to stop and leave the run to
     * act on what it read, false when it goes on with the next change.
     */
    private static boolean stopAfter(long[] reads, int index, int count, long start) {
        if (reads[ABORT] != 0 || reads[STATUS] != reads[KNOWN_STATUS]) return true;
        return index + 1 < count && System.nanoTime() - start >= reads[STATUS_DUE];
    }

    /** How a helper hands one change to its receiver. */
    @FunctionalInterface
    interface Handover<R, D> {
        /**
         * Hands the change of {@code length} bytes at {@code offset} in {@code data} to
         * {@code receiver}: null once handed over, what the receiver threw, or
         * {@code Boolean.FALSE} when there was no memory for the change's string or view.
         */
        Object hand(R receiver, D data, int offset, int length, long lsn);
    }

    /**
     * The loop of the helpers: hands over {@code count} changes, one after the other in
     * {@code data}, their positions and lengths in {@code reads}, each with the steps around it,
     * as long as the run's next pass would simply have handed the next one over. Returns null once
     * every step of every change is made; {@code Boolean.TRUE} when it stopped after a change for
     * the run to act on what it read; what a step threw; or {@code Boolean.FALSE} when there was
     * no memory for a change, with its position stored.
     */
    static <R, D> Object deliverAll(R receiver, StreamContext context, D data, int count, long[] reads,
            Handover<R, D> handover) {
        long start = System.nanoTime();
        int offset = 0;
        for (int i = 0; i < count; i++) {
            reads[INDEX] = i;
            long lsn = position(reads, i);
            int length = length(reads, i);
            Throwable thrown = storePosition(context, lsn, reads);
            if (thrown != null) return thrown;
            Object handed = handover.hand(receiver, data, offset, length, lsn);
            if (handed != null) return handed;
            thrown = readContext(context, reads);
            if (thrown != null) return thrown;
            if (stopAfter(reads, i, count, start)) return Boolean.TRUE;
            offset += length;
        }
        return null;
    }
}
