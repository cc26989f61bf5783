package com.velk.replication.backend.lpq;

/**
 * Static native bindings of the {@code tidewire} library: the client interface of libpq as thin
 * forwarding methods, record accessors and constants, and a logical replication streaming run.
 *
 * <h2 id="loading">Loading</h2>
 * The class loads its native library on first use, from the first of these steps that applies:
 * <ol>
 *   <li>the file that the system property {@code tidewire.library} ({@link #LIBRARY_PROPERTY})
 *       names; when it is set, nothing else is tried;
 *   <li>the copy that {@code tidewire.jar} carries under {@code /native/<os>-<arch>/}
 *       ({@code linux-x86_64}, ...), extracted to a new temporary file that only its owner may
 *       read, in {@code java.io.tmpdir} or the directory that {@code tidewire.tmpdir} names, and
 *       removed again once loaded (on Windows, which keeps a loaded file in use, by the next JVM
 *       that extracts a copy there after this one has ended);
 *   <li>only when the jar carries no copy for this platform (a jar of the classes alone, such as
 *       the Debian package installs): {@code libtidewire.so} ({@code tidewire.dll} on Windows) in
 *       a directory of {@code java.library.path}, where a system-wide installation puts it
 *       ({@code /usr/lib/jni} for the Debian package).
 * </ol>
 * {@link NativeMemory}'s companion library is found the same way; its own property
 * {@code tidewire.memory.library} names its file, and when only {@code tidewire.library} is set
 * it is the file beside that one ({@code libtidewire_memory.so} beside {@code libtidewire.so}),
 * or, if there is none, the jar's copy and so on.
 *
 * <p>A library of another version than these classes is never loaded: each step reads the
 * version the file carries before it loads it (the SONAME of a Linux library,
 * {@code libtidewire.so.0.1.0}; the version resource of a Windows DLL) and refuses a library of
 * another version or none. If nothing loads, the first use throws an {@link UnsatisfiedLinkError}
 * that lists every step and why it failed, with both versions for a refused library; the JVM then
 * answers every later use with {@code NoClassDefFoundError}. {@link #libraryOrigin()} tells which
 * copy was loaded. The jar's manifest carries the version ({@code Implementation-Version}).
 *
 * <h2 id="versions">PostgreSQL servers and libpq versions</h2>
 * The library calls libpq through its stable interface ({@code libpq.so.5}) and uses whichever
 * libpq the process loads, which {@link #PQlibVersion} reports. It is tested, on 64-bit Linux,
 * with libpq 15, 16, 17, 18 and 19 (19 as its beta) and against PostgreSQL servers 12 to 19 (19
 * as its beta): every server with libpq 15, every libpq with server 15 and with the server of its
 * own version. Streaming is tested with {@code test_decoding} on every server and with
 * {@code wal2json} where it is installed; {@link #PQserverVersion} reports the server's
 * version. What libpq itself answers follows its version: {@link #PQresStatus}, for instance, names
 * {@code PGRES_TUPLES_CHUNK} (status 12) from libpq 17 on, and servers from PostgreSQL 19 on
 * print positions zero-padded ({@code 0/0175ED28}), which {@link StreamContext#parseLsn} reads.
 *
 * <h2 id="families">The families</h2>
 * Every forwarding method calls the libpq function of the same name once, with the same
 * parameters in the same order, and returns its answer; libpq's documentation (the libpq chapter
 * of the PostgreSQL manual) is the reference for what each one does. The families:
 * <ul>
 *   <li><b>Constants and records</b>: {@code PG_COPYRES_ATTRS_get} and the other constant getters
 *       return libpq's constants of the same name; {@code new_PGnotify}, {@code PGnotify_relname_get}
 *       and the like make, read, write and free the records {@code PGnotify}, {@code PQprintOpt},
 *       {@code PQconninfoOption}, {@code PQArgBlock} (with its union {@code PQArgBlock_u}) and
 *       {@code PGresAttDesc} with libpq's layouts.
 *   <li><b>Connections</b>: {@link #PQconnectdb}, {@link #PQconnectdbParams}, {@link #PQstatus},
 *       {@link #PQfinish} ... open, poll, inspect, reset, cancel and close connections, as the
 *       libpq functions of the same names do.
 *   <li><b>Commands and results</b>: {@link #PQexec}, {@link #PQexecParams}, {@link #PQprepare},
 *       {@link #PQgetResult}, {@link #PQgetvalue}, {@link #PQclear} ... run commands synchronously
 *       and asynchronously and read, make and free results, as libpq's functions do.
 *   <li><b>COPY and notifications</b>: {@link #PQputCopyData}, {@link #PQputCopyEnd},
 *       {@link #PQgetCopyData} and {@link #PQnotifies} are libpq's COPY and notification
 *       functions, with the obsolete line-oriented ones beside them.
 *   <li><b>Extended entry points</b>: {@link #PQprepareOut}, {@link #PQexecBulk} and twelve more
 *       bulk, cursor and OUT-parameter names have no libpq function behind them and answer 0.
 *   <li><b>Large objects</b>: {@link #lo_open}, {@link #lo_write}, {@link #lo_lseek64},
 *       {@link #lo_import} ... are libpq's large object functions, with object ids and 64-bit
 *       offsets in value boxes.
 *   <li><b>Escaping, printing and encodings</b>: {@link #PQescapeLiteral},
 *       {@link #PQescapeByteaConn}, {@link #PQprint}, {@link #pg_char_to_encoding} ... are libpq's
 *       functions of the same names.
 *   <li><b>Logical replication streaming</b>: {@link #logstream} runs a replication slot's change
 *       stream into a Java receiver, {@link #sendFeedback} confirms positions; see below.
 * </ul>
 *
 * <h2 id="handles">Handles and who frees what</h2>
 * Native objects travel as {@code long} handles; 0 is the null pointer. The library frees nothing
 * on its own: whatever a method hands out lives until the caller gives it, once, to its freeing
 * method, and a handle must not be used after that.
 * <ul>
 *   <li>connections ({@link #PQconnectdb}, {@link #PQconnectdbParams}, {@link #PQconnectStart} ...):
 *       {@link #PQfinish}, also when the connection failed;
 *   <li>results ({@link #PQexec}, {@link #PQexecParams}, {@link #PQgetResult}, {@link #PQprepare},
 *       {@link #PQdescribePrepared}, {@link #PQmakeEmptyPGresult}, {@link #PQcopyResult} ...):
 *       {@link #PQclear}; memory from {@link #PQresultAlloc} goes with its result;
 *   <li>cancel objects ({@link #PQgetCancel}): {@link #PQfreeCancel};
 *   <li>option arrays ({@link #PQconndefaults}, {@link #PQconninfoParse}, {@link #PQconninfo}):
 *       {@link #PQconninfoFree};
 *   <li>what libpq allocates for the caller (a notification from {@link #PQnotifies}, a row of
 *       {@link #PQgetCopyData}, the buffers of {@link #PQescapeByteaConn}, {@link #PQescapeBytea}
 *       and {@link #PQunescapeBytea}): {@link #PQfreemem};
 *   <li>value boxes: {@link NativeMemory#free} (or {@link #PQfreemem} where libpq shares this
 *       library's C runtime, as on Linux; on Windows it does not);
 *   <li>records made by {@code new_} methods: the matching {@code delete_} method, which frees the
 *       record itself; a string stored into a field is a copy that the field owns until the next
 *       store, so set string fields to null before deleting the record. Records that libpq made
 *       go with their own freeing method, never a {@code delete_} one: {@link #PQconninfoFree}
 *       also frees the strings stored into an option list, {@link #PQfreemem} a notification's
 *       block only, so strings stored into a notification are set back to null first.
 * </ul>
 * Strings returned are Java strings; text that libpq allocated for them ({@link #PQescapeLiteral},
 * {@link #PQescapeIdentifier}, {@link #PQencryptPassword}) is freed already.
 *
 * <h2 id="value-boxes">Value boxes</h2>
 * An object id ({@code Oid}, unsigned 32-bit) or a 64-bit large object offset ({@code pg_int64})
 * travels in a value box: a small native cell, passed as a handle. The methods that answer with one
 * ({@link #PQftype}, {@link #PQftable}, {@link #PQoidValue}, {@link #lo_creat}, {@link #lo_import},
 * {@link #lo_lseek64}, {@link #lo_tell64}, the {@code PGresAttDesc} id getters ...) make a new box
 * on every call, also for the same value and for 0; nothing frees it for the caller, so a program
 * that runs for long frees each one with {@link NativeMemory#free} once it is done with it (on
 * Linux {@link #PQfreemem} does the same). A box is handed on as it is to the methods that take
 * one ({@link #lo_open}, {@link #lo_unlink}, {@link #lo_lseek64} ...); a box handle of 0 there
 * throws {@link NullPointerException} before libpq is called. {@link NativeMemory#getOid} and
 * {@link NativeMemory#getLong} read a box, and a box of one's own is four (or eight) bytes from
 * {@link NativeMemory#allocate} with the value put in.
 *
 * <h2 id="native-arrays">Native arrays and cells</h2>
 * Parameters that libpq takes as C arrays or as cells it writes into are plain addresses here
 * ({@code paramValues} of {@link #PQexecParams}, the buffer cell of {@link #PQgetCopyData}, the
 * keyword and value arrays of {@link #PQconnectStartParams}, the length cells of the escaping
 * methods). {@link NativeMemory} makes and reads them, with this class's text rules:
 * <pre>{@code
 * long types = NativeMemory.newIntArray(23, 25);               // int4, text
 * long values = NativeMemory.newStringArray("41", null);        // null: SQL NULL
 * long res = LTideWire.PQexecParams(conn, "SELECT $1 + 1, $2", 2, types, values, 0, 0, 0);
 * NativeMemory.free(values);
 * NativeMemory.free(types);
 *
 * long cell = NativeMemory.allocate(NativeMemory.POINTER_SIZE);  // COPY ... TO STDOUT rows
 * int length;
 * while ((length = LTideWire.PQgetCopyData(conn, cell, 0)) > 0) {
 *     long row = NativeMemory.getPointer(cell);
 *     String line = NativeMemory.getString(row, length);
 *     LTideWire.PQfreemem(row);
 * }
 * NativeMemory.free(cell);
 * }</pre>
 *
 * <h2 id="text">Text</h2>
 * Strings cross as standard UTF-8, not the JVM's modified UTF-8:
 * <ul>
 *   <li>A string argument reaches libpq as its UTF-8 bytes; a character beyond U+FFFF becomes its
 *       four-byte form, an unpaired surrogate becomes U+FFFD, and U+0000 stays the two bytes
 *       C0 80, since a C string cannot hold a zero byte. Byte counts that a method takes for a
 *       string argument ({@code PQputCopyData}, {@code lo_write}, {@code PQsetvalue}, the escaping
 *       methods ...) count those bytes: {@link NativeMemory#utf8Length}. Where libpq takes exactly
 *       that many bytes ({@code PQputCopyData}, {@code PQputnbytes}, {@code lo_write}, a positive
 *       {@code len} of {@code PQsetvalue}), a count beyond them and their terminating zero throws
 *       {@link IndexOutOfBoundsException}; the escaping methods stop at the terminating zero, as
 *       libpq does, so a count beyond the text (the JVM's own length of a character beyond U+FFFF
 *       is 6, its UTF-8 form 4 bytes) takes the whole text.
 *   <li>A string result, and every change text of {@link #logstream}, is decoded from UTF-8
 *       exactly, characters beyond U+FFFF included; each byte sequence that is not valid UTF-8
 *       becomes U+FFFD; C0 80 reads back as U+0000. A null C pointer gives a null String.
 *   <li>Where libpq writes text into a buffer argument of type {@code String} ({@code errbuf} of
 *       {@link #PQcancel}, {@code buffer} of {@link #PQgetline}, {@code buf} of {@link #lo_read},
 *       {@code to} of {@link #PQescapeStringConn}), the String is not read and may be null: libpq
 *       writes into a native buffer of the size given, which is discarded, so nothing it writes
 *       there reaches Java; {@link #PQgetCopyData}, {@link #PQescapeLiteral} and the like return
 *       the text instead.
 * </ul>
 * Text that needs no change (ASCII, and all text without supplementary characters or invalid
 * bytes) is passed through without an extra copy.
 *
 * <h2 id="errors-and-threads">Errors and threads</h2>
 * libpq's failures come back as libpq reports them: a 0 handle, a negative number, a status, and
 * the texts of {@link #PQerrorMessage} and {@link #PQresultErrorMessage}. The forwarding methods
 * throw Java exceptions only where libpq would otherwise read or write outside what it was given,
 * and then libpq is not called: {@link NullPointerException} for a value box handle of 0, a null
 * array or element of {@link #PQconnectdbParams}, and a null text that libpq would read unchecked
 * ({@link #PQescapeLiteral}, {@link #PQputline}, {@link #PQmblen}, {@link #PQencryptPassword},
 * {@link #PQprint} options without a field separator ...); {@link IndexOutOfBoundsException} for a
 * byte count outside a string's bytes and their terminating zero where libpq takes that many
 * ({@link #PQputCopyData}, {@link #PQputnbytes}, {@link #lo_write}, {@link #PQsetvalue}), a
 * negative count of an escaping method, or a negative buffer size of {@link #PQgetlineAsync};
 * {@link IllegalArgumentException} for fewer values than keywords in {@link #PQconnectdbParams};
 * {@link OutOfMemoryError} when the native heap has no room for a buffer. Any thread may call any
 * method; a connection and its results must not be used by two threads at once (libpq's rule),
 * except that {@link #sendFeedback} may be called from other threads while {@link #logstream} runs
 * on the same connection.
 *
 * <h2 id="replication-contract">The replication contract</h2>
 * A streaming run takes a connection opened with {@code replication=database} (for example
 * {@code PQconnectdbParams} with the keyword {@code replication} and the value {@code database}),
 * the name of a logical replication slot, a receiver of changes ({@link ChangeReceiver}) and a
 * stream context ({@link StreamContext}). {@link #logstream} blocks its thread for the whole run:
 * it starts the slot's stream at the context's last consumed position, calls
 * {@code dataReceived(text, lsn)} (or {@code changeReceived(bytes, lsn)}, below) for every change
 * in the server's order, confirms the context's last consumed position every 10 seconds (or at the
 * context's own interval), and returns when the run has ended. A run ends
 * <ul>
 *   <li>when the server ends the stream: the run collects the server's closing results;
 *   <li>when the context asks for an abort ({@code setCallToAbortStreaming(true)} or
 *       {@link StreamContext#requestStop} from any thread): the run returns within about a second
 *       whatever the server is doing. It ends the stream and gives the server 300 ms to end its
 *       side; a server still sending then (in the middle of a large transaction, say) leaves the
 *       connection receiving the rest of the stream, which the next command on it reads and
 *       discards, and a server that did not even take this side's end leaves it streaming, fit only
 *       for {@link #PQfinish}; the end's message says which. A stop requested before the run
 *       ({@link StreamContext#requestStop}) ends it before anything is sent, the connection idle;
 *   <li>when a method of the receiver or the context throws: nothing more is delivered, the run
 *       ends the stream as after an abort, calls {@code streamEnded(END_JAVA_FAILURE, null,
 *       "<class>: <message>")}, and {@code logstream} throws the exception to its caller once the
 *       run is over. The change that failed is not lost: confirm only what was processed, and a new
 *       run delivers it again;
 *   <li>when a keepalive asks for a reply, unless the context answers them
 *       ({@link StreamContext#isAnswerReplyRequests});
 *   <li>at the context's end position ({@link StreamContext#getEndLsn}): a change at it is the
 *       last delivered, a change past it is not delivered, and a keepalive whose log end is at or
 *       past it ends the run once everything before it was delivered;
 *   <li>when nothing has come from the server for the context's receive timeout
 *       ({@link StreamContext#getReceiveTimeoutMs}), not even the answer to the run's request for
 *       one, sent at half that time: the connection counts as lost;
 *   <li>on an error: the slot is missing or busy, the plugin refused an option, the connection
 *       broke, a message was malformed.
 * </ul>
 * At every end of a run that could call its context, the run calls {@code streamEnded(reason,
 * sqlState, message)} on a context that has that method (see
 * <a href="StreamContext.html#end-reasons">How a run ended</a> for the reasons and what to do on
 * each) and then {@code setErrorReportedByLPQWrapper(true)}: the flag tells that a run has ended,
 * not which end it was, and the run never sets it back to false. The reason is also written to
 * the diagnostics (standard error by default; see below). Afterwards {@link #PQerrorMessage}
 * holds what libpq reported, as after the blocking calls (the server's error after a refused command or a failed stream, libpq's reason
 * after a broken connection), and the connection is in the blocking mode it had before the run,
 * except after a status update that the server did not read ({@code END_SEND_FAILED}): that one is
 * still queued, and the connection stays in non-blocking mode so that {@link #PQfinish} cannot
 * block on it.
 * After a refused command, and after an end of the stream that the server completed, the
 * connection is idle ({@link #PQtransactionStatus} 0): every closing result has been read. After
 * an abort that the server did not follow in time, a status update the server did not read, or a
 * broken connection, it is fit only for {@link #PQfinish}. Start the next run from the program's
 * own record of what it has processed (its last confirmed position), on the same connection
 * where it is idle or on a new one.
 *
 * <p>No status update, the run's own or one of {@link #sendFeedback} while a run streams on the
 * connection, confirms a position beyond the highest one the server has reported in that run (a
 * change's position, a keepalive's log end): until the server has reached it the update carries 0,
 * which leaves the slot where it is. A start position beyond the server's log (a position file of
 * another cluster, a recreated slot) can so never move the slot past changes it has not sent.
 *
 * <h3 id="changes-as-bytes">Changes as bytes</h3>
 * A receiver whose class has
 * {@code void changeReceived(java.nio.ByteBuffer change, long lsn)} gets every change's payload
 * whole instead of {@code dataReceived}, which it need not have: zero bytes and any other bytes
 * included, undecoded, as binary output plugins such as {@code pgoutput} write them. The buffer is
 * read-only, at position 0 with its limit at the payload's length; its content is valid until the
 * call returns (keeping the buffer is safe, but later changes' bytes then take its place). A
 * {@link BinaryChangeReceiver} is such a receiver; with a {@link StreamContext} it costs the run
 * less per change than a class that only has the method.
 *
 * <h3 id="which-position">Which position to confirm</h3>
 * Confirm, with {@link #sendFeedback}, only what has been
 * processed for good: the server may drop everything up to a confirmed position, and on a new run
 * it resumes after the last transaction whose commit lies at or before it. The position that
 * {@code dataReceived} is given with the commit of a transaction (the {@code COMMIT} text of
 * {@code test_decoding}, for example) is the one to confirm once that transaction and all before
 * it are processed; a position given with a change inside a transaction is not, as confirming it
 * could skip the rest of that transaction on a restart. While nothing is pending (every change
 * received processed, the last one a commit), confirming {@link StreamContext#getOutputWrittenLSN}
 * lets the server recycle log that holds nothing for the slot.
 *
 * <h3 id="streaming-program">A streaming program</h3>
 * One thread runs the stream into a queue; another applies whole transactions, records the
 * position of each commit where the program keeps it, and only then confirms it. After the run,
 * the end reason says what to do (see <a href="StreamContext.html#end-reasons">How a run
 * ended</a>), and the next run starts on a new connection from the recorded position. The demo
 * sources carry the whole program, {@code com.velk.replication.demo.CdcExample}; in short:
 * <pre>{@code
 * long start = loadPosition();              // after the last transaction applied; 0 at first
 * long conn = LTideWire.PQconnectdbParams(new String[] {"dbname", "replication"},
 *         new String[] {conninfo, "database"}, 1);
 * StreamContext context = new StreamContext(slot, start);
 * context.setAnswerReplyRequests(true);
 * ChangeReceiver.Queued changes = new ChangeReceiver.Queued(10_000);   // full: holds the stream back
 * Thread streamer = new Thread(() -> LTideWire.logstream(conn, slot, changes, context));
 * streamer.start();
 * // To stop, from any thread: context.requestStop(), which holds even before logstream starts.
 *
 * List<String> transaction = new ArrayList<>();
 * while (streamer.isAlive() || changes.size() > 0) {    // drain: a full queue blocks the run
 *     ChangeReceiver.Change change = changes.poll(100, TimeUnit.MILLISECONDS);
 *     if (change == null) continue;
 *     transaction.add(change.text());
 *     if (change.text().startsWith("COMMIT")) {         // test_decoding's end of a transaction
 *         apply(transaction);
 *         transaction.clear();
 *         savePosition(change.lsn());                   // first the program's own record,
 *         LTideWire.sendFeedback(conn, change.lsn(), context);   // then the server's
 *     }
 * }
 * LTideWire.PQfinish(conn);
 * switch (context.getEndReason()) {
 *     case StreamContext.END_ABORTED -> done();         // the program's own stop
 *     case StreamContext.END_SERVER_ENDED, StreamContext.END_SERVER_ERROR,
 *             StreamContext.END_CONNECTION_LOST, StreamContext.END_SEND_FAILED,
 *             StreamContext.END_REPLY_REQUESTED -> resumeAfter(1);
 *     case StreamContext.END_COMMAND_REFUSED -> {       // 55006: the slot is busy
 *         if ("55006".equals(context.getEndSqlState())) resumeAfter(5); else giveUp();
 *     }
 *     default -> giveUp();                              // a fault to fix, not to retry
 * }
 * }</pre>
 * With wal2json or pgoutput the position to record and confirm is likewise the one given with
 * the transaction's commit.
 *
 * <h2 id="diagnostics">Diagnostics</h2>
 * The library writes short lines about what it does: a streaming run's start, its keepalives and
 * how it ended, each confirmation of {@link #sendFeedback}, and "exception  is &lt;class&gt;"
 * before it throws. The system property {@code tidewire.diagnostics}
 * ({@link #DIAGNOSTICS_PROPERTY}) says where they go:
 * <ul>
 *   <li>{@code stderr} (the default): to the process's standard error, as they are (written by
 *       the native code, so {@code System.setErr} does not catch them). An exception that a
 *       method of the change receiver or the stream context throws is printed as the JVM prints
 *       an uncaught one ("Exception in thread ...") and cleared;
 *   <li>{@code logger}: each line becomes one record, without its line end, of the
 *       {@link System.Logger} named {@code com.velk.replication.backend.lpq}
 *       ({@link #DIAGNOSTICS_LOGGER}), and so reaches {@code java.util.logging} (the JDK's default)
 *       or whatever framework provides a {@code System.LoggerFinder} (SLF4J's and Log4j's JDK
 *       platform logging modules). An exception of the receiver or the context is logged with its
 *       stack trace instead of being printed;
 *   <li>{@code off}: nothing is written anywhere, and such an exception is cleared without a word.
 * </ul>
 * The levels under {@code logger}:
 * <ul>
 *   <li>{@code DEBUG}: "Keep alive message from server for &lt;slot&gt;", the confirmation line
 *       "ZORQ: confirming write up to ..." and the run's last line "inside libpq logstream, error
 *       flag set!";
 *   <li>{@code INFO}: "ZORQ: starting log streaming ..." and "ZORQ: initiated streaming";
 *   <li>{@code WARNING}: every other line: why a run ended (a refused command, a broken
 *       connection, a malformed message), a status update that could not be sent, and the
 *       exception line of a throw;
 *   <li>{@code ERROR}: an exception that a method of the receiver or the context threw, or that
 *       the JVM raised in one of the library's calls, with its stack trace; the message is
 *       "Exception in thread "&lt;name&gt;", caught and cleared by tidewire: &lt;exception&gt;".
 * </ul>
 * The property is read once, when the library first asks for it (at the first streaming run,
 * confirmation or throw); set it on the command line ({@code -Dtidewire.diagnostics=logger}) or
 * before that. A value other than the three counts as {@code stderr}, with a warning to the
 * logger. Records are logged on the thread whose call made the line, never while the library
 * holds the monitor of this class (a line made meanwhile is logged once it has left it), so a
 * logger may take locks of its own; a slow one slows that thread's run. A line that the logger
 * throws on instead of taking goes to standard error.
 */
public final class LTideWire {
    /** System property that names the library file to load instead of searching for it. */
    public static final String LIBRARY_PROPERTY = "tidewire.library";

    /**
     * System property that says where the library's diagnostic lines go: {@code stderr} (the
     * default), {@code logger} or {@code off}; see <a href="#diagnostics">Diagnostics</a>.
     */
    public static final String DIAGNOSTICS_PROPERTY = "tidewire.diagnostics";

    /** The name of the {@link System.Logger} that takes the diagnostic lines under {@code logger}. */
    public static final String DIAGNOSTICS_LOGGER = "com.velk.replication.backend.lpq";

    private static final String ORIGIN = NativeLoader.load("tidewire", LIBRARY_PROPERTY, null);

    private LTideWire() {}

    /**
     * Where the native library was loaded from: its file and which step of the search found it,
     * or the jar entry and the temporary file it was extracted to. For logs and support requests.
     *
     * @return a one-line description of the loaded library's origin
     */
    public static String libraryOrigin() {
        return ORIGIN;
    }

    // Constants and records
    /**
     * libpq's constant {@code PG_COPYRES_ATTRS}, the flag of {@link #PQcopyResult} that copies the columns:
     * 1.
     *
     * @return the value
     */
    public static native int PG_COPYRES_ATTRS_get();

    /**
     * libpq's constant {@code PG_COPYRES_TUPLES}, the flag of {@link #PQcopyResult} that copies the rows (and
     * the columns): 2.
     *
     * @return the value
     */
    public static native int PG_COPYRES_TUPLES_get();

    /**
     * libpq's constant {@code PG_COPYRES_EVENTS}, the flag of {@link #PQcopyResult} that copies the event
     * procedures: 4.
     *
     * @return the value
     */
    public static native int PG_COPYRES_EVENTS_get();

    /**
     * libpq's constant {@code PG_COPYRES_NOTICEHOOKS}, the flag of {@link #PQcopyResult} that copies the
     * notice hooks: 8.
     *
     * @return the value
     */
    public static native int PG_COPYRES_NOTICEHOOKS_get();

    /**
     * libpq's constant {@code PGRES_POLLING_FAILED}, the polling status of {@link #PQconnectPoll} for a
     * failed connection: 0.
     *
     * @return the value
     */
    public static native int PGRES_POLLING_FAILED_get();

    /**
     * libpq's constant {@code PGRES_EMPTY_QUERY}, the result status of an empty command: 0.
     *
     * @return the value
     */
    public static native int PGRES_EMPTY_QUERY_get();

    /**
     * libpq's text {@code PQnoPasswordSupplied}, the error message of a connection that needed a password it
     * did not have.
     *
     * @return "fe_sendauth: no password supplied\n", a new String on every call
     */
    public static native String PQnoPasswordSupplied_get();

    /**
     * Makes a zero-filled {@code PGnotify} record: null strings and pointers, zero numbers.
     *
     * @return the record's handle, to free with {@link #delete_PGnotify}; 0 when the heap is exhausted
     */
    public static native long new_PGnotify();

    /**
     * Frees a record made by {@link #new_PGnotify}; 0 does nothing. It frees the record block only: set its
     * string fields to null first to free the copies they hold. Never use it on a record that libpq made.
     *
     * @param self the record's handle
     */
    public static native void delete_PGnotify(long self);

    /**
     * Stores a copy of the text into the {@code relname} field of a {@code PGnotify} record, freeing the copy
     * that a setter stored there before; a string of libpq's own is left to libpq.
     *
     * @param self handle of the {@code PGnotify} record (also one that {@link #PQnotifies} returned)
     * @param selfCompanion companion object; not read, may be null
     * @param value the text, or null for a null pointer
     */
    public static native void PGnotify_relname_set(long self, Object selfCompanion, String value);

    /**
     * Reads the {@code relname} field of a {@code PGnotify} record.
     *
     * @param self handle of the {@code PGnotify} record (also one that {@link #PQnotifies} returned)
     * @param selfCompanion companion object; not read, may be null
     * @return the text, or null for a null pointer
     */
    public static native String PGnotify_relname_get(long self, Object selfCompanion);

    /**
     * Sets the {@code be_pid} field of a {@code PGnotify} record.
     *
     * @param self handle of the {@code PGnotify} record (also one that {@link #PQnotifies} returned)
     * @param selfCompanion companion object; not read, may be null
     * @param value the value
     */
    public static native void PGnotify_be_pid_set(long self, Object selfCompanion, int value);

    /**
     * Reads the {@code be_pid} field of a {@code PGnotify} record.
     *
     * @param self handle of the {@code PGnotify} record (also one that {@link #PQnotifies} returned)
     * @param selfCompanion companion object; not read, may be null
     * @return the value
     */
    public static native int PGnotify_be_pid_get(long self, Object selfCompanion);

    /**
     * Stores a copy of the text into the {@code extra} field of a {@code PGnotify} record, freeing the copy
     * that a setter stored there before; a string of libpq's own is left to libpq.
     *
     * @param self handle of the {@code PGnotify} record (also one that {@link #PQnotifies} returned)
     * @param selfCompanion companion object; not read, may be null
     * @param value the text, or null for a null pointer
     */
    public static native void PGnotify_extra_set(long self, Object selfCompanion, String value);

    /**
     * Reads the {@code extra} field of a {@code PGnotify} record.
     *
     * @param self handle of the {@code PGnotify} record (also one that {@link #PQnotifies} returned)
     * @param selfCompanion companion object; not read, may be null
     * @return the text, or null for a null pointer
     */
    public static native String PGnotify_extra_get(long self, Object selfCompanion);

    /**
     * Sets the {@code next} pointer of a {@code PGnotify} record.
     *
     * @param self handle of the {@code PGnotify} record (also one that {@link #PQnotifies} returned)
     * @param selfCompanion companion object; not read, may be null
     * @param value handle of the record to point to, or 0
     * @param valueCompanion companion object; not read, may be null
     */
    public static native void PGnotify_next_set(long self, Object selfCompanion, long value, Object valueCompanion);

    /**
     * Reads the pointer field {@code next} of a {@code PGnotify} record.
     *
     * @param self handle of the {@code PGnotify} record (also one that {@link #PQnotifies} returned)
     * @param selfCompanion companion object; not read, may be null
     * @return the stored address, 0 for a null pointer
     */
    public static native long PGnotify_next_get(long self, Object selfCompanion);

    /**
     * Makes a zero-filled {@code PQprintOpt} record: null strings and pointers, zero numbers.
     *
     * @return the record's handle, to free with {@link #delete_PQprintOpt}; 0 when the heap is exhausted
     */
    public static native long new_PQprintOpt();

    /**
     * Frees a record made by {@link #new_PQprintOpt}; 0 does nothing. It frees the record block only: set its
     * string fields to null first to free the copies they hold. Never use it on a record that libpq made.
     *
     * @param self the record's handle
     */
    public static native void delete_PQprintOpt(long self);

    /**
     * Sets the flag {@code header} of a {@code PQprintOpt} record.
     *
     * @param self handle of the {@code PQprintOpt} record
     * @param selfCompanion companion object; not read, may be null
     * @param value the flag: its low 8 bits are stored, so pass 0 or 1
     */
    public static native void PQprintOpt_header_set(long self, Object selfCompanion, char value);

    /**
     * Reads the flag {@code header} of a {@code PQprintOpt} record.
     *
     * @param self handle of the {@code PQprintOpt} record
     * @param selfCompanion companion object; not read, may be null
     * @return the stored byte, sign-extended
     */
    public static native char PQprintOpt_header_get(long self, Object selfCompanion);

    /**
     * Sets the flag {@code align} of a {@code PQprintOpt} record.
     *
     * @param self handle of the {@code PQprintOpt} record
     * @param selfCompanion companion object; not read, may be null
     * @param value the flag: its low 8 bits are stored, so pass 0 or 1
     */
    public static native void PQprintOpt_align_set(long self, Object selfCompanion, char value);

    /**
     * Reads the flag {@code align} of a {@code PQprintOpt} record.
     *
     * @param self handle of the {@code PQprintOpt} record
     * @param selfCompanion companion object; not read, may be null
     * @return the stored byte, sign-extended
     */
    public static native char PQprintOpt_align_get(long self, Object selfCompanion);

    /**
     * Sets the flag {@code standard} of a {@code PQprintOpt} record.
     *
     * @param self handle of the {@code PQprintOpt} record
     * @param selfCompanion companion object; not read, may be null
     * @param value the flag: its low 8 bits are stored, so pass 0 or 1
     */
    public static native void PQprintOpt_standard_set(long self, Object selfCompanion, char value);

    /**
     * Reads the flag {@code standard} of a {@code PQprintOpt} record.
     *
     * @param self handle of the {@code PQprintOpt} record
     * @param selfCompanion companion object; not read, may be null
     * @return the stored byte, sign-extended
     */
    public static native char PQprintOpt_standard_get(long self, Object selfCompanion);

    /**
     * Sets the flag {@code html3} of a {@code PQprintOpt} record.
     *
     * @param self handle of the {@code PQprintOpt} record
     * @param selfCompanion companion object; not read, may be null
     * @param value the flag: its low 8 bits are stored, so pass 0 or 1
     */
    public static native void PQprintOpt_html3_set(long self, Object selfCompanion, char value);

    /**
     * Reads the flag {@code html3} of a {@code PQprintOpt} record.
     *
     * @param self handle of the {@code PQprintOpt} record
     * @param selfCompanion companion object; not read, may be null
     * @return the stored byte, sign-extended
     */
    public static native char PQprintOpt_html3_get(long self, Object selfCompanion);

    /**
     * Sets the flag {@code expanded} of a {@code PQprintOpt} record.
     *
     * @param self handle of the {@code PQprintOpt} record
     * @param selfCompanion companion object; not read, may be null
     * @param value the flag: its low 8 bits are stored, so pass 0 or 1
     */
    public static native void PQprintOpt_expanded_set(long self, Object selfCompanion, char value);

    /**
     * Reads the flag {@code expanded} of a {@code PQprintOpt} record.
     *
     * @param self handle of the {@code PQprintOpt} record
     * @param selfCompanion companion object; not read, may be null
     * @return the stored byte, sign-extended
     */
    public static native char PQprintOpt_expanded_get(long self, Object selfCompanion);

    /**
     * Sets the flag {@code pager} of a {@code PQprintOpt} record.
     *
     * @param self handle of the {@code PQprintOpt} record
     * @param selfCompanion companion object; not read, may be null
     * @param value the flag: its low 8 bits are stored, so pass 0 or 1
     */
    public static native void PQprintOpt_pager_set(long self, Object selfCompanion, char value);

    /**
     * Reads the flag {@code pager} of a {@code PQprintOpt} record.
     *
     * @param self handle of the {@code PQprintOpt} record
     * @param selfCompanion companion object; not read, may be null
     * @return the stored byte, sign-extended
     */
    public static native char PQprintOpt_pager_get(long self, Object selfCompanion);

    /**
     * Stores a copy of the text into the {@code fieldSep} field of a {@code PQprintOpt} record, freeing the
     * copy that a setter stored there before; a string of libpq's own is left to libpq.
     *
     * @param self handle of the {@code PQprintOpt} record
     * @param selfCompanion companion object; not read, may be null
     * @param value the text, or null for a null pointer
     */
    public static native void PQprintOpt_fieldSep_set(long self, Object selfCompanion, String value);

    /**
     * Reads the {@code fieldSep} field of a {@code PQprintOpt} record.
     *
     * @param self handle of the {@code PQprintOpt} record
     * @param selfCompanion companion object; not read, may be null
     * @return the text, or null for a null pointer
     */
    public static native String PQprintOpt_fieldSep_get(long self, Object selfCompanion);

    /**
     * Stores a copy of the text into the {@code tableOpt} field of a {@code PQprintOpt} record, freeing the
     * copy that a setter stored there before; a string of libpq's own is left to libpq.
     *
     * @param self handle of the {@code PQprintOpt} record
     * @param selfCompanion companion object; not read, may be null
     * @param value the text, or null for a null pointer
     */
    public static native void PQprintOpt_tableOpt_set(long self, Object selfCompanion, String value);

    /**
     * Reads the {@code tableOpt} field of a {@code PQprintOpt} record.
     *
     * @param self handle of the {@code PQprintOpt} record
     * @param selfCompanion companion object; not read, may be null
     * @return the text, or null for a null pointer
     */
    public static native String PQprintOpt_tableOpt_get(long self, Object selfCompanion);

    /**
     * Stores a copy of the text into the {@code caption} field of a {@code PQprintOpt} record, freeing the
     * copy that a setter stored there before; a string of libpq's own is left to libpq.
     *
     * @param self handle of the {@code PQprintOpt} record
     * @param selfCompanion companion object; not read, may be null
     * @param value the text, or null for a null pointer
     */
    public static native void PQprintOpt_caption_set(long self, Object selfCompanion, String value);

    /**
     * Reads the {@code caption} field of a {@code PQprintOpt} record.
     *
     * @param self handle of the {@code PQprintOpt} record
     * @param selfCompanion companion object; not read, may be null
     * @return the text, or null for a null pointer
     */
    public static native String PQprintOpt_caption_get(long self, Object selfCompanion);

    /**
     * Sets the pointer field {@code fieldName} of a {@code PQprintOpt} record.
     *
     * @param self handle of the {@code PQprintOpt} record
     * @param selfCompanion companion object; not read, may be null
     * @param value the address to store, or 0
     */
    public static native void PQprintOpt_fieldName_set(long self, Object selfCompanion, long value);

    /**
     * Reads the pointer field {@code fieldName} of a {@code PQprintOpt} record.
     *
     * @param self handle of the {@code PQprintOpt} record
     * @param selfCompanion companion object; not read, may be null
     * @return the stored address, 0 for a null pointer
     */
    public static native long PQprintOpt_fieldName_get(long self, Object selfCompanion);

    /**
     * Makes a zero-filled {@code PQconninfoOption} record: null strings and pointers, zero numbers.
     *
     * @return the record's handle, to free with {@link #delete_PQconninfoOption}; 0 when the heap is
     *     exhausted
     */
    public static native long new_PQconninfoOption();

    /**
     * Frees a record made by {@link #new_PQconninfoOption}; 0 does nothing. It frees the record block only:
     * set its string fields to null first to free the copies they hold. Never use it on a record that libpq
     * made.
     *
     * @param self the record's handle
     */
    public static native void delete_PQconninfoOption(long self);

    /**
     * Stores a copy of the text into the {@code keyword} field of a {@code PQconninfoOption} record, freeing
     * the copy that a setter stored there before; a string of libpq's own is left to libpq.
     *
     * @param self handle of the {@code PQconninfoOption} record (also the first of an option array that libpq
     *     returned)
     * @param selfCompanion companion object; not read, may be null
     * @param value the text, or null for a null pointer
     */
    public static native void PQconninfoOption_keyword_set(long self, Object selfCompanion, String value);

    /**
     * Reads the {@code keyword} field of a {@code PQconninfoOption} record.
     *
     * @param self handle of the {@code PQconninfoOption} record (also the first of an option array that libpq
     *     returned)
     * @param selfCompanion companion object; not read, may be null
     * @return the text, or null for a null pointer
     */
    public static native String PQconninfoOption_keyword_get(long self, Object selfCompanion);

    /**
     * Stores a copy of the text into the {@code envvar} field of a {@code PQconninfoOption} record, freeing
     * the copy that a setter stored there before; a string of libpq's own is left to libpq.
     *
     * @param self handle of the {@code PQconninfoOption} record (also the first of an option array that libpq
     *     returned)
     * @param selfCompanion companion object; not read, may be null
     * @param value the text, or null for a null pointer
     */
    public static native void PQconninfoOption_envvar_set(long self, Object selfCompanion, String value);

    /**
     * Reads the {@code envvar} field of a {@code PQconninfoOption} record.
     *
     * @param self handle of the {@code PQconninfoOption} record (also the first of an option array that libpq
     *     returned)
     * @param selfCompanion companion object; not read, may be null
     * @return the text, or null for a null pointer
     */
    public static native String PQconninfoOption_envvar_get(long self, Object selfCompanion);

    /**
     * Stores a copy of the text into the {@code compiled} field of a {@code PQconninfoOption} record, freeing
     * the copy that a setter stored there before; a string of libpq's own is left to libpq.
     *
     * @param self handle of the {@code PQconninfoOption} record (also the first of an option array that libpq
     *     returned)
     * @param selfCompanion companion object; not read, may be null
     * @param value the text, or null for a null pointer
     */
    public static native void PQconninfoOption_compiled_set(long self, Object selfCompanion, String value);

    /**
     * Reads the {@code compiled} field of a {@code PQconninfoOption} record.
     *
     * @param self handle of the {@code PQconninfoOption} record (also the first of an option array that libpq
     *     returned)
     * @param selfCompanion companion object; not read, may be null
     * @return the text, or null for a null pointer
     */
    public static native String PQconninfoOption_compiled_get(long self, Object selfCompanion);

    /**
     * Stores a copy of the text into the {@code val} field of a {@code PQconninfoOption} record, freeing the
     * copy that a setter stored there before; a string of libpq's own is left to libpq.
     *
     * @param self handle of the {@code PQconninfoOption} record (also the first of an option array that libpq
     *     returned)
     * @param selfCompanion companion object; not read, may be null
     * @param value the text, or null for a null pointer
     */
    public static native void PQconninfoOption_val_set(long self, Object selfCompanion, String value);

    /**
     * Reads the {@code val} field of a {@code PQconninfoOption} record.
     *
     * @param self handle of the {@code PQconninfoOption} record (also the first of an option array that libpq
     *     returned)
     * @param selfCompanion companion object; not read, may be null
     * @return the text, or null for a null pointer
     */
    public static native String PQconninfoOption_val_get(long self, Object selfCompanion);

    /**
     * Stores a copy of the text into the {@code label} field of a {@code PQconninfoOption} record, freeing
     * the copy that a setter stored there before; a string of libpq's own is left to libpq.
     *
     * @param self handle of the {@code PQconninfoOption} record (also the first of an option array that libpq
     *     returned)
     * @param selfCompanion companion object; not read, may be null
     * @param value the text, or null for a null pointer
     */
    public static native void PQconninfoOption_label_set(long self, Object selfCompanion, String value);

    /**
     * Reads the {@code label} field of a {@code PQconninfoOption} record.
     *
     * @param self handle of the {@code PQconninfoOption} record (also the first of an option array that libpq
     *     returned)
     * @param selfCompanion companion object; not read, may be null
     * @return the text, or null for a null pointer
     */
    public static native String PQconninfoOption_label_get(long self, Object selfCompanion);

    /**
     * Stores a copy of the text into the {@code dispchar} field of a {@code PQconninfoOption} record, freeing
     * the copy that a setter stored there before; a string of libpq's own is left to libpq.
     *
     * @param self handle of the {@code PQconninfoOption} record (also the first of an option array that libpq
     *     returned)
     * @param selfCompanion companion object; not read, may be null
     * @param value the text, or null for a null pointer
     */
    public static native void PQconninfoOption_dispchar_set(long self, Object selfCompanion, String value);

    /**
     * Reads the {@code dispchar} field of a {@code PQconninfoOption} record.
     *
     * @param self handle of the {@code PQconninfoOption} record (also the first of an option array that libpq
     *     returned)
     * @param selfCompanion companion object; not read, may be null
     * @return the text, or null for a null pointer
     */
    public static native String PQconninfoOption_dispchar_get(long self, Object selfCompanion);

    /**
     * Sets the {@code dispsize} field of a {@code PQconninfoOption} record.
     *
     * @param self handle of the {@code PQconninfoOption} record (also the first of an option array that libpq
     *     returned)
     * @param selfCompanion companion object; not read, may be null
     * @param value the value
     */
    public static native void PQconninfoOption_dispsize_set(long self, Object selfCompanion, int value);

    /**
     * Reads the {@code dispsize} field of a {@code PQconninfoOption} record.
     *
     * @param self handle of the {@code PQconninfoOption} record (also the first of an option array that libpq
     *     returned)
     * @param selfCompanion companion object; not read, may be null
     * @return the value
     */
    public static native int PQconninfoOption_dispsize_get(long self, Object selfCompanion);

    /**
     * Makes a zero-filled {@code PQArgBlock} record: null strings and pointers, zero numbers.
     *
     * @return the record's handle, to free with {@link #delete_PQArgBlock}; 0 when the heap is exhausted
     */
    public static native long new_PQArgBlock();

    /**
     * Frees a record made by {@link #new_PQArgBlock}; 0 does nothing. It frees the record block only: set its
     * string fields to null first to free the copies they hold. Never use it on a record that libpq made.
     *
     * @param self the record's handle
     */
    public static native void delete_PQArgBlock(long self);

    /**
     * Sets the {@code len} field of a {@code PQArgBlock} record.
     *
     * @param self handle of the {@code PQArgBlock} record
     * @param selfCompanion companion object; not read, may be null
     * @param value the value
     */
    public static native void PQArgBlock_len_set(long self, Object selfCompanion, int value);

    /**
     * Reads the {@code len} field of a {@code PQArgBlock} record.
     *
     * @param self handle of the {@code PQArgBlock} record
     * @param selfCompanion companion object; not read, may be null
     * @return the value
     */
    public static native int PQArgBlock_len_get(long self, Object selfCompanion);

    /**
     * Sets the {@code isint} field of a {@code PQArgBlock} record.
     *
     * @param self handle of the {@code PQArgBlock} record
     * @param selfCompanion companion object; not read, may be null
     * @param value the value
     */
    public static native void PQArgBlock_isint_set(long self, Object selfCompanion, int value);

    /**
     * Reads the {@code isint} field of a {@code PQArgBlock} record.
     *
     * @param self handle of the {@code PQArgBlock} record
     * @param selfCompanion companion object; not read, may be null
     * @return the value
     */
    public static native int PQArgBlock_isint_get(long self, Object selfCompanion);

    /**
     * The union {@code u} inside a {@code PQArgBlock} record, for the {@code PQArgBlock_u_} accessors.
     *
     * @param self handle of the {@code PQArgBlock} record
     * @param selfCompanion companion object; not read, may be null
     * @return the union's handle, inside the record's own block
     */
    public static native long PQArgBlock_u_get(long self, Object selfCompanion);

    /**
     * Makes a zero-filled {@code PQArgBlock_u} record: null strings and pointers, zero numbers.
     *
     * @return the record's handle, to free with {@link #delete_PQArgBlock_u}; 0 when the heap is exhausted
     */
    public static native long new_PQArgBlock_u();

    /**
     * Frees a record made by {@link #new_PQArgBlock_u}; 0 does nothing. It frees the record block only: set
     * its string fields to null first to free the copies they hold. Never use it on a record that libpq made.
     *
     * @param self the record's handle
     */
    public static native void delete_PQArgBlock_u(long self);

    /**
     * Sets the pointer field {@code ptr} of a {@code PQArgBlock_u} record.
     *
     * @param self handle of the union, from {@link #PQArgBlock_u_get} or {@link #new_PQArgBlock_u}
     * @param selfCompanion companion object; not read, may be null
     * @param value the address to store, or 0
     */
    public static native void PQArgBlock_u_ptr_set(long self, Object selfCompanion, long value);

    /**
     * Reads the pointer field {@code ptr} of a {@code PQArgBlock_u} record.
     *
     * @param self handle of the union, from {@link #PQArgBlock_u_get} or {@link #new_PQArgBlock_u}
     * @param selfCompanion companion object; not read, may be null
     * @return the stored address, 0 for a null pointer
     */
    public static native long PQArgBlock_u_ptr_get(long self, Object selfCompanion);

    /**
     * Sets the {@code integer} field of a {@code PQArgBlock_u} record.
     *
     * @param self handle of the union, from {@link #PQArgBlock_u_get} or {@link #new_PQArgBlock_u}
     * @param selfCompanion companion object; not read, may be null
     * @param value the value
     */
    public static native void PQArgBlock_u_integer_set(long self, Object selfCompanion, int value);

    /**
     * Reads the {@code integer} field of a {@code PQArgBlock_u} record.
     *
     * @param self handle of the union, from {@link #PQArgBlock_u_get} or {@link #new_PQArgBlock_u}
     * @param selfCompanion companion object; not read, may be null
     * @return the value
     */
    public static native int PQArgBlock_u_integer_get(long self, Object selfCompanion);

    /**
     * Makes a zero-filled {@code PGresAttDesc} record: null strings and pointers, zero numbers.
     *
     * @return the record's handle, to free with {@link #delete_PGresAttDesc}; 0 when the heap is exhausted
     */
    public static native long new_PGresAttDesc();

    /**
     * Frees a record made by {@link #new_PGresAttDesc}; 0 does nothing. It frees the record block only: set
     * its string fields to null first to free the copies they hold. Never use it on a record that libpq made.
     *
     * @param self the record's handle
     */
    public static native void delete_PGresAttDesc(long self);

    /**
     * Stores a copy of the text into the {@code name} field of a {@code PGresAttDesc} record, freeing the
     * copy that a setter stored there before; a string of libpq's own is left to libpq.
     *
     * @param self handle of the {@code PGresAttDesc} record
     * @param selfCompanion companion object; not read, may be null
     * @param value the text, or null for a null pointer
     */
    public static native void PGresAttDesc_name_set(long self, Object selfCompanion, String value);

    /**
     * Reads the {@code name} field of a {@code PGresAttDesc} record.
     *
     * @param self handle of the {@code PGresAttDesc} record
     * @param selfCompanion companion object; not read, may be null
     * @return the text, or null for a null pointer
     */
    public static native String PGresAttDesc_name_get(long self, Object selfCompanion);

    /**
     * Stores the object id held in a value box into the {@code tableid} field of a {@code PGresAttDesc}
     * record.
     *
     * @param self handle of the {@code PGresAttDesc} record
     * @param selfCompanion companion object; not read, may be null
     * @param valueBox Oid value box with the id; 0 throws {@link NullPointerException} and leaves the record
     *     as it was
     */
    public static native void PGresAttDesc_tableid_set(long self, Object selfCompanion, long valueBox);

    /**
     * Reads the object id in the {@code tableid} field of a {@code PGresAttDesc} record.
     *
     * @param self handle of the {@code PGresAttDesc} record
     * @param selfCompanion companion object; not read, may be null
     * @return a new Oid value box holding it; read it with {@link NativeMemory#getOid}, free it with
     *     {@link NativeMemory#free}
     */
    public static native long PGresAttDesc_tableid_get(long self, Object selfCompanion);

    /**
     * Sets the {@code columnid} field of a {@code PGresAttDesc} record.
     *
     * @param self handle of the {@code PGresAttDesc} record
     * @param selfCompanion companion object; not read, may be null
     * @param value the value
     */
    public static native void PGresAttDesc_columnid_set(long self, Object selfCompanion, int value);

    /**
     * Reads the {@code columnid} field of a {@code PGresAttDesc} record.
     *
     * @param self handle of the {@code PGresAttDesc} record
     * @param selfCompanion companion object; not read, may be null
     * @return the value
     */
    public static native int PGresAttDesc_columnid_get(long self, Object selfCompanion);

    /**
     * Sets the {@code format} field of a {@code PGresAttDesc} record.
     *
     * @param self handle of the {@code PGresAttDesc} record
     * @param selfCompanion companion object; not read, may be null
     * @param value the value
     */
    public static native void PGresAttDesc_format_set(long self, Object selfCompanion, int value);

    /**
     * Reads the {@code format} field of a {@code PGresAttDesc} record.
     *
     * @param self handle of the {@code PGresAttDesc} record
     * @param selfCompanion companion object; not read, may be null
     * @return the value
     */
    public static native int PGresAttDesc_format_get(long self, Object selfCompanion);

    /**
     * Stores the object id held in a value box into the {@code typid} field of a {@code PGresAttDesc} record.
     *
     * @param self handle of the {@code PGresAttDesc} record
     * @param selfCompanion companion object; not read, may be null
     * @param valueBox Oid value box with the id; 0 throws {@link NullPointerException} and leaves the record
     *     as it was
     */
    public static native void PGresAttDesc_typid_set(long self, Object selfCompanion, long valueBox);

    /**
     * Reads the object id in the {@code typid} field of a {@code PGresAttDesc} record.
     *
     * @param self handle of the {@code PGresAttDesc} record
     * @param selfCompanion companion object; not read, may be null
     * @return a new Oid value box holding it; read it with {@link NativeMemory#getOid}, free it with
     *     {@link NativeMemory#free}
     */
    public static native long PGresAttDesc_typid_get(long self, Object selfCompanion);

    /**
     * Sets the {@code typlen} field of a {@code PGresAttDesc} record.
     *
     * @param self handle of the {@code PGresAttDesc} record
     * @param selfCompanion companion object; not read, may be null
     * @param value the value
     */
    public static native void PGresAttDesc_typlen_set(long self, Object selfCompanion, int value);

    /**
     * Reads the {@code typlen} field of a {@code PGresAttDesc} record.
     *
     * @param self handle of the {@code PGresAttDesc} record
     * @param selfCompanion companion object; not read, may be null
     * @return the value
     */
    public static native int PGresAttDesc_typlen_get(long self, Object selfCompanion);

    /**
     * Sets the {@code atttypmod} field of a {@code PGresAttDesc} record.
     *
     * @param self handle of the {@code PGresAttDesc} record
     * @param selfCompanion companion object; not read, may be null
     * @param value the value
     */
    public static native void PGresAttDesc_atttypmod_set(long self, Object selfCompanion, int value);

    /**
     * Reads the {@code atttypmod} field of a {@code PGresAttDesc} record.
     *
     * @param self handle of the {@code PGresAttDesc} record
     * @param selfCompanion companion object; not read, may be null
     * @return the value
     */
    public static native int PGresAttDesc_atttypmod_get(long self, Object selfCompanion);

    // Connections
    /**
     * Opens a connection and waits until it is made or has failed (libpq {@code PQconnectdb}).
     *
     * @param conninfo connection string: {@code keyword=value} pairs or a {@code postgresql://} URI
     * @return connection handle, 0 only when libpq had no memory; check it with {@link #PQstatus} and free it
     *     with {@link #PQfinish} in every case
     */
    public static native long PQconnectdb(String conninfo);

    /**
     * Starts opening a connection without waiting; drive it with {@link #PQconnectPoll} (libpq
     * {@code PQconnectStart}).
     *
     * @param conninfo connection string: {@code keyword=value} pairs or a {@code postgresql://} URI
     * @return connection handle, 0 only when libpq had no memory; check it with {@link #PQstatus} and free it
     *     with {@link #PQfinish} in every case
     */
    public static native long PQconnectStart(String conninfo);

    /**
     * Opens a connection from keyword and value arrays and waits until it is made or has failed (libpq
     * {@code PQconnectdbParams}); a replication connection passes {@code replication} with the value
     * {@code database}.
     *
     * @param keywords the keywords, such as {@code host}, {@code dbname}, {@code replication}; a null array
     *     or element throws {@link NullPointerException}
     * @param values their values, one per keyword; a null array or element throws
     *     {@link NullPointerException}, fewer values than keywords {@link IllegalArgumentException}
     * @param expand_dbname non-zero to read a {@code dbname} value that is a connection string or URI as one
     * @return connection handle, 0 only when libpq had no memory; check it with {@link #PQstatus} and free it
     *     with {@link #PQfinish} in every case
     */
    public static native long PQconnectdbParams(String[] keywords, String[] values, int expand_dbname);

    /**
     * Starts opening a connection from native keyword and value arrays without waiting (libpq
     * {@code PQconnectStartParams}).
     *
     * @param keywords native array of keyword C strings ending in a null pointer
     *     ({@link NativeMemory#newStringArray})
     * @param values native array of value C strings, one per keyword ({@link NativeMemory#newStringArray})
     * @param expand_dbname non-zero to read a {@code dbname} value that is a connection string or URI as one
     * @return connection handle, 0 only when libpq had no memory; check it with {@link #PQstatus} and free it
     *     with {@link #PQfinish} in every case
     */
    public static native long PQconnectStartParams(long keywords, long values, int expand_dbname);

    /**
     * Tells whether a server would accept a connection, from native keyword and value arrays (libpq
     * {@code PQpingParams}).
     *
     * @param keywords native array of keyword C strings ending in a null pointer
     *     ({@link NativeMemory#newStringArray})
     * @param values native array of value C strings, one per keyword ({@link NativeMemory#newStringArray})
     * @param expand_dbname non-zero to read a {@code dbname} value that is a connection string or URI as one
     * @return a {@code PGPing} value: 0 {@code PQPING_OK}, 1 rejecting, 2 no response, 3 no attempt
     */
    public static native int PQpingParams(long keywords, long values, int expand_dbname);

    /**
     * Tells whether a server would accept a connection (libpq {@code PQping}).
     *
     * @param conninfo connection string: {@code keyword=value} pairs or a {@code postgresql://} URI
     * @return a {@code PGPing} value: 0 {@code PQPING_OK}, 1 rejecting, 2 no response, 3 no attempt
     */
    public static native int PQping(String conninfo);

    /**
     * Opens a connection from separate settings and waits (libpq {@code PQsetdbLogin}); a null argument takes
     * the default.
     *
     * @param pghost host name or address, or null
     * @param pgport port, or null
     * @param pgoptions server options, or null
     * @param pgtty ignored by libpq; null
     * @param dbName database name or a connection string, or null
     * @param login user name, or null
     * @param pwd password, or null
     * @return connection handle, 0 only when libpq had no memory; check it with {@link #PQstatus} and free it
     *     with {@link #PQfinish} in every case
     */
    public static native long PQsetdbLogin(String pghost, String pgport, String pgoptions, String pgtty, String dbName, String login, String pwd);

    /**
     * The default connection options (libpq {@code PQconndefaults}).
     *
     * @return handle of the first {@code PQconninfoOption} of an array ending in one with a null keyword,
     *     read with the {@code PQconninfoOption_} getters; free it with {@link #PQconninfoFree}; 0 when libpq
     *     had no memory
     */
    public static native long PQconndefaults();

    /**
     * Parses a connection string into options without connecting (libpq {@code PQconninfoParse}).
     *
     * @param conninfo the connection string
     * @param errmsg 0, or a native pointer cell that receives the address of an error message (or 0); free
     *     that message with {@link #PQfreemem}
     * @return handle of an option array as {@link #PQconndefaults} gives, to free with
     *     {@link #PQconninfoFree}; 0 when the string is invalid
     */
    public static native long PQconninfoParse(String conninfo, long errmsg);

    /**
     * The options a connection uses (libpq {@code PQconninfo}).
     *
     * @param conn connection handle
     * @return handle of an option array as {@link #PQconndefaults} gives, to free with
     *     {@link #PQconninfoFree}; 0 when libpq had no memory
     */
    public static native long PQconninfo(long conn);

    /**
     * Makes the object that cancels the command in progress on {@code conn}, for use from another thread
     * (libpq {@code PQgetCancel}).
     *
     * @param conn connection handle
     * @return cancel object handle, to free with {@link #PQfreeCancel}; 0 if the connection is not open
     */
    public static native long PQgetCancel(long conn);

    /**
     * The connection's OpenSSL {@code SSL} structure (libpq {@code PQgetssl}).
     *
     * @param conn connection handle
     * @return handle of the {@code SSL} structure, 0 without SSL; it stays libpq's
     */
    public static native long PQgetssl(long conn);

    /**
     * Frees an option array made by {@link #PQconndefaults}, {@link #PQconninfoParse} or {@link #PQconninfo}
     * (libpq {@code PQconninfoFree}).
     *
     * @param connOptions handle of the array's first option; 0 does nothing
     * @param connOptionsCompanion companion object; not read, may be null
     */
    public static native void PQconninfoFree(long connOptions, Object connOptionsCompanion);

    /**
     * Closes the connection and frees it (libpq {@code PQfinish}); the handle is invalid afterwards. Also
     * needed when the connection failed.
     *
     * @param conn connection handle
     */
    public static native void PQfinish(long conn);

    /**
     * Closes the connection and opens it again with the same settings, waiting (libpq {@code PQreset}).
     *
     * @param conn connection handle
     */
    public static native void PQreset(long conn);

    /**
     * Stops the tracing that {@link #PQtrace} started (libpq {@code PQuntrace}).
     *
     * @param conn connection handle
     */
    public static native void PQuntrace(long conn);

    /**
     * Frees a cancel object (libpq {@code PQfreeCancel}).
     *
     * @param cancel cancel object handle from {@link #PQgetCancel}
     */
    public static native void PQfreeCancel(long cancel);

    /**
     * Asks the server to cancel the command in progress, from any thread (libpq {@code PQcancel}).
     *
     * @param cancel cancel object handle from {@link #PQgetCancel}
     * @param errbuf not read, may be null: libpq writes its error text into a native buffer, which is
     *     discarded
     * @param errbufsize the size libpq is told, 256 is usual
     * @return 1 when the request was sent (the command may still complete), 0 when not
     */
    public static native int PQcancel(long cancel, String errbuf, int errbufsize);

    /**
     * Advances a connection started with {@link #PQconnectStart}; call again when the socket is ready as the
     * answer says (libpq {@code PQconnectPoll}).
     *
     * @param conn connection handle
     * @return a {@code PostgresPollingStatusType}: 0 failed, 1 reading, 2 writing, 3 ok
     */
    public static native int PQconnectPoll(long conn);

    /**
     * Advances a reset started with {@link #PQresetStart} (libpq {@code PQresetPoll}).
     *
     * @param conn connection handle
     * @return a {@code PostgresPollingStatusType}: 0 failed, 1 reading, 2 writing, 3 ok
     */
    public static native int PQresetPoll(long conn);

    /**
     * Starts resetting the connection without waiting (libpq {@code PQresetStart}).
     *
     * @param conn connection handle
     * @return 1 when started, 0 on failure
     */
    public static native int PQresetStart(long conn);

    /**
     * Asks the server to cancel the command in progress; not thread-safe, prefer {@link #PQcancel} (libpq
     * {@code PQrequestCancel}).
     *
     * @param conn connection handle
     * @return 1 when the request was sent, 0 when not
     */
    public static native int PQrequestCancel(long conn);

    /**
     * The frontend/backend protocol version in use (libpq {@code PQprotocolVersion}).
     *
     * @param conn connection handle
     * @return 3, or 0 when the connection is bad
     */
    public static native int PQprotocolVersion(long conn);

    /**
     * The server's version as a number, 150004 for 15.4 (libpq {@code PQserverVersion}).
     *
     * @param conn connection handle
     * @return the version number, 0 when the connection is bad
     */
    public static native int PQserverVersion(long conn);

    /**
     * The connection's socket descriptor (libpq {@code PQsocket}).
     *
     * @param conn connection handle
     * @return the descriptor, -1 when there is none
     */
    public static native int PQsocket(long conn);

    /**
     * The process id of the server process serving this connection (libpq {@code PQbackendPID}).
     *
     * @param conn connection handle
     * @return the process id
     */
    public static native int PQbackendPID(long conn);

    /**
     * Tells whether the server asked for a password that was not available (libpq
     * {@code PQconnectionNeedsPassword}).
     *
     * @param conn connection handle
     * @return 1 if so, else 0
     */
    public static native int PQconnectionNeedsPassword(long conn);

    /**
     * Tells whether the connection was authenticated with a password (libpq
     * {@code PQconnectionUsedPassword}).
     *
     * @param conn connection handle
     * @return 1 if so, else 0
     */
    public static native int PQconnectionUsedPassword(long conn);

    /**
     * The client encoding's id (libpq {@code PQclientEncoding}); {@link #pg_encoding_to_char} names it.
     *
     * @param conn connection handle
     * @return the encoding id, -1 when the connection is bad
     */
    public static native int PQclientEncoding(long conn);

    /**
     * Tells whether the connection is in non-blocking mode (libpq {@code PQisnonblocking}).
     *
     * @param conn connection handle
     * @return 1 if so, else 0
     */
    public static native int PQisnonblocking(long conn);

    /**
     * Sends queued output to the server (libpq {@code PQflush}).
     *
     * @param conn connection handle
     * @return 0 when all was sent, 1 when some is still queued (non-blocking mode), -1 on failure
     */
    public static native int PQflush(long conn);

    /**
     * The connection's state (libpq {@code PQstatus}).
     *
     * @param conn connection handle
     * @return a {@code ConnStatusType}: 0 {@code CONNECTION_OK}, 1 {@code CONNECTION_BAD}, others while
     *     connecting
     */
    public static native int PQstatus(long conn);

    /**
     * The server's transaction state (libpq {@code PQtransactionStatus}).
     *
     * @param conn connection handle
     * @return a {@code PGTransactionStatusType}: 0 idle, 1 active, 2 in a transaction, 3 in a failed
     *     transaction, 4 unknown
     */
    public static native int PQtransactionStatus(long conn);

    /**
     * The connection's database name (libpq {@code PQdb}).
     *
     * @param conn connection handle
     * @return the text, or null
     */
    public static native String PQdb(long conn);

    /**
     * The connection's user name (libpq {@code PQuser}).
     *
     * @param conn connection handle
     * @return the text, or null
     */
    public static native String PQuser(long conn);

    /**
     * The connection's password (libpq {@code PQpass}).
     *
     * @param conn connection handle
     * @return the text, or null
     */
    public static native String PQpass(long conn);

    /**
     * The connection's server host (libpq {@code PQhost}).
     *
     * @param conn connection handle
     * @return the text, or null
     */
    public static native String PQhost(long conn);

    /**
     * The connection's port (libpq {@code PQport}).
     *
     * @param conn connection handle
     * @return the text, or null
     */
    public static native String PQport(long conn);

    /**
     * The connection's debug tty (always empty) (libpq {@code PQtty}).
     *
     * @param conn connection handle
     * @return the text, or null
     */
    public static native String PQtty(long conn);

    /**
     * The connection's command-line options sent to the server (libpq {@code PQoptions}).
     *
     * @param conn connection handle
     * @return the text, or null
     */
    public static native String PQoptions(long conn);

    /**
     * The last error message of an operation on the connection (libpq {@code PQerrorMessage}).
     *
     * @param conn connection handle
     * @return the message, normally ending in a line end; empty when there was none
     */
    public static native String PQerrorMessage(long conn);

    /**
     * A parameter setting the server reported, such as {@code server_version} or {@code client_encoding}
     * (libpq {@code PQparameterStatus}).
     *
     * @param conn connection handle
     * @param paramName the parameter's name
     * @return the value, or null if the server reported none
     */
    public static native String PQparameterStatus(long conn, String paramName);

    /**
     * Sets the client encoding (libpq {@code PQsetClientEncoding}); this library passes text as UTF-8, so
     * keep {@code UTF8}.
     *
     * @param conn connection handle
     * @param encoding the encoding's name
     * @return 0 on success, -1 on failure
     */
    public static native int PQsetClientEncoding(long conn, String encoding);

    /**
     * Puts the connection into non-blocking mode or out of it (libpq {@code PQsetnonblocking}).
     *
     * @param conn connection handle
     * @param arg 1 for non-blocking, 0 for blocking
     * @return 0 on success, -1 on failure
     */
    public static native int PQsetnonblocking(long conn, int arg);

    /**
     * Sets how much error messages say (libpq {@code PQsetErrorVerbosity}).
     *
     * @param conn connection handle
     * @param verbosity a {@code PGVerbosity}: 0 terse, 1 default, 2 verbose, 3 sqlstate
     * @return the previous {@code PGVerbosity}
     */
    public static native int PQsetErrorVerbosity(long conn, int verbosity);

    /**
     * Writes a trace of the protocol traffic to a C stream (libpq {@code PQtrace}).
     *
     * @param conn connection handle
     * @param debug_port C stream ({@code FILE*}) handle
     */
    public static native void PQtrace(long conn, long debug_port);

    /**
     * Installs a native notice receiver (libpq {@code PQsetNoticeReceiver}).
     *
     * @param conn connection handle
     * @param proc address of a native {@code PQnoticeReceiver} function, or 0 to only read the current one
     * @param arg native argument passed to it
     * @return the address of the previous receiver
     */
    public static native long PQsetNoticeReceiver(long conn, long proc, long arg);

    /**
     * Installs a native notice processor (libpq {@code PQsetNoticeProcessor}).
     *
     * @param conn connection handle
     * @param proc address of a native {@code PQnoticeProcessor} function, or 0 to only read the current one
     * @param arg native argument passed to it
     * @return the address of the previous processor
     */
    public static native long PQsetNoticeProcessor(long conn, long proc, long arg);

    /**
     * Installs the native lock function libpq uses around its SSL and Kerberos initialisation (libpq
     * {@code PQregisterThreadLock}).
     *
     * @param newhandler address of a native {@code pgthreadlock_t} function, or 0 for libpq's own
     * @return the address of the previous function
     */
    public static native long PQregisterThreadLock(long newhandler);

    /**
     * Tells libpq whether to initialise the SSL library itself (libpq {@code PQinitSSL}).
     *
     * @param do_init 1 to initialise, 0 not to
     */
    public static native void PQinitSSL(int do_init);

    /**
     * Tells libpq whether to initialise OpenSSL and libcrypto itself (libpq {@code PQinitOpenSSL}).
     *
     * @param do_ssl 1 to initialise OpenSSL
     * @param do_crypto 1 to initialise libcrypto
     */
    public static native void PQinitOpenSSL(int do_ssl, int do_crypto);

    /**
     * Tells whether libpq was built thread-safe (libpq {@code PQisthreadsafe}).
     *
     * @return 1 if so, else 0
     */
    public static native int PQisthreadsafe();

    // Commands and results
    /**
     * Runs one or more SQL commands and waits for the result of the last (libpq {@code PQexec}).
     *
     * @param conn connection handle
     * @param command the SQL text
     * @return result handle, to free with {@link #PQclear}; 0 only when libpq had no memory or could not send
     *     the command, see {@link #PQerrorMessage}; check {@link #PQresultStatus}
     */
    public static native long PQexec(long conn, String command);

    /**
     * Sends SQL commands without waiting for their results (libpq {@code PQsendQuery}).
     *
     * @param conn connection handle
     * @param query the SQL text
     * @return 1 when the command was sent, 0 on failure (see {@link #PQerrorMessage}); then take the results
     *     with {@link #PQgetResult} until it returns 0
     */
    public static native int PQsendQuery(long conn, String query);

    /**
     * Runs one SQL command with parameters {@code $1 ... $n} passed apart from the text and waits for its
     * result (libpq {@code PQexecParams}); see {@link NativeMemory} for the arrays.
     *
     * @param conn connection handle
     * @param command the SQL text
     * @param nParams the number of parameters
     * @param paramTypes native array of {@code nParams} 32-bit type object ids
     *     ({@link NativeMemory#newIntArray}), or 0 to let the server infer the types
     * @param paramValues native array of {@code nParams} C strings, a null pointer for SQL NULL
     *     ({@link NativeMemory#newStringArray})
     * @param paramLengths native array of {@code nParams} 32-bit byte lengths, read for binary parameters
     *     only; 0 for text
     * @param paramFormats native array of {@code nParams} 32-bit formats (0 text, 1 binary), or 0 for all
     *     text
     * @param resultFormat 0 for results in text, 1 in binary
     * @return result handle, to free with {@link #PQclear}; 0 only when libpq had no memory or could not send
     *     the command, see {@link #PQerrorMessage}; check {@link #PQresultStatus}
     */
    public static native long PQexecParams(long conn, String command, int nParams, long paramTypes, long paramValues, long paramLengths, long paramFormats, int resultFormat);

    /**
     * Sends one SQL command with parameters without waiting (libpq {@code PQsendQueryParams}).
     *
     * @param conn connection handle
     * @param command the SQL text
     * @param nParams the number of parameters
     * @param paramTypes native array of {@code nParams} 32-bit type object ids
     *     ({@link NativeMemory#newIntArray}), or 0 to let the server infer the types
     * @param paramValues native array of {@code nParams} C strings, a null pointer for SQL NULL
     *     ({@link NativeMemory#newStringArray})
     * @param paramLengths native array of {@code nParams} 32-bit byte lengths, read for binary parameters
     *     only; 0 for text
     * @param paramFormats native array of {@code nParams} 32-bit formats (0 text, 1 binary), or 0 for all
     *     text
     * @param resultFormat 0 for results in text, 1 in binary
     * @return 1 when the command was sent, 0 on failure (see {@link #PQerrorMessage}); then take the results
     *     with {@link #PQgetResult} until it returns 0
     */
    public static native int PQsendQueryParams(long conn, String command, int nParams, long paramTypes, long paramValues, long paramLengths, long paramFormats, int resultFormat);

    /**
     * Prepares a statement for later runs with {@link #PQexecPrepared} and waits (libpq {@code PQprepare}).
     *
     * @param conn connection handle
     * @param stmtName the prepared statement's name, "" for the unnamed one
     * @param query the SQL text
     * @param nParams the number of parameters
     * @param paramTypes native array of {@code nParams} 32-bit type object ids
     *     ({@link NativeMemory#newIntArray}), or 0 to let the server infer the types
     * @return result handle, to free with {@link #PQclear}; 0 only when libpq had no memory or could not send
     *     the command, see {@link #PQerrorMessage}; check {@link #PQresultStatus}
     */
    public static native long PQprepare(long conn, String stmtName, String query, int nParams, long paramTypes);

    /**
     * Sends a statement to prepare without waiting (libpq {@code PQsendPrepare}).
     *
     * @param conn connection handle
     * @param stmtName the prepared statement's name, "" for the unnamed one
     * @param query the SQL text
     * @param nParams the number of parameters
     * @param paramTypes native array of {@code nParams} 32-bit type object ids
     *     ({@link NativeMemory#newIntArray}), or 0 to let the server infer the types
     * @return 1 when the command was sent, 0 on failure (see {@link #PQerrorMessage}); then take the results
     *     with {@link #PQgetResult} until it returns 0
     */
    public static native int PQsendPrepare(long conn, String stmtName, String query, int nParams, long paramTypes);

    /**
     * Runs a prepared statement with parameters and waits for its result (libpq {@code PQexecPrepared}).
     *
     * @param conn connection handle
     * @param stmtName the prepared statement's name, "" for the unnamed one
     * @param nParams the number of parameters
     * @param paramValues native array of {@code nParams} C strings, a null pointer for SQL NULL
     *     ({@link NativeMemory#newStringArray})
     * @param paramLengths native array of {@code nParams} 32-bit byte lengths, read for binary parameters
     *     only; 0 for text
     * @param paramFormats native array of {@code nParams} 32-bit formats (0 text, 1 binary), or 0 for all
     *     text
     * @param resultFormat 0 for results in text, 1 in binary
     * @return result handle, to free with {@link #PQclear}; 0 only when libpq had no memory or could not send
     *     the command, see {@link #PQerrorMessage}; check {@link #PQresultStatus}
     */
    public static native long PQexecPrepared(long conn, String stmtName, int nParams, long paramValues, long paramLengths, long paramFormats, int resultFormat);

    /**
     * Sends a run of a prepared statement without waiting (libpq {@code PQsendQueryPrepared}).
     *
     * @param conn connection handle
     * @param stmtName the prepared statement's name, "" for the unnamed one
     * @param nParams the number of parameters
     * @param paramValues native array of {@code nParams} C strings, a null pointer for SQL NULL
     *     ({@link NativeMemory#newStringArray})
     * @param paramLengths native array of {@code nParams} 32-bit byte lengths, read for binary parameters
     *     only; 0 for text
     * @param paramFormats native array of {@code nParams} 32-bit formats (0 text, 1 binary), or 0 for all
     *     text
     * @param resultFormat 0 for results in text, 1 in binary
     * @return 1 when the command was sent, 0 on failure (see {@link #PQerrorMessage}); then take the results
     *     with {@link #PQgetResult} until it returns 0
     */
    public static native int PQsendQueryPrepared(long conn, String stmtName, int nParams, long paramValues, long paramLengths, long paramFormats, int resultFormat);

    /**
     * Describes a prepared statement's parameters and result columns and waits (libpq
     * {@code PQdescribePrepared}).
     *
     * @param conn connection handle
     * @param stmt the statement's name, "" for the unnamed one
     * @return result handle, to free with {@link #PQclear}; 0 only when libpq had no memory or could not send
     *     the command, see {@link #PQerrorMessage}; check {@link #PQresultStatus}
     */
    public static native long PQdescribePrepared(long conn, String stmt);

    /**
     * Describes a portal's result columns and waits (libpq {@code PQdescribePortal}).
     *
     * @param conn connection handle
     * @param portal the portal's (cursor's) name, "" for the unnamed one
     * @return result handle, to free with {@link #PQclear}; 0 only when libpq had no memory or could not send
     *     the command, see {@link #PQerrorMessage}; check {@link #PQresultStatus}
     */
    public static native long PQdescribePortal(long conn, String portal);

    /**
     * Sends a request to describe a prepared statement without waiting (libpq
     * {@code PQsendDescribePrepared}).
     *
     * @param conn connection handle
     * @param stmt the statement's name
     * @return 1 when the command was sent, 0 on failure (see {@link #PQerrorMessage}); then take the results
     *     with {@link #PQgetResult} until it returns 0
     */
    public static native int PQsendDescribePrepared(long conn, String stmt);

    /**
     * Sends a request to describe a portal without waiting (libpq {@code PQsendDescribePortal}).
     *
     * @param conn connection handle
     * @param portal the portal's name
     * @return 1 when the command was sent, 0 on failure (see {@link #PQerrorMessage}); then take the results
     *     with {@link #PQgetResult} until it returns 0
     */
    public static native int PQsendDescribePortal(long conn, String portal);

    /**
     * Asks for the rows of the command just sent one result at a time (libpq {@code PQsetSingleRowMode}).
     *
     * @param conn connection handle
     * @return 1 on success, 0 when not possible now
     */
    public static native int PQsetSingleRowMode(long conn);

    /**
     * Tells whether {@link #PQgetResult} would wait (libpq {@code PQisBusy}).
     *
     * @param conn connection handle
     * @return 1 if it would, 0 if a result can be taken
     */
    public static native int PQisBusy(long conn);

    /**
     * Reads what the server has sent, without waiting (libpq {@code PQconsumeInput}).
     *
     * @param conn connection handle
     * @return 1 on success, 0 on failure (see {@link #PQerrorMessage})
     */
    public static native int PQconsumeInput(long conn);

    /**
     * The next result of a command sent without waiting; waits unless {@link #PQisBusy} says 0 (libpq
     * {@code PQgetResult}).
     *
     * @param conn connection handle
     * @return result handle, to free with {@link #PQclear}, or 0 when the command is complete
     */
    public static native long PQgetResult(long conn);

    /**
     * Calls a server function by the fast-path interface (libpq {@code PQfn}); prefer a prepared statement.
     *
     * @param conn connection handle
     * @param fnid object id of the function
     * @param result_buf native buffer for the answer
     * @param result_len native 32-bit cell that receives the answer's length
     * @param result_is_int 1 if the answer is a 32-bit integer
     * @param args handle of {@code nargs} consecutive {@code PQArgBlock} records (for one argument, a record
     *     from {@link #new_PQArgBlock})
     * @param argsCompanion companion object; not read, may be null
     * @param nargs the number of arguments
     * @return result handle, to free with {@link #PQclear}; 0 only when libpq had no memory or could not send
     *     the command, see {@link #PQerrorMessage}; check {@link #PQresultStatus}
     */
    public static native long PQfn(long conn, int fnid, long result_buf, long result_len, int result_is_int, long args, Object argsCompanion, int nargs);

    /**
     * The result's status (libpq {@code PQresultStatus}).
     *
     * @param res result handle
     * @return an {@code ExecStatusType}: 0 empty query, 1 command ok, 2 tuples ok, 3 copy out, 4 copy in, 5
     *     bad response, 6 nonfatal error, 7 fatal error, 8 copy both, 9 single tuple, 10 and 11 pipeline
     *     states
     */
    public static native int PQresultStatus(long res);

    /**
     * The name of a result status, such as {@code "PGRES_TUPLES_OK"} (libpq {@code PQresStatus}).
     *
     * @param status an {@code ExecStatusType}
     * @return the name
     */
    public static native String PQresStatus(int status);

    /**
     * The error message of a result (libpq {@code PQresultErrorMessage}).
     *
     * @param res result handle
     * @return the message, empty when the result is no error
     */
    public static native String PQresultErrorMessage(long res);

    /**
     * The command tag of the command that made the result, such as {@code "INSERT 0 1"} (libpq
     * {@code PQcmdStatus}).
     *
     * @param res result handle
     * @return the tag
     */
    public static native String PQcmdStatus(long res);

    /**
     * The object id of the row an {@code INSERT} of one row made, as text (libpq {@code PQoidStatus}).
     *
     * @param res result handle
     * @return the object id as text, empty otherwise
     */
    public static native String PQoidStatus(long res);

    /**
     * The number of rows the command affected, as text (libpq {@code PQcmdTuples}).
     *
     * @param res result handle
     * @return the count as text, empty when the command has none
     */
    public static native String PQcmdTuples(long res);

    /**
     * One field of an error report (libpq {@code PQresultErrorField}).
     *
     * @param res result handle
     * @param fieldcode a {@code PG_DIAG_} field code, such as {@code 'C'} (67) for the SQLSTATE
     * @return the field's text, or null if it is absent
     */
    public static native String PQresultErrorField(long res, int fieldcode);

    /**
     * The number of rows of the result (libpq {@code PQntuples}).
     *
     * @param res result handle
     * @return the row count
     */
    public static native int PQntuples(long res);

    /**
     * The number of columns of the result (libpq {@code PQnfields}).
     *
     * @param res result handle
     * @return the column count
     */
    public static native int PQnfields(long res);

    /**
     * Tells whether the result holds binary data (libpq {@code PQbinaryTuples}).
     *
     * @param res result handle
     * @return 1 if so, else 0
     */
    public static native int PQbinaryTuples(long res);

    /**
     * The number of parameters of a described prepared statement (libpq {@code PQnparams}).
     *
     * @param res result handle
     * @return the parameter count
     */
    public static native int PQnparams(long res);

    /**
     * The name of a column (libpq {@code PQfname}).
     *
     * @param res result handle
     * @param field_num column number, from 0
     * @return the name, or null when the column does not exist
     */
    public static native String PQfname(long res, int field_num);

    /**
     * The number of the column with a name (libpq {@code PQfnumber}).
     *
     * @param res result handle
     * @param field_name the column name, case-folded as in SQL unless double-quoted
     * @return the column number, -1 when none has the name
     */
    public static native int PQfnumber(long res, String field_name);

    /**
     * The column's number within its table (libpq {@code PQftablecol}).
     *
     * @param res result handle
     * @param field_num column number, from 0
     * @return the column number from 1, 0 when the column is no plain table column
     */
    public static native int PQftablecol(long res, int field_num);

    /**
     * The column's format (libpq {@code PQfformat}).
     *
     * @param res result handle
     * @param field_num column number, from 0
     * @return 0 for text, 1 for binary
     */
    public static native int PQfformat(long res, int field_num);

    /**
     * The size in bytes of the column's type (libpq {@code PQfsize}).
     *
     * @param res result handle
     * @param field_num column number, from 0
     * @return the size, -1 for a type of varying size
     */
    public static native int PQfsize(long res, int field_num);

    /**
     * The column's type modifier (libpq {@code PQfmod}).
     *
     * @param res result handle
     * @param field_num column number, from 0
     * @return the modifier, -1 when none
     */
    public static native int PQfmod(long res, int field_num);

    /**
     * The object id of the table a column comes from (libpq {@code PQftable}).
     *
     * @param res result handle
     * @param field_num column number, from 0
     * @return a new Oid value box holding the table's object id (0 when the column is no plain table column);
     *     read it with {@link NativeMemory#getOid}, free it with {@link NativeMemory#free}
     */
    public static native long PQftable(long res, int field_num);

    /**
     * The object id of a column's data type (libpq {@code PQftype}).
     *
     * @param res result handle
     * @param field_num column number, from 0
     * @return a new Oid value box holding the type's object id (23 int4, 25 text ...); read it with
     *     {@link NativeMemory#getOid}, free it with {@link NativeMemory#free}
     */
    public static native long PQftype(long res, int field_num);

    /**
     * The object id of the data type of a described prepared statement's parameter (libpq
     * {@code PQparamtype}).
     *
     * @param res result handle
     * @param param_num parameter number, from 0
     * @return a new Oid value box holding the type's object id; read it with {@link NativeMemory#getOid},
     *     free it with {@link NativeMemory#free}
     */
    public static native long PQparamtype(long res, int param_num);

    /**
     * The object id of the row an {@code INSERT} of one row made (libpq {@code PQoidValue}).
     *
     * @param res result handle
     * @return a new Oid value box holding the object id, 0 ({@code InvalidOid}) when none; read it with
     *     {@link NativeMemory#getOid}, free it with {@link NativeMemory#free}
     */
    public static native long PQoidValue(long res);

    /**
     * One field's value, as text (libpq {@code PQgetvalue}).
     *
     * @param res result handle
     * @param tup_num row number, from 0
     * @param field_num column number, from 0
     * @return the value; empty for SQL NULL (see {@link #PQgetisnull}); binary values do not survive the
     *     conversion to a String
     */
    public static native String PQgetvalue(long res, int tup_num, int field_num);

    /**
     * The length in bytes of one field's value (libpq {@code PQgetlength}).
     *
     * @param res result handle
     * @param tup_num row number, from 0
     * @param field_num column number, from 0
     * @return the length
     */
    public static native int PQgetlength(long res, int tup_num, int field_num);

    /**
     * Tells whether one field is SQL NULL (libpq {@code PQgetisnull}).
     *
     * @param res result handle
     * @param tup_num row number, from 0
     * @param field_num column number, from 0
     * @return 1 if so, else 0
     */
    public static native int PQgetisnull(long res, int tup_num, int field_num);

    /**
     * Makes an empty result, for example to fill with {@link #PQsetResultAttrs} and {@link #PQsetvalue}
     * (libpq {@code PQmakeEmptyPGresult}).
     *
     * @param conn connection handle whose settings the result copies, or 0
     * @param status the result's {@code ExecStatusType}
     * @return result handle, to free with {@link #PQclear}; 0 when libpq had no memory
     */
    public static native long PQmakeEmptyPGresult(long conn, int status);

    /**
     * Copies a result, or the parts of it that {@code flags} name (libpq {@code PQcopyResult}).
     *
     * @param src result handle to copy
     * @param flags sum of {@link #PG_COPYRES_ATTRS_get}, {@link #PG_COPYRES_TUPLES_get},
     *     {@link #PG_COPYRES_EVENTS_get}, {@link #PG_COPYRES_NOTICEHOOKS_get}
     * @return result handle, to free with {@link #PQclear}; 0 when libpq had no memory
     */
    public static native long PQcopyResult(long src, int flags);

    /**
     * Sets the columns of a result made by {@link #PQmakeEmptyPGresult} (libpq {@code PQsetResultAttrs}).
     *
     * @param res result handle
     * @param numAttributes the number of columns
     * @param attDescs handle of {@code numAttributes} consecutive {@code PGresAttDesc} records (for one
     *     column, a record from {@link #new_PGresAttDesc})
     * @param attDescsCompanion companion object; not read, may be null
     * @return 1 on success, 0 on failure
     */
    public static native int PQsetResultAttrs(long res, int numAttributes, long attDescs, Object attDescsCompanion);

    /**
     * Sets one field of a result made by hand; a row one past the last adds a row (libpq {@code PQsetvalue}).
     *
     * @param res result handle
     * @param tup_num row number, from 0
     * @param field_num column number, from 0
     * @param value the value's text, or null for SQL NULL
     * @param len its length in bytes ({@link NativeMemory#utf8Length}), -1 for SQL NULL; any other count
     *     below 1 stores an empty value, and a count beyond the bytes and their terminating zero throws
     *     {@link IndexOutOfBoundsException}
     * @return 1 on success, 0 on failure
     */
    public static native int PQsetvalue(long res, int tup_num, int field_num, String value, int len);

    /**
     * Allocates memory that lives and dies with a result (libpq {@code PQresultAlloc}).
     *
     * @param res result handle
     * @param nBytes the size in bytes
     * @return address of the block, freed by {@link #PQclear} of the result; 0 when libpq had no memory
     */
    public static native long PQresultAlloc(long res, long nBytes);

    /**
     * Frees a result (libpq {@code PQclear}); every result handle must be freed so, once. 0 does nothing.
     *
     * @param res result handle
     */
    public static native void PQclear(long res);

    /**
     * Frees memory that libpq allocated for the caller: a {@link #PQnotifies} notification, a
     * {@link #PQgetCopyData} row, an escaped or unescaped byte buffer, an error message of
     * {@link #PQconninfoParse} (libpq {@code PQfreemem}); where libpq and this library share a C runtime, as
     * on Linux, also a value box, which {@link NativeMemory#free} releases everywhere.
     *
     * @param ptr address of what to free; 0 does nothing
     */
    public static native void PQfreemem(long ptr);

    // COPY and notifications
    /**
     * The next notification received from {@code LISTEN}, if one has arrived; call {@link #PQconsumeInput}
     * first (libpq {@code PQnotifies}).
     *
     * @param conn connection handle
     * @return handle of a {@code PGnotify} record, read with the {@code PGnotify_} getters and freed with
     *     {@link #PQfreemem}; 0 when none is waiting
     */
    public static native long PQnotifies(long conn);

    /**
     * Sends data during {@code COPY FROM STDIN} (libpq {@code PQputCopyData}).
     *
     * @param conn connection handle
     * @param buffer the data, sent as its UTF-8 bytes
     * @param nbytes the number of those bytes to send ({@link NativeMemory#utf8Length}); a count beyond them
     *     and their terminating zero throws {@link IndexOutOfBoundsException}; 0 or less sends nothing
     * @return 1 when queued, 0 when it would wait (non-blocking mode), -1 on failure
     */
    public static native int PQputCopyData(long conn, String buffer, int nbytes);

    /**
     * Ends the data of {@code COPY FROM STDIN}, or makes the command fail (libpq {@code PQputCopyEnd}).
     *
     * @param conn connection handle
     * @param errormsg null to end the data normally, else the error message to fail the COPY with
     * @return 1 when queued, 0 when it would wait (non-blocking mode), -1 on failure; then take the command's
     *     result with {@link #PQgetResult}
     */
    public static native int PQputCopyEnd(long conn, String errormsg);

    /**
     * Takes the next row of {@code COPY TO STDOUT} (or the next message of COPY-both mode) (libpq
     * {@code PQgetCopyData}).
     *
     * @param conn connection handle
     * @param buffer a native pointer cell ({@code NativeMemory.allocate(NativeMemory.POINTER_SIZE)}) that
     *     receives the address of the row; read the row with {@link NativeMemory#getString(long, int)} and
     *     free it with {@link #PQfreemem}
     * @param async 1 not to wait for a row, 0 to wait
     * @return the row's length in bytes, with its address stored into {@code buffer}; 0 when {@code async}
     *     and no row is complete yet; -1 when the COPY is done (take its result with {@link #PQgetResult});
     *     -2 on failure
     */
    public static native int PQgetCopyData(long conn, long buffer, int async);

    /**
     * Reads a line of {@code COPY TO STDOUT} data, the obsolete way (libpq {@code PQgetline}); the line does
     * not reach Java, use {@link #PQgetCopyData}.
     *
     * @param conn connection handle
     * @param buffer not read, may be null: libpq writes into a native buffer of {@code length} bytes, which
     *     is discarded
     * @param length the size of that buffer; for a size below 1 no buffer is made and libpq answers -1
     * @return 0 for a whole line, 1 when the buffer was full, -1 at the end or for a size below 3
     */
    public static native int PQgetline(long conn, String buffer, int length);

    /**
     * Sends a line of {@code COPY FROM STDIN} data, the obsolete way (libpq {@code PQputline}).
     *
     * @param conn connection handle
     * @param string the line, sent as its UTF-8 bytes; null throws {@link NullPointerException}
     * @return 0 on success, EOF (-1) on failure
     */
    public static native int PQputline(long conn, String string);

    /**
     * Reads COPY data without waiting, the obsolete way (libpq {@code PQgetlineAsync}); the data does not
     * reach Java, use {@link #PQgetCopyData}.
     *
     * @param conn connection handle
     * @param buffer not read, may be null: libpq writes into a native buffer of {@code bufsize} bytes, which
     *     is discarded
     * @param bufsize the size of that buffer; a negative size throws {@link IndexOutOfBoundsException}
     * @return the number of bytes libpq wrote, 0 when none, -1 at the end
     */
    public static native int PQgetlineAsync(long conn, String buffer, int bufsize);

    /**
     * Sends COPY data, the obsolete way (libpq {@code PQputnbytes}).
     *
     * @param conn connection handle
     * @param buffer the data, sent as its UTF-8 bytes
     * @param nbytes the number of those bytes ({@link NativeMemory#utf8Length}); a count beyond them and
     *     their terminating zero throws {@link IndexOutOfBoundsException}
     * @return 0 on success, EOF (-1) on failure
     */
    public static native int PQputnbytes(long conn, String buffer, int nbytes);

    /**
     * Waits for the end of a COPY driven with the obsolete calls (libpq {@code PQendcopy}).
     *
     * @param conn connection handle
     * @return 0 on success, non-zero on failure
     */
    public static native int PQendcopy(long conn);

    // Extended entry points: fixed answers, no database work
    /**
     * Has no effect and answers 0: there is no libpq function of this name; bulk, cursor and OUT-parameter
     * work is done with the calls above.
     *
     * @param conn connection handle
     * @param stmtName the prepared statement's name, "" for the unnamed one
     * @param query the SQL text
     * @param nParams the number of parameters
     * @param paramTypes native array of {@code nParams} 32-bit type object ids
     *     ({@link NativeMemory#newIntArray}), or 0 to let the server infer the types
     * @param paramModes native array of parameter modes; not read
     * @return 0, always
     */
    public static native long PQprepareOut(long conn, String stmtName, String query, int nParams, long paramTypes, long paramModes);

    /**
     * Has no effect and answers 0: there is no libpq function of this name; bulk, cursor and OUT-parameter
     * work is done with the calls above.
     *
     * @param conn connection handle
     * @param stmtName the prepared statement's name, "" for the unnamed one
     * @param query the SQL text
     * @param nParams the number of parameters
     * @param paramTypes native array of {@code nParams} 32-bit type object ids
     *     ({@link NativeMemory#newIntArray}), or 0 to let the server infer the types
     * @param paramModes native array of parameter modes; not read
     * @return 0, always
     */
    public static native int PQsendPrepareOut(long conn, String stmtName, String query, int nParams, long paramTypes, long paramModes);

    /**
     * Has no effect and answers 0: there is no libpq function of this name; bulk, cursor and OUT-parameter
     * work is done with the calls above.
     *
     * @param conn connection handle
     * @param stmtName the prepared statement's name, "" for the unnamed one
     * @param nParams the number of parameters
     * @param paramValues native array of {@code nParams} C strings, a null pointer for SQL NULL
     *     ({@link NativeMemory#newStringArray})
     * @param paramLengths native array of {@code nParams} 32-bit byte lengths, read for binary parameters
     *     only; 0 for text
     * @param paramFormats native array of {@code nParams} 32-bit formats (0 text, 1 binary), or 0 for all
     *     text
     * @param resultFormat 0 for results in text, 1 in binary
     * @return 0, always
     */
    public static native int PQsendQueryPreparedOut(long conn, String stmtName, int nParams, long paramValues, long paramLengths, long paramFormats, int resultFormat);

    /**
     * Has no effect and answers 0: there is no libpq function of this name; bulk, cursor and OUT-parameter
     * work is done with the calls above.
     *
     * @param conn connection handle
     * @return 0, always
     */
    public static native long PQgetOutResult(long conn);

    /**
     * Has no effect and answers 0: there is no libpq function of this name; bulk, cursor and OUT-parameter
     * work is done with the calls above.
     *
     * @param res result handle
     * @param tup_num row number, from 0
     * @param field_num column number, from 0
     * @return 0, always
     */
    public static native long PQgetCursorResult(long res, int tup_num, int field_num);

    /**
     * Has no effect and answers 0: there is no libpq function of this name; bulk, cursor and OUT-parameter
     * work is done with the calls above.
     *
     * @param conn connection handle
     * @param query the SQL text
     * @param nParams the number of parameters
     * @param paramTypes native array of {@code nParams} 32-bit type object ids
     *     ({@link NativeMemory#newIntArray}), or 0 to let the server infer the types
     * @return 0, always
     */
    public static native int PQsendBulkStart(long conn, String query, long nParams, long paramTypes);

    /**
     * Has no effect and answers 0: there is no libpq function of this name; bulk, cursor and OUT-parameter
     * work is done with the calls above.
     *
     * @param conn connection handle
     * @param paramValues native array of {@code nParams} C strings, a null pointer for SQL NULL
     *     ({@link NativeMemory#newStringArray})
     * @param paramLengths native array of {@code nParams} 32-bit byte lengths, read for binary parameters
     *     only; 0 for text
     * @param nRows the number of rows; not read
     * @return 0, always
     */
    public static native int PQsendBulk(long conn, long paramValues, long paramLengths, long nRows);

    /**
     * Has no effect and answers 0: there is no libpq function of this name; bulk, cursor and OUT-parameter
     * work is done with the calls above.
     *
     * @param conn connection handle
     * @return 0, always
     */
    public static native int PQsendBulkFinish(long conn);

    /**
     * Has no effect and answers 0: there is no libpq function of this name; bulk, cursor and OUT-parameter
     * work is done with the calls above.
     *
     * @param conn connection handle
     * @param query the SQL text
     * @param nParams the number of parameters
     * @param paramTypes native array of {@code nParams} 32-bit type object ids
     *     ({@link NativeMemory#newIntArray}), or 0 to let the server infer the types
     * @return 0, always
     */
    public static native long PQBulkStart(long conn, String query, long nParams, long paramTypes);

    /**
     * Has no effect and answers 0: there is no libpq function of this name; bulk, cursor and OUT-parameter
     * work is done with the calls above.
     *
     * @param conn connection handle
     * @param paramValues native array of {@code nParams} C strings, a null pointer for SQL NULL
     *     ({@link NativeMemory#newStringArray})
     * @param paramLengths native array of {@code nParams} 32-bit byte lengths, read for binary parameters
     *     only; 0 for text
     * @param nRows the number of rows; not read
     * @return 0, always
     */
    public static native long PQexecBulk(long conn, long paramValues, long paramLengths, long nRows);

    /**
     * Has no effect and answers 0: there is no libpq function of this name; bulk, cursor and OUT-parameter
     * work is done with the calls above.
     *
     * @param conn connection handle
     * @return 0, always
     */
    public static native long PQBulkFinish(long conn);

    /**
     * Has no effect and answers 0: there is no libpq function of this name; bulk, cursor and OUT-parameter
     * work is done with the calls above.
     *
     * @param conn connection handle
     * @param stmtName the prepared statement's name, "" for the unnamed one
     * @param nParams the number of parameters
     * @param paramValues native array of {@code nParams} C strings, a null pointer for SQL NULL
     *     ({@link NativeMemory#newStringArray})
     * @param paramLengths native array of {@code nParams} 32-bit byte lengths, read for binary parameters
     *     only; 0 for text
     * @param paramFormats native array of {@code nParams} 32-bit formats (0 text, 1 binary), or 0 for all
     *     text
     * @param nRows the number of rows; not read
     * @return 0, always
     */
    public static native long PQexecBulkPrepared(long conn, String stmtName, long nParams, long paramValues, long paramLengths, long paramFormats, long nRows);

    /**
     * Has no effect and answers 0: there is no libpq function of this name; bulk, cursor and OUT-parameter
     * work is done with the calls above.
     *
     * @param res result handle
     * @param cursor a cursor handle; not read
     * @return 0, always
     */
    public static native int PQCursorResult(long res, long cursor);

    /**
     * Has no effect and answers 0: there is no libpq function of this name; bulk, cursor and OUT-parameter
     * work is done with the calls above.
     *
     * @param res result handle
     * @return 0, always
     */
    public static native int PQnCursor(long res);

    // Large objects
    /**
     * Opens a large object inside a transaction (libpq {@code lo_open}).
     *
     * @param conn connection handle
     * @param lobjId Oid value box naming the object (from {@link #lo_creat}, {@link #lo_create},
     *     {@link #lo_import}); 0 throws {@link NullPointerException}
     * @param mode {@code INV_READ} (0x40000), {@code INV_WRITE} (0x20000) or both
     * @return a descriptor for the other {@code lo_} calls, -1 on failure
     */
    public static native int lo_open(long conn, long lobjId, int mode);

    /**
     * Closes a large object descriptor (libpq {@code lo_close}).
     *
     * @param conn connection handle
     * @param fd large object descriptor from {@link #lo_open}
     * @return 0 on success, -1 on failure
     */
    public static native int lo_close(long conn, int fd);

    /**
     * Reads from a large object (libpq {@code lo_read}); the bytes read do not reach Java.
     *
     * @param conn connection handle
     * @param fd large object descriptor from {@link #lo_open}
     * @param buf not read, may be null: libpq reads into a native buffer of {@code len} bytes, which is
     *     discarded
     * @param len the number of bytes to read; for a count above {@link Integer#MAX_VALUE} as an unsigned
     *     {@code size_t} (a negative one among them) no buffer is made and libpq answers -1, with
     *     "argument of lo_read exceeds integer range" in {@link #PQerrorMessage}
     * @return the number of bytes read, -1 on failure
     */
    public static native int lo_read(long conn, int fd, String buf, long len);

    /**
     * Writes to a large object (libpq {@code lo_write}).
     *
     * @param conn connection handle
     * @param fd large object descriptor from {@link #lo_open}
     * @param buf the data, written as its UTF-8 bytes
     * @param len the number of those bytes ({@link NativeMemory#utf8Length}); a count beyond them and their
     *     terminating zero throws {@link IndexOutOfBoundsException}, but for one above 2^31-1, which
     *     libpq answers with -1
     * @return the number of bytes written, -1 on failure
     */
    public static native int lo_write(long conn, int fd, String buf, long len);

    /**
     * Moves the position of a large object descriptor, 32-bit (libpq {@code lo_lseek}).
     *
     * @param conn connection handle
     * @param fd large object descriptor from {@link #lo_open}
     * @param offset the offset
     * @param whence {@code SEEK_SET} 0, {@code SEEK_CUR} 1 or {@code SEEK_END} 2
     * @return the new position, -1 on failure
     */
    public static native int lo_lseek(long conn, int fd, int offset, int whence);

    /**
     * Moves the position of a large object descriptor, 64-bit (libpq {@code lo_lseek64}).
     *
     * @param conn connection handle
     * @param fd large object descriptor from {@link #lo_open}
     * @param offset pg_int64 value box holding the offset; 0 throws {@link NullPointerException}
     * @param whence {@code SEEK_SET} 0, {@code SEEK_CUR} 1 or {@code SEEK_END} 2
     * @return a new pg_int64 value box holding the new position (-1 on failure); read it with
     *     {@link NativeMemory#getLong}, free it with {@link NativeMemory#free}
     */
    public static native long lo_lseek64(long conn, int fd, long offset, int whence);

    /**
     * Creates a large object (libpq {@code lo_creat}).
     *
     * @param conn connection handle
     * @param mode ignored by servers since 8.1; {@code INV_READ | INV_WRITE}
     * @return a new Oid value box holding the new object's id (0 on failure); read it with
     *     {@link NativeMemory#getOid}, free it with {@link NativeMemory#free}
     */
    public static native long lo_creat(long conn, int mode);

    /**
     * Creates a large object with a chosen id (libpq {@code lo_create}).
     *
     * @param conn connection handle
     * @param lobjId Oid value box with the id to use (0 in it lets the server choose); a handle of 0 throws
     *     {@link NullPointerException}
     * @return a new Oid value box holding the new object's id (0 on failure); read it with
     *     {@link NativeMemory#getOid}, free it with {@link NativeMemory#free}
     */
    public static native long lo_create(long conn, long lobjId);

    /**
     * The position of a large object descriptor, 32-bit (libpq {@code lo_tell}).
     *
     * @param conn connection handle
     * @param fd large object descriptor from {@link #lo_open}
     * @return the position, -1 on failure
     */
    public static native int lo_tell(long conn, int fd);

    /**
     * The position of a large object descriptor, 64-bit (libpq {@code lo_tell64}).
     *
     * @param conn connection handle
     * @param fd large object descriptor from {@link #lo_open}
     * @return a new pg_int64 value box holding the position (-1 on failure); read it with
     *     {@link NativeMemory#getLong}, free it with {@link NativeMemory#free}
     */
    public static native long lo_tell64(long conn, int fd);

    /**
     * Truncates a large object (libpq {@code lo_truncate}).
     *
     * @param conn connection handle
     * @param fd large object descriptor from {@link #lo_open}
     * @param len the new length
     * @return 0 on success, -1 on failure
     */
    public static native int lo_truncate(long conn, int fd, long len);

    /**
     * Truncates a large object, 64-bit length (libpq {@code lo_truncate64}).
     *
     * @param conn connection handle
     * @param fd large object descriptor from {@link #lo_open}
     * @param len pg_int64 value box holding the new length; 0 throws {@link NullPointerException}
     * @return 0 on success, -1 on failure
     */
    public static native int lo_truncate64(long conn, int fd, long len);

    /**
     * Deletes a large object (libpq {@code lo_unlink}).
     *
     * @param conn connection handle
     * @param lobjId Oid value box naming the object; 0 throws {@link NullPointerException}
     * @return 1 on success, -1 on failure
     */
    public static native int lo_unlink(long conn, long lobjId);

    /**
     * Makes a large object from a client-side file (libpq {@code lo_import}).
     *
     * @param conn connection handle
     * @param filename the file's name on the client machine
     * @return a new Oid value box holding the new object's id (0 on failure); read it with
     *     {@link NativeMemory#getOid}, free it with {@link NativeMemory#free}
     */
    public static native long lo_import(long conn, String filename);

    /**
     * Makes a large object with a chosen id from a client-side file (libpq {@code lo_import_with_oid}).
     *
     * @param conn connection handle
     * @param filename the file's name on the client machine
     * @param lobjId Oid value box with the id to use; 0 throws {@link NullPointerException}
     * @return a new Oid value box holding the new object's id (0 on failure); read it with
     *     {@link NativeMemory#getOid}, free it with {@link NativeMemory#free}
     */
    public static native long lo_import_with_oid(long conn, String filename, long lobjId);

    /**
     * Writes a large object to a client-side file (libpq {@code lo_export}).
     *
     * @param conn connection handle
     * @param lobjId Oid value box naming the object; 0 throws {@link NullPointerException}
     * @param filename the file's name on the client machine
     * @return 1 on success, -1 on failure
     */
    public static native int lo_export(long conn, long lobjId, String filename);

    // Escaping, printing and encodings
    /**
     * Escapes text for a string literal (libpq {@code PQescapeStringConn}); the escaped text does not reach
     * Java, use {@link #PQescapeLiteral}.
     *
     * @param conn connection handle
     * @param to not read, may be null: libpq escapes into a native buffer of twice the count it takes plus
     *     one bytes, which is discarded
     * @param from the text to escape, as its UTF-8 bytes; null throws {@link NullPointerException}
     * @param length the most bytes of {@code from} to escape ({@link NativeMemory#utf8Length}); libpq stops
     *     at the text's end, so a larger count takes the whole text; a negative one throws
     *     {@link IndexOutOfBoundsException}
     * @param error 0, or a native 32-bit cell that receives 1 on an encoding error, else 0
     * @return the number of bytes libpq wrote
     */
    public static native long PQescapeStringConn(long conn, String to, String from, long length, long error);

    /**
     * Quotes and escapes text as an SQL string literal, quotes included (libpq {@code PQescapeLiteral}).
     *
     * @param conn connection handle
     * @param str the text; null throws {@link NullPointerException}
     * @param length the most of its UTF-8 bytes to take ({@link NativeMemory#utf8Length}); libpq stops at the
     *     text's end, so a larger count takes the whole text; a negative one throws
     *     {@link IndexOutOfBoundsException}
     * @return the literal, or null on failure (see {@link #PQerrorMessage}); libpq's copy is already freed
     */
    public static native String PQescapeLiteral(long conn, String str, long length);

    /**
     * Quotes and escapes text as an SQL identifier, double quotes included (libpq
     * {@code PQescapeIdentifier}).
     *
     * @param conn connection handle
     * @param str the text; null throws {@link NullPointerException}
     * @param length the most of its UTF-8 bytes to take ({@link NativeMemory#utf8Length}); libpq stops at the
     *     text's end, so a larger count takes the whole text; a negative one throws
     *     {@link IndexOutOfBoundsException}
     * @return the identifier, or null on failure (see {@link #PQerrorMessage}); libpq's copy is already freed
     */
    public static native String PQescapeIdentifier(long conn, String str, long length);

    /**
     * Escapes binary data for a {@code bytea} literal (libpq {@code PQescapeByteaConn}).
     *
     * @param conn connection handle
     * @param from address of the bytes to escape
     * @param from_length the number of bytes
     * @param to_length a native {@code size_t} cell ({@link NativeMemory#POINTER_SIZE} bytes) that receives
     *     the escaped length, terminator included
     * @return address of the zero-terminated escaped text ({@link NativeMemory#getString(long)}), to free
     *     with {@link #PQfreemem}; 0 on failure
     */
    public static native long PQescapeByteaConn(long conn, long from, long from_length, long to_length);

    /**
     * Turns the text form of a {@code bytea} value into its bytes (libpq {@code PQunescapeBytea}).
     *
     * @param strtext address of the zero-terminated text, as {@link NativeMemory#newString} makes it
     * @param retbuflength a native {@code size_t} cell that receives the number of bytes
     * @return address of the bytes ({@link NativeMemory#getBytes}), to free with {@link #PQfreemem}; 0 on
     *     failure
     */
    public static native long PQunescapeBytea(long strtext, long retbuflength);

    /**
     * Escapes text for a string literal without a connection (libpq {@code PQescapeString}); the escaped text
     * does not reach Java, use {@link #PQescapeLiteral}.
     *
     * @param to not read, may be null: libpq escapes into a native buffer of twice the count it takes plus
     *     one bytes, which is discarded
     * @param from the text to escape, as its UTF-8 bytes; null throws {@link NullPointerException}
     * @param length the most bytes of {@code from} to escape ({@link NativeMemory#utf8Length}); libpq stops
     *     at the text's end, so a larger count takes the whole text; a negative one throws
     *     {@link IndexOutOfBoundsException}
     * @return the number of bytes libpq wrote
     */
    public static native long PQescapeString(String to, String from, long length);

    /**
     * Escapes binary data for a {@code bytea} literal without a connection (libpq {@code PQescapeBytea}).
     *
     * @param from address of the bytes to escape
     * @param from_length the number of bytes
     * @param to_length a native {@code size_t} cell that receives the escaped length, terminator included
     * @return address of the escaped text, to free with {@link #PQfreemem}; 0 on failure
     */
    public static native long PQescapeBytea(long from, long from_length, long to_length);

    /**
     * Prints a result as a table to a C stream (libpq {@code PQprint}).
     *
     * @param fout C stream ({@code FILE*}) handle, 0 for standard output
     * @param res result handle
     * @param ps handle of a {@code PQprintOpt} record with the options; 0, or options without
     *     {@code fieldSep}, throw {@link NullPointerException}
     * @param psCompanion companion object; not read, may be null
     */
    public static native void PQprint(long fout, long res, long ps, Object psCompanion);

    /**
     * Prints a result's rows to a C stream, the obsolete way (libpq {@code PQdisplayTuples}).
     *
     * @param res result handle
     * @param fp C stream ({@code FILE*}) handle, 0 for standard output
     * @param fillAlign 1 to pad columns
     * @param fieldSep the column separator, or null for "|"
     * @param printHeader 1 to print column names
     * @param quiet 1 not to print the row count
     */
    public static native void PQdisplayTuples(long res, long fp, int fillAlign, String fieldSep, int printHeader, int quiet);

    /**
     * Prints a result's rows to a C stream, the obsolete way (libpq {@code PQprintTuples}).
     *
     * @param res result handle
     * @param fout C stream ({@code FILE*}) handle, 0 for standard output
     * @param PrintAttNames 1 to print column names
     * @param TerseOutput 1 for no separator lines
     * @param colWidth the column width, 0 for varying
     */
    public static native void PQprintTuples(long res, long fout, int PrintAttNames, int TerseOutput, int colWidth);

    /**
     * The version of the libpq in use, 150004 for 15.4 (libpq {@code PQlibVersion}).
     *
     * @return the version number
     */
    public static native int PQlibVersion();

    /**
     * The length in bytes of the character that the text starts with, in an encoding (libpq {@code PQmblen}).
     *
     * @param s the text, as its UTF-8 bytes; null throws {@link NullPointerException}
     * @param encoding an encoding id
     * @return the length in bytes
     */
    public static native int PQmblen(String s, int encoding);

    /**
     * The display width of the character that the text starts with, in an encoding (libpq {@code PQdsplen}).
     *
     * @param s the text, as its UTF-8 bytes; null throws {@link NullPointerException}
     * @param encoding an encoding id
     * @return the width in columns
     */
    public static native int PQdsplen(String s, int encoding);

    /**
     * The encoding id that the {@code PGCLIENTENCODING} environment variable names (libpq
     * {@code PQenv2encoding}).
     *
     * @return the encoding id, {@code SQL_ASCII} (0) when unset
     */
    public static native int PQenv2encoding();

    /**
     * Encrypts a password the MD5 way for {@code ALTER ROLE ... PASSWORD} (libpq {@code PQencryptPassword}).
     *
     * @param passwd the password; null throws {@link NullPointerException}
     * @param user the role name; null throws {@link NullPointerException}
     * @return the encrypted password, or null on failure; libpq's copy is already freed
     */
    public static native String PQencryptPassword(String passwd, String user);

    /**
     * The id of an encoding name such as {@code "UTF8"} (libpq {@code pg_char_to_encoding}).
     *
     * @param name the encoding name
     * @return the encoding id, -1 for an unknown name
     */
    public static native int pg_char_to_encoding(String name);

    /**
     * The name of an encoding id (libpq {@code pg_encoding_to_char}).
     *
     * @param encoding_id the encoding id
     * @return the name, empty for an unknown id
     */
    public static native String pg_encoding_to_char(int encoding_id);

    /**
     * Tells whether an encoding id may be a server encoding (libpq {@code pg_valid_server_encoding_id}).
     *
     * @param encoding the encoding id
     * @return 1 if so, else 0
     */
    public static native int pg_valid_server_encoding_id(int encoding);

    // Logical replication streaming
    /**
     * Streams the changes of a logical replication slot into {@code receiver} until the run ends;
     * see <a href="#replication-contract">the replication contract</a>. The run starts at
     * {@code context.getLastConsumedLSN()} (0: the slot's confirmed position) with the plugin
     * options the context asks for, calls {@code receiver.dataReceived(String, long)} on the
     * calling thread for every change, keeps {@code context} told of the positions it has seen,
     * and sends a status update confirming {@code context.getLastConsumedLSN()} whenever 10
     * seconds have passed since the last one. It returns when the run has ended (see
     * <a href="#replication-contract">the replication contract</a> for every end and what the
     * connection is fit for afterwards); every such end calls the context's
     * {@code streamEnded} when it has one, then {@code setErrorReportedByLPQWrapper(true)}. A slot
     * name that is not 1 to 63 lower-case letters, digits and underscores, or plugin options that
     * cannot be sent, are refused before anything is sent. A receiver or context that lacks one of
     * the methods the run needs throws {@code java.lang.Exception} ("method not found") and nothing
     * is sent. The connection stays open.
     *
     * <p>The optional methods of the context ({@code streamEnded}, {@code getPluginOptions},
     * {@code isAnswerReplyRequests}, {@code getStatusIntervalMs}, {@code getEndLsn},
     * {@code getReceiveTimeoutMs}) and of the receiver ({@code changeReceived}) are looked up once
     * at the start of the run; a class without them gets the plain behaviour.
     *
     * <p>An exception thrown by a method of the receiver or the context ends the run and is thrown
     * by this method once the run has ended and told the context.
     *
     * <p>A server that stops answering holds up only this run: every send is made in non-blocking
     * mode, and the run never waits on the socket while holding the monitor of this class. An
     * abort request is seen within about half a second, also while the server has not answered
     * the replication command; after every end that this side starts the server has 300 ms to
     * end its side of the stream, after the server's own end 10 seconds, after which the run
     * reports it and returns, leaving the connection for the caller to close. Status updates are
     * scheduled on a monotonic clock: a status time stored in the context far in the past or in
     * the future neither stops them nor makes them come more often than the interval.
     *
     * @param conn handle of a connection opened with {@code replication=database}, with no command
     *     in progress
     * @param slotName the name of the logical replication slot
     * @param receiver the change receiver: any object with {@code void dataReceived(String, long)},
     *     such as a {@link ChangeReceiver}, or with {@code void changeReceived(ByteBuffer, long)},
     *     such as a {@link BinaryChangeReceiver}; may be the context itself
     * @param context the stream context: a {@link StreamContext} or an object with its methods
     */
    public static native void logstream(long conn, String slotName, Object receiver, Object context);

    /**
     * Confirms {@code lsn} to the server with one standby status update on the replication
     * connection {@code conn}, from any thread, also while {@link #logstream} runs on it; see
     * <a href="#which-position">Which position to confirm</a>. It stores {@code lsn} as the
     * context's last consumed position and the time as its last status time whether or not the update could be sent, so
     * the run's own next update comes a full interval later and repeats {@code lsn}. It writes a
     * confirmation line to the diagnostics ({@code DEBUG} under {@code logger}). While a run streams
     * on {@code conn}, a position beyond the highest one the server has reported in the run is not
     * confirmed: the update carries 0 until the server has reached it (the run's own later updates
     * then confirm it). When the server does not read (its send buffer is
     * full) it waits at most 10 seconds for room, without holding up other connections, and then
     * returns false.
     *
     * @param conn handle of the replication connection of the run
     * @param lsn the position to confirm, an unsigned 64-bit server log position
     * @param context the stream context of the run on {@code conn}
     * @return true when the update was sent; false when it could not be (no stream in progress, a
     *     broken connection), with the reason in the diagnostics
     */
    public static native boolean sendFeedback(long conn, long lsn, Object context);

    /** Has no effect; a run is aborted through its stream context. */
    public static native void timeToAbort();
}
