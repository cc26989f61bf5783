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
 * stores both) postpones the run's next own status update by a full status interval (10 seconds
 * unless set), and that update repeats the position confirmed last. The abort request reaches the run the same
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
 * <p><b>A method that throws.</b> An exception that one of these methods (or the receiver's)
 * throws when the run calls it ends the run: nothing after the change at hand is delivered, the
 * stream is ended as after an abort, {@link #streamEnded} is called with
 * {@link #END_JAVA_FAILURE} and the exception's class and message, and {@code logstream} then
 * throws the exception to its caller. The run's own lines (start, keepalives, how it ended,
 * confirmations) go where the system property {@code tidewire.diagnostics} says; see
 * <a href="LTideWire.html#diagnostics">Diagnostics</a>.
 *
 * <p><b>Resuming.</b> A context is meant for one run at a time. A program resumes from its own
 * record of what it has applied (and confirmed): the position saved with the last transaction it
 * applied, or the written position it confirmed while nothing was pending. It starts the next run
 * on a new connection, with a new context made at that position (or with this one, whose
 * {@link #getLastConsumedLSN} is the highest position confirmed through {@code sendFeedback});
 * <a href="LTideWire.html#streaming-program">A streaming program</a> shows the whole pattern.
 *
 * <h2 id="optional-methods">Optional methods</h2>
 *
 * <p>Beside the methods every context has, the run looks up a few more once at its start; a
 * context class of one's own that lacks them gets the plain behaviour: {@link #streamEnded}
 * (told how the run ended), {@link #getPluginOptions} (further output plugin options),
 * {@link #isAnswerReplyRequests} (a server's request for a reply is answered rather than ending
 * the run; without the method it ends the run), {@link #getStatusIntervalMs} (the interval of
 * the run's own status updates, 10 seconds without it), {@link #getEndLsn} (a position at which
 * the run ends by itself) and {@link #getReceiveTimeoutMs} (how long a run may hear nothing from
 * the server; without it, for ever).
 *
 * <h2 id="end-reasons">How a run ended</h2>
 *
 * <p>The run calls {@link #streamEnded} once, after its last use of the connection and before
 * {@code setErrorReportedByLPQWrapper(true)}. This class keeps what it was told
 * ({@link #getEndReason}, {@link #getEndSqlState}, {@link #getEndMessage}). What a program
 * should do on each reason:
 *
 * <table class="striped">
 * <caption>End reasons</caption>
 * <thead><tr><th>Reason</th><th>What ended the run</th><th>What to do</th></tr></thead>
 * <tbody>
 * <tr><td>{@link #END_SERVER_ENDED}</td><td>the server ended the stream and the connection
 *     is idle again</td>
 *     <td>resume</td></tr>
 * <tr><td>{@link #END_ABORTED}</td><td>the abort request or {@link #requestStop}, also one
 *     made before the run (then nothing was sent)</td>
 *     <td>nothing; close the connection with {@code PQfinish}</td></tr>
 * <tr><td>{@link #END_REPLY_REQUESTED}</td><td>a keepalive asked for a reply and the context
 *     does not answer them ({@link #isAnswerReplyRequests} false)</td>
 *     <td>resume; answer reply requests to keep the run going</td></tr>
 * <tr><td>{@link #END_COMMAND_REFUSED}</td><td>the server refused the replication command:
 *     the SQLSTATE tells why, for example "42704" (no such slot), "55006" (the slot is active
 *     on another connection), "22023" (an option the plugin refuses), "42601" (a connection not
 *     opened with {@code replication=database})</td>
 *     <td>55006: retry later; the others: fix the slot, the options or the connection</td></tr>
 * <tr><td>{@link #END_SERVER_ERROR}</td><td>an error from the server after streaming began,
 *     with its SQLSTATE: "57P01" when the walsender was terminated
 *     ({@code pg_terminate_backend}); a server's fast shutdown ends as
 *     {@link #END_CONNECTION_LOST} instead</td>
 *     <td>reconnect and resume</td></tr>
 * <tr><td>{@link #END_CONNECTION_LOST}</td><td>the connection broke or reading from it failed:
 *     a server's fast shutdown or restart (the walsender exits, once everything it sent is
 *     confirmed, and the connection closes without an error), a network failure, or nothing
 *     heard from the server for {@link #getReceiveTimeoutMs}</td><td>reconnect and resume</td></tr>
 * <tr><td>{@link #END_SEND_FAILED}</td><td>a status update could not be sent, or the server did
 *     not read it in time</td><td>close the connection, reconnect and resume</td></tr>
 * <tr><td>{@link #END_PROTOCOL}</td><td>the server sent a message the run cannot read</td>
 *     <td>close the connection; report it</td></tr>
 * <tr><td>{@link #END_INVALID_ARGUMENT}</td><td>a null or invalid slot name, invalid plugin
 *     options, or no connection; nothing was sent</td><td>fix the arguments</td></tr>
 * <tr><td>{@link #END_JAVA_FAILURE}</td><td>a failure on the Java side: a method of the
 *     receiver or the context threw (the message is "class: message" of the exception, which
 *     {@code logstream} then throws to its caller), no memory for a change, or a missing
 *     method</td><td>fix the cause, then resume: the change that failed comes again</td></tr>
 * <tr><td>{@link #END_POSITION_REACHED}</td><td>the run reached {@link #getEndLsn}: a change
 *     at the end position was delivered and the next one is past it (not delivered), or a
 *     keepalive reported the server's position at or past it</td>
 *     <td>whatever the program wanted the position for</td></tr>
 * </tbody>
 * </table>
 *
 * <p>Every "resume" above means the same: start a new run on a new connection from the
 * program's own record of what it applied and confirmed (see Resuming above), not from what the
 * server holds: a confirmation may have been lost with the connection.
 *
 * <p>The message is never null: the text the run wrote for that end, or libpq's or the server's
 * text, without a line end. {@code PQerrorMessage} of the connection holds what libpq reported,
 * as after the blocking calls: the server's error after a refused command or a failed stream,
 * libpq's reason after a broken connection.
 */
public class StreamContext {
    /** The last status time before any status update was sent. */
    public static final long NO_STATUS = -1;

    /** No run has ended on this context yet. */
    public static final int END_NONE = 0;
    /** The server ended the COPY stream, and the connection is idle again. */
    public static final int END_SERVER_ENDED = 1;
    /**
     * The abort request ({@link #setCallToAbortStreaming}) or a stop ({@link #requestStop}, also
     * one made before the run, which then sends nothing) ended the run.
     */
    public static final int END_ABORTED = 2;
    /**
     * A keepalive asked for a reply, and the run ended without answering it: the context does
     * not answer reply requests ({@link #isAnswerReplyRequests} false, or a context of one's own
     * without the method).
     */
    public static final int END_REPLY_REQUESTED = 3;
    /**
     * The server answered the replication command with an error (its SQLSTATE: "42704" no such
     * slot, "55006" the slot is in use, ...).
     */
    public static final int END_COMMAND_REFUSED = 4;
    /**
     * The server sent an error after streaming began: "57P01" when the walsender was terminated
     * ({@code pg_terminate_backend}). A fast shutdown of the server does not end a run so; see
     * {@link #END_CONNECTION_LOST}.
     */
    public static final int END_SERVER_ERROR = 5;
    /**
     * The connection broke or reading from it failed: a fast shutdown or restart of the server
     * (the walsender exits without an error once everything it sent is confirmed; a run that
     * does not answer reply requests ends at the shutdown's request for one, as
     * {@link #END_REPLY_REQUESTED}), a network failure, or nothing heard from the server for
     * {@link #getReceiveTimeoutMs}.
     */
    public static final int END_CONNECTION_LOST = 6;
    /** A status update could not be sent, or was not read in time. */
    public static final int END_SEND_FAILED = 7;
    /** The server sent a message the run cannot read. */
    public static final int END_PROTOCOL = 8;
    /** A null or invalid slot name, invalid plugin options, or no connection; nothing was sent. */
    public static final int END_INVALID_ARGUMENT = 9;
    /**
     * A failure on the Java side: a method of the receiver or the context threw (the run ends,
     * the message is "class: message" of the exception, and {@code logstream} throws it to its
     * caller), no memory for a change, or a missing method.
     */
    public static final int END_JAVA_FAILURE = 10;
    /**
     * The run reached {@link #getEndLsn}: a change at the end position is delivered, a change
     * past it is not (the run ends before it), and a keepalive whose server position is at or
     * past it ends the run.
     */
    public static final int END_POSITION_REACHED = 11;

    /** The interval of the run's own status updates without {@link #setStatusIntervalMs}. */
    public static final long DEFAULT_STATUS_INTERVAL_MS = 10_000;
    /** The shortest status interval {@link #setStatusIntervalMs} takes. */
    public static final long MIN_STATUS_INTERVAL_MS = 100;
    /** The longest status interval {@link #setStatusIntervalMs} takes: an hour. */
    public static final long MAX_STATUS_INTERVAL_MS = 3_600_000;
    /**
     * How long a run may hear nothing from the server without {@link #setReceiveTimeoutMs}: a
     * minute, as the server's own {@code wal_receiver_timeout}.
     */
    public static final long DEFAULT_RECEIVE_TIMEOUT_MS = 60_000;

    private final String slotName;
    private final Object positionLock = new Object();
    private volatile long lastConsumedLSN;
    private volatile long outputWrittenLSN;
    private volatile long lastSyncLsn;
    private volatile long lastStatus = NO_STATUS;
    private volatile boolean callToAbortStreaming;
    private volatile boolean errorReportedByLPQWrapper;
    private volatile boolean includeTimestamp;
    private volatile boolean onlyLocal;
    private volatile boolean skipEmptyXacts;
    private volatile boolean stopRequested;
    private volatile String[] pluginOptions = new String[0];
    private volatile boolean answerReplyRequests = true;
    private volatile long statusIntervalMs = DEFAULT_STATUS_INTERVAL_MS;
    private volatile long receiveTimeoutMs = DEFAULT_RECEIVE_TIMEOUT_MS;
    private volatile long endLsn;
    private volatile int endReason = END_NONE;
    private volatile String endSqlState;
    private volatile String endMessage;

    /**
     * A context for streaming from {@code slotName}, starting at {@code startLsn} (0 lets the
     * server start at the slot's confirmed position). No plugin option is set, reply requests are
     * answered, the status interval is 10 seconds, the receive timeout a minute, there is no end
     * position, and no status update has been sent.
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
     * Stored by {@code sendFeedback} with every position it confirms. The context keeps the
     * highest position it was given (compared as unsigned): confirmations sent by several threads
     * at once may reach it in any order, and a lower one never takes back a higher one. To start
     * a run lower than a position stored already, make a new context.
     *
     * @param lsn the position
     */
    public void setLastConsumedLSN(long lsn) {
        synchronized (positionLock) {
            if (Long.compareUnsigned(lsn, lastConsumedLSN) > 0) this.lastConsumedLSN = lsn;
        }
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
     * True when the run should end: an abort was requested with {@link #setCallToAbortStreaming}
     * since the run started, or a stop with {@link #requestStop}. The run then returns within
     * about a second, whatever the server is doing.
     *
     * @return whether an abort is requested
     */
    public boolean isCallToAbortStreaming() {
        return callToAbortStreaming || stopRequested;
    }

    /**
     * Requests (true) or withdraws (false) the end of the run. The run withdraws any request at
     * its start, so a request made before {@code logstream} is called has no effect; use
     * {@link #requestStop} for a request that holds whenever it is made.
     *
     * @param abort true to request the end of the run
     */
    public void setCallToAbortStreaming(boolean abort) {
        this.callToAbortStreaming = abort;
    }

    /**
     * Asks the run to end, now or as soon as it starts: unlike {@link #setCallToAbortStreaming},
     * the run's start does not withdraw this request, so it also holds when it is made before
     * the streaming thread has called {@code logstream}. It stays until
     * {@link #clearStopRequest}; every run started with this context meanwhile ends at once
     * with {@link #END_ABORTED}.
     */
    public void requestStop() {
        this.stopRequested = true;
    }

    /**
     * Whether {@link #requestStop} was called (and not cleared).
     *
     * @return whether a stop is requested
     */
    public boolean isStopRequested() {
        return stopRequested;
    }

    /** Withdraws a {@link #requestStop}, so that the context can serve another run. */
    public void clearStopRequest() {
        this.stopRequested = false;
    }

    /**
     * Called by the run once, when it has ended: after its last use of the connection and before
     * {@code setErrorReportedByLPQWrapper(true)}. This class keeps the three values for the
     * getters below; see <a href="#end-reasons">How a run ended</a>.
     *
     * @param reason one of the {@code END_} constants
     * @param sqlState the server's SQLSTATE for this end, or null when the server gave none
     * @param message what ended the run, never null
     */
    public void streamEnded(int reason, String sqlState, String message) {
        synchronized (positionLock) {
            this.endSqlState = sqlState;
            this.endMessage = message;
            this.endReason = reason;
        }
    }

    /**
     * How the last run ended: one of the {@code END_} constants, or {@link #END_NONE} before the
     * first end.
     *
     * @return the reason
     */
    public int getEndReason() {
        return endReason;
    }

    /**
     * The server's SQLSTATE for the last end, such as "42704" for a missing slot, or null.
     *
     * @return the SQLSTATE, or null
     */
    public String getEndSqlState() {
        return endSqlState;
    }

    /**
     * What ended the last run, in words; null before the first end.
     *
     * @return the message, or null
     */
    public String getEndMessage() {
        return endMessage;
    }

    /**
     * The name of an end reason's constant without its prefix, such as "COMMAND_REFUSED", for
     * logs; "UNKNOWN(n)" for a value that is none of them.
     *
     * @param reason an end reason
     * @return its name
     */
    public static String endReasonName(int reason) {
        switch (reason) {
            case END_NONE: return "NONE";
            case END_SERVER_ENDED: return "SERVER_ENDED";
            case END_ABORTED: return "ABORTED";
            case END_REPLY_REQUESTED: return "REPLY_REQUESTED";
            case END_COMMAND_REFUSED: return "COMMAND_REFUSED";
            case END_SERVER_ERROR: return "SERVER_ERROR";
            case END_CONNECTION_LOST: return "CONNECTION_LOST";
            case END_SEND_FAILED: return "SEND_FAILED";
            case END_PROTOCOL: return "PROTOCOL";
            case END_INVALID_ARGUMENT: return "INVALID_ARGUMENT";
            case END_JAVA_FAILURE: return "JAVA_FAILURE";
            case END_POSITION_REACHED: return "POSITION_REACHED";
            default: return "UNKNOWN(" + reason + ")";
        }
    }

    /**
     * True once a run has ended, whatever ended it; {@link #getEndReason} tells why. The run does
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

    /**
     * Further output plugin options, sent after the three flags' options in the same list:
     * name, value, name, value ... A name is a letter or underscore followed by letters, digits,
     * underscores and hyphens; a value is sent as a string literal, and a null value sends the
     * name alone. A run given an odd number of strings or an invalid name ends before sending
     * anything ({@link #END_INVALID_ARGUMENT}).
     *
     * @return a copy of the options, empty when none are set
     */
    public String[] getPluginOptions() {
        return pluginOptions.clone();
    }

    /**
     * Sets the further plugin options of the next run, for example
     * {@code setPluginOptions("proto_version", "1", "publication_names", "pub")} for pgoutput
     * or {@code setPluginOptions("format-version", "2", "include-lsn", "true")} for wal2json.
     *
     * @param namesAndValues name, value, name, value ...
     */
    public void setPluginOptions(String... namesAndValues) {
        this.pluginOptions = namesAndValues.clone();
    }

    /**
     * Whether the run answers a keepalive that asks for a reply with a status update at once and
     * goes on (true, the default), or ends as {@link #END_REPLY_REQUESTED} (false). A server
     * whose {@code wal_sender_timeout} is shorter than twice the status interval asks for replies
     * on every quiet stream, and a server shutting down asks until everything it sent is
     * confirmed: a program that answers should confirm the written position while nothing is
     * pending, or the shutdown waits for it.
     *
     * @return whether reply requests are answered
     */
    public boolean isAnswerReplyRequests() {
        return answerReplyRequests;
    }

    /**
     * Chooses whether the next run answers reply requests.
     *
     * @param answer true to answer them and go on
     */
    public void setAnswerReplyRequests(boolean answer) {
        this.answerReplyRequests = answer;
    }

    /**
     * The interval of the run's own status updates in milliseconds, read at the start of a run:
     * 100 to 3,600,000 (a context of one's own that returns any other value gets the default of
     * 10 seconds).
     *
     * @return the interval
     */
    public long getStatusIntervalMs() {
        return statusIntervalMs;
    }

    /**
     * Sets the status interval of the next run.
     *
     * @param milliseconds the interval, {@value #MIN_STATUS_INTERVAL_MS} to
     *     {@value #MAX_STATUS_INTERVAL_MS}
     * @throws IllegalArgumentException if the interval is outside that range; the interval is
     *     then unchanged
     */
    public void setStatusIntervalMs(long milliseconds) {
        if (milliseconds < MIN_STATUS_INTERVAL_MS || milliseconds > MAX_STATUS_INTERVAL_MS) {
            throw new IllegalArgumentException("status interval " + milliseconds + " ms is outside "
                    + MIN_STATUS_INTERVAL_MS + " to " + MAX_STATUS_INTERVAL_MS + " ms");
        }
        this.statusIntervalMs = milliseconds;
    }

    /**
     * How long in milliseconds a run may receive nothing from the server (no change, no
     * keepalive) before it ends as {@link #END_CONNECTION_LOST}; 0 for ever. Read at the start of
     * a run. A server sends keepalives at least every half of its {@code wal_sender_timeout}, so
     * a live stream is never quiet that long unless that setting is 0 or above twice this.
     *
     * @return the timeout, or 0
     */
    public long getReceiveTimeoutMs() {
        return receiveTimeoutMs;
    }

    /**
     * Sets the receive timeout of the next run (0: none).
     *
     * @param milliseconds the timeout, 0 or more
     * @throws IllegalArgumentException if it is negative; the timeout is then unchanged
     */
    public void setReceiveTimeoutMs(long milliseconds) {
        if (milliseconds < 0) throw new IllegalArgumentException("receive timeout " + milliseconds + " ms is negative");
        this.receiveTimeoutMs = milliseconds;
    }

    /**
     * The position at which the run ends by itself, or 0 for none ({@link #END_POSITION_REACHED}):
     * a change whose position is at it is still delivered, a change past it is not, and a
     * keepalive whose server position is at or past it ends the run once everything before it
     * was delivered. Read at the start of a run.
     *
     * @return the position, or 0
     */
    public long getEndLsn() {
        return endLsn;
    }

    /**
     * Sets the end position of the next run (0: none).
     *
     * @param lsn the position, or 0
     */
    public void setEndLsn(long lsn) {
        this.endLsn = lsn;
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
