package com.velk.replication.backend.lpq;

import java.util.Locale;
import java.util.regex.Matcher;
import java.util.regex.Pattern;

/**
 * The stream context of a replication slot: the state that a streaming run of
 * {@link LTideWire#logstream} and the threads calling {@link LTideWire#sendFeedback} share.
 *
 * <p>The library calls the methods of this class by name and signature, so a class of one's own
 * with the same methods serves equally well. The run reads the last consumed position and the
 * last status time afresh in every pass: a confirmation through {@code sendFeedback} (which
 * stores both) postpones the run's next own status update by a full interval of 10 seconds, and
 * that update repeats the position confirmed last. The abort request reaches the run the same
 * way.
 *
 * <p>Positions are LSNs: unsigned 64-bit server log positions carried in a {@code long}. Times
 * are microseconds since 2000-01-01 00:00:00 UTC, the replication protocol's clock.
 *
 * <p><b>Threads.</b> Every field is volatile, so each getter returns what its setter stored last
 * on any thread. The library never calls these methods while it holds the monitor of the
 * {@code LTideWire} class, so a subclass may synchronise them on the context, and a thread may
 * call {@code sendFeedback} while holding the context's lock.
 *
 * <p><b>Diagnostics.</b> An exception that one of these methods throws when the run or
 * {@code sendFeedback} calls it is reported as the system property {@code tidewire.diagnostics}
 * says: printed on standard error (the default), logged with its stack trace at {@code ERROR} to
 * the {@link System.Logger} {@code com.velk.replication.backend.lpq} ({@code logger}), or dropped
 * ({@code off}); then the library goes on with the value the call returned. The run's own lines
 * (start, keepalives, how it ended, confirmations) go the same way; see the class documentation of
 * {@link LTideWire} for their levels.
 *
 * <p>A context is meant for one run at a time. To resume after a run has ended, set
 * {@link #setLastConsumedLSN} to the last position confirmed (it is already that position when
 * every confirmation went through {@code sendFeedback}) and start a new run with the same or a
 * new context.
 */
public class StreamContext {
    /** The last status time before any status update was sent. */
    public static final long NO_STATUS = -1;

    private final String slotName;
    private volatile long lastConsumedLSN;
    private volatile long outputWrittenLSN;
    private volatile long lastSyncLsn;
    private volatile long lastStatus = NO_STATUS;
    private volatile boolean callToAbortStreaming;
    private volatile boolean errorReportedByLPQWrapper;
    private volatile boolean includeTimestamp;
    private volatile boolean onlyLocal;
    private volatile boolean skipEmptyXacts;

    /**
     * A context for streaming from {@code slotName}, starting at {@code startLsn} (0 lets the
     * server start at the slot's confirmed position). No option is set and no status update has
     * been sent.
     *
     * @param slotName the replication slot's name, for the confirmation lines of {@code sendFeedback}
     * @param startLsn the position to start at, or 0
     */
    public StreamContext(String slotName, long startLsn) {
        this.slotName = slotName;
        this.lastConsumedLSN = startLsn;
    }

    /**
     * The slot's name; {@code sendFeedback} prints it in its confirmation line.
     *
     * @return the slot's name
     */
    public String getSlotName() {
        return slotName;
    }

    // --- Positions ---

    /**
     * The position to confirm: the run starts here, and its own status updates confirm whatever
     * this returns at the time.
     *
     * @return the position
     */
    public long getLastConsumedLSN() {
        return lastConsumedLSN;
    }

    /**
     * Stored by {@code sendFeedback} with every position it confirms; set it before a run to choose
     * where the run starts.
     *
     * @param lsn the position
     */
    public void setLastConsumedLSN(long lsn) {
        this.lastConsumedLSN = lsn;
    }

    /**
     * The highest server position the run has seen (0 when it starts).
     *
     * @return the position
     */
    public long getOutputWrittenLSN() {
        return outputWrittenLSN;
    }

    /**
     * Stored by the run at its start (0) and with every keepalive and change.
     *
     * @param lsn the position
     */
    public void setOutputWrittenLSN(long lsn) {
        this.outputWrittenLSN = lsn;
    }

    /**
     * The server position of the first keepalive of the run; 0 until then.
     *
     * @return the position, or 0
     */
    public long getLastSyncLsn() {
        return lastSyncLsn;
    }

    /**
     * Stored by the run at its start (0) and at a keepalive while it is still 0.
     *
     * @param lsn the position
     */
    public void setLastSyncLsn(long lsn) {
        this.lastSyncLsn = lsn;
    }

    // --- Status times ---

    /**
     * The time of the last status update, or {@link #NO_STATUS}.
     *
     * @return the time in microseconds since 2000-01-01 UTC, or {@link #NO_STATUS}
     */
    public long getLastStatus() {
        return lastStatus;
    }

    /**
     * Stored by the run after each of its own updates and by every {@code sendFeedback}.
     *
     * @param time the time in microseconds since 2000-01-01 UTC
     */
    public void setLastStatus(long time) {
        this.lastStatus = time;
    }

    // --- Abort and end of a run ---

    /**
     * True when the run should end; it ends within about one wait and one more change.
     *
     * @return whether an abort is requested
     */
    public boolean isCallToAbortStreaming() {
        return callToAbortStreaming;
    }

    /**
     * Requests (true) or withdraws (false) the end of the run. The run withdraws any request at
     * its start, so a request made before {@code logstream} is called has no effect.
     *
     * @param abort true to request the end of the run
     */
    public void setCallToAbortStreaming(boolean abort) {
        this.callToAbortStreaming = abort;
    }

    /**
     * True once a run has ended, whatever ended it; the reason is in the library's diagnostic
     * lines (on standard error unless {@link LTideWire#DIAGNOSTICS_PROPERTY} says otherwise). The run does
     * not reset it at its start: clear it with {@link #setErrorReportedByLPQWrapper} before
     * reusing the context if that matters.
     *
     * @return whether a run has ended since the flag was last cleared
     */
    public boolean isErrorReportedByLPQWrapper() {
        return errorReportedByLPQWrapper;
    }

    /**
     * Set to true by the run at every end.
     *
     * @param reported the flag
     */
    public void setErrorReportedByLPQWrapper(boolean reported) {
        this.errorReportedByLPQWrapper = reported;
    }

    // --- Output plugin options, read once at the start of a run ---

    /**
     * Whether the plugin is asked for {@code "include-timestamp" 'true'}.
     *
     * @return whether the option is set
     */
    public boolean isIncludeTimestamp() {
        return includeTimestamp;
    }

    /**
     * Asks the plugin of the next run for {@code "include-timestamp" 'true'}, or not.
     *
     * @param include whether to set the option
     */
    public void setIncludeTimestamp(boolean include) {
        this.includeTimestamp = include;
    }

    /**
     * Whether the plugin is asked for {@code "only-local" 'true'}.
     *
     * @return whether the option is set
     */
    public boolean isOnlyLocal() {
        return onlyLocal;
    }

    /**
     * Asks the plugin of the next run for {@code "only-local" 'true'}, or not.
     *
     * @param only whether to set the option
     */
    public void setOnlyLocal(boolean only) {
        this.onlyLocal = only;
    }

    /**
     * Whether the plugin is asked for {@code "skip-empty-xacts" 'true'}.
     *
     * @return whether the option is set
     */
    public boolean isSkipEmptyXacts() {
        return skipEmptyXacts;
    }

    /**
     * Asks the plugin of the next run for {@code "skip-empty-xacts" 'true'}, or not.
     *
     * @param skip whether to set the option
     */
    public void setSkipEmptyXacts(boolean skip) {
        this.skipEmptyXacts = skip;
    }

    // --- Position text ---

    /**
     * The server's text form of a position: "16/B374D848".
     *
     * @param lsn the position
     * @return its text form
     */
    public static String formatLsn(long lsn) {
        return (Long.toHexString(lsn >>> 32) + "/" + Long.toHexString(lsn & 0xFFFFFFFFL)).toUpperCase(Locale.ROOT);
    }

    /** The text form of a position: two halves of 1 to 8 hexadecimal digits, no signs. */
    private static final Pattern LSN_TEXT = Pattern.compile("([0-9A-Fa-f]{1,8})/([0-9A-Fa-f]{1,8})");

    /**
     * A position from its text form, as {@code pg_lsn} values print. Each half is 1 to 8
     * hexadecimal digits; anything else (a sign, a space, a missing half) is refused.
     *
     * @param text the text form, such as "16/B374D848"
     * @return the position
     * @throws IllegalArgumentException if the text is no position
     */
    public static long parseLsn(String text) {
        Matcher halves = LSN_TEXT.matcher(text);
        if (!halves.matches()) throw new IllegalArgumentException("not a position: " + text);
        long high = Long.parseLong(halves.group(1), 16);
        long low = Long.parseLong(halves.group(2), 16);
        return (high << 32) | low;
    }
}
