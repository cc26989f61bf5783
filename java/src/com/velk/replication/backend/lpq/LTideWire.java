package com.velk.replication.backend.lpq;

/**
 * Static native bindings of the {@code tidewire} library: the client interface of libpq as thin
 * forwarding methods, record accessors and constants, and the logical replication streaming run.
 *
 * <p>Native objects travel as {@code long} handles (0 is the null pointer) and are freed only by
 * the matching freeing method ({@code PQfinish}, {@code PQclear}, {@code PQfreeCancel},
 * {@code PQconninfoFree}, {@code PQfreemem}, the {@code delete_} record methods). Object ids and
 * 64-bit large-object offsets travel in value boxes: small native cells passed as handles, made by
 * the methods that return them and never freed.
 *
 * <p><b>Text.</b> Strings cross as standard UTF-8, not the JVM's modified UTF-8:
 * <ul>
 *   <li>A string argument reaches libpq as its UTF-8 bytes; a character beyond U+FFFF becomes its
 *       four-byte form, an unpaired surrogate becomes U+FFFD, and U+0000 stays the two bytes
 *       C0 80, since a C string cannot hold a zero byte. Byte counts that a method takes for a
 *       string argument ({@code PQputCopyData}, {@code lo_write}, {@code PQsetvalue}, the escaping
 *       methods ...) count those bytes: {@code s.getBytes(StandardCharsets.UTF_8).length} for a
 *       string without U+0000.
 *   <li>A string result, and every change text of {@link #logstream}, is decoded from UTF-8
 *       exactly, characters beyond U+FFFF included; each byte sequence that is not valid UTF-8
 *       becomes U+FFFD; C0 80 reads back as U+0000. A null C pointer gives a null String.
 * </ul>
 * Text that needs no change (ASCII, and all text without supplementary characters or invalid
 * bytes) is passed through without an extra copy.
 *
 * <p><b>Loading.</b> The class loads the library on first use with
 * {@code System.loadLibrary("tidewire")}, so {@code libtidewire.so} must be on
 * {@code java.library.path}; the system property {@code tidewire.library} names the library file
 * directly instead (for example a build tree's {@code libtidewire.so}).
 */
public final class LTideWire {
    /** System property that names the library file to load instead of searching the path. */
    public static final String LIBRARY_PROPERTY = "tidewire.library";

    static {
        String file = System.getProperty(LIBRARY_PROPERTY);
        if (file != null && !file.isEmpty()) {
            System.load(new java.io.File(file).getAbsolutePath());
        } else {
            System.loadLibrary("tidewire");
        }
    }

    private LTideWire() {}

    // Constants and records
    public static native int PG_COPYRES_ATTRS_get();
    public static native int PG_COPYRES_TUPLES_get();
    public static native int PG_COPYRES_EVENTS_get();
    public static native int PG_COPYRES_NOTICEHOOKS_get();
    public static native int PGRES_POLLING_FAILED_get();
    public static native int PGRES_EMPTY_QUERY_get();
    public static native String PQnoPasswordSupplied_get();

    public static native long new_PGnotify();
    public static native void delete_PGnotify(long self);
    public static native void PGnotify_relname_set(long self, Object selfCompanion, String value);
    public static native String PGnotify_relname_get(long self, Object selfCompanion);
    public static native void PGnotify_be_pid_set(long self, Object selfCompanion, int value);
    public static native int PGnotify_be_pid_get(long self, Object selfCompanion);
    public static native void PGnotify_extra_set(long self, Object selfCompanion, String value);
    public static native String PGnotify_extra_get(long self, Object selfCompanion);
    public static native void PGnotify_next_set(long self, Object selfCompanion, long value, Object valueCompanion);
    public static native long PGnotify_next_get(long self, Object selfCompanion);

    public static native long new_PQprintOpt();
    public static native void delete_PQprintOpt(long self);
    public static native void PQprintOpt_header_set(long self, Object selfCompanion, char value);
    public static native char PQprintOpt_header_get(long self, Object selfCompanion);
    public static native void PQprintOpt_align_set(long self, Object selfCompanion, char value);
    public static native char PQprintOpt_align_get(long self, Object selfCompanion);
    public static native void PQprintOpt_standard_set(long self, Object selfCompanion, char value);
    public static native char PQprintOpt_standard_get(long self, Object selfCompanion);
    public static native void PQprintOpt_html3_set(long self, Object selfCompanion, char value);
    public static native char PQprintOpt_html3_get(long self, Object selfCompanion);
    public static native void PQprintOpt_expanded_set(long self, Object selfCompanion, char value);
    public static native char PQprintOpt_expanded_get(long self, Object selfCompanion);
    public static native void PQprintOpt_pager_set(long self, Object selfCompanion, char value);
    public static native char PQprintOpt_pager_get(long self, Object selfCompanion);
    public static native void PQprintOpt_fieldSep_set(long self, Object selfCompanion, String value);
    public static native String PQprintOpt_fieldSep_get(long self, Object selfCompanion);
    public static native void PQprintOpt_tableOpt_set(long self, Object selfCompanion, String value);
    public static native String PQprintOpt_tableOpt_get(long self, Object selfCompanion);
    public static native void PQprintOpt_caption_set(long self, Object selfCompanion, String value);
    public static native String PQprintOpt_caption_get(long self, Object selfCompanion);
    public static native void PQprintOpt_fieldName_set(long self, Object selfCompanion, long value);
    public static native long PQprintOpt_fieldName_get(long self, Object selfCompanion);

    public static native long new_PQconninfoOption();
    public static native void delete_PQconninfoOption(long self);
    public static native void PQconninfoOption_keyword_set(long self, Object selfCompanion, String value);
    public static native String PQconninfoOption_keyword_get(long self, Object selfCompanion);
    public static native void PQconninfoOption_envvar_set(long self, Object selfCompanion, String value);
    public static native String PQconninfoOption_envvar_get(long self, Object selfCompanion);
    public static native void PQconninfoOption_compiled_set(long self, Object selfCompanion, String value);
    public static native String PQconninfoOption_compiled_get(long self, Object selfCompanion);
    public static native void PQconninfoOption_val_set(long self, Object selfCompanion, String value);
    public static native String PQconninfoOption_val_get(long self, Object selfCompanion);
    public static native void PQconninfoOption_label_set(long self, Object selfCompanion, String value);
    public static native String PQconninfoOption_label_get(long self, Object selfCompanion);
    public static native void PQconninfoOption_dispchar_set(long self, Object selfCompanion, String value);
    public static native String PQconninfoOption_dispchar_get(long self, Object selfCompanion);
    public static native void PQconninfoOption_dispsize_set(long self, Object selfCompanion, int value);
    public static native int PQconninfoOption_dispsize_get(long self, Object selfCompanion);

    public static native long new_PQArgBlock();
    public static native void delete_PQArgBlock(long self);
    public static native void PQArgBlock_len_set(long self, Object selfCompanion, int value);
    public static native int PQArgBlock_len_get(long self, Object selfCompanion);
    public static native void PQArgBlock_isint_set(long self, Object selfCompanion, int value);
    public static native int PQArgBlock_isint_get(long self, Object selfCompanion);
    public static native long PQArgBlock_u_get(long self, Object selfCompanion);

    public static native long new_PQArgBlock_u();
    public static native void delete_PQArgBlock_u(long self);
    public static native void PQArgBlock_u_ptr_set(long self, Object selfCompanion, long value);
    public static native long PQArgBlock_u_ptr_get(long self, Object selfCompanion);
    public static native void PQArgBlock_u_integer_set(long self, Object selfCompanion, int value);
    public static native int PQArgBlock_u_integer_get(long self, Object selfCompanion);

    public static native long new_PGresAttDesc();
    public static native void delete_PGresAttDesc(long self);
    public static native void PGresAttDesc_name_set(long self, Object selfCompanion, String value);
    public static native String PGresAttDesc_name_get(long self, Object selfCompanion);
    public static native void PGresAttDesc_tableid_set(long self, Object selfCompanion, long valueBox);
    public static native long PGresAttDesc_tableid_get(long self, Object selfCompanion);
    public static native void PGresAttDesc_columnid_set(long self, Object selfCompanion, int value);
    public static native int PGresAttDesc_columnid_get(long self, Object selfCompanion);
    public static native void PGresAttDesc_format_set(long self, Object selfCompanion, int value);
    public static native int PGresAttDesc_format_get(long self, Object selfCompanion);
    public static native void PGresAttDesc_typid_set(long self, Object selfCompanion, long valueBox);
    public static native long PGresAttDesc_typid_get(long self, Object selfCompanion);
    public static native void PGresAttDesc_typlen_set(long self, Object selfCompanion, int value);
    public static native int PGresAttDesc_typlen_get(long self, Object selfCompanion);
    public static native void PGresAttDesc_atttypmod_set(long self, Object selfCompanion, int value);
    public static native int PGresAttDesc_atttypmod_get(long self, Object selfCompanion);

    // Connections
    public static native long PQconnectdb(String conninfo);
    public static native long PQconnectStart(String conninfo);
    public static native long PQconnectdbParams(String[] keywords, String[] values, int expand_dbname);
    public static native long PQconnectStartParams(long keywords, long values, int expand_dbname);
    public static native int PQpingParams(long keywords, long values, int expand_dbname);
    public static native int PQping(String conninfo);
    public static native long PQsetdbLogin(String pghost, String pgport, String pgoptions, String pgtty, String dbName, String login, String pwd);
    public static native long PQconndefaults();
    public static native long PQconninfoParse(String conninfo, long errmsg);
    public static native long PQconninfo(long conn);
    public static native long PQgetCancel(long conn);
    public static native long PQgetssl(long conn);
    public static native void PQconninfoFree(long connOptions, Object connOptionsCompanion);
    public static native void PQfinish(long conn);
    public static native void PQreset(long conn);
    public static native void PQuntrace(long conn);
    public static native void PQfreeCancel(long cancel);
    public static native int PQcancel(long cancel, String errbuf, int errbufsize);
    public static native int PQconnectPoll(long conn);
    public static native int PQresetPoll(long conn);
    public static native int PQresetStart(long conn);
    public static native int PQrequestCancel(long conn);
    public static native int PQprotocolVersion(long conn);
    public static native int PQserverVersion(long conn);
    public static native int PQsocket(long conn);
    public static native int PQbackendPID(long conn);
    public static native int PQconnectionNeedsPassword(long conn);
    public static native int PQconnectionUsedPassword(long conn);
    public static native int PQclientEncoding(long conn);
    public static native int PQisnonblocking(long conn);
    public static native int PQflush(long conn);
    public static native int PQstatus(long conn);
    public static native int PQtransactionStatus(long conn);
    public static native String PQdb(long conn);
    public static native String PQuser(long conn);
    public static native String PQpass(long conn);
    public static native String PQhost(long conn);
    public static native String PQport(long conn);
    public static native String PQtty(long conn);
    public static native String PQoptions(long conn);
    public static native String PQerrorMessage(long conn);
    public static native String PQparameterStatus(long conn, String paramName);
    public static native int PQsetClientEncoding(long conn, String encoding);
    public static native int PQsetnonblocking(long conn, int arg);
    public static native int PQsetErrorVerbosity(long conn, int verbosity);
    public static native void PQtrace(long conn, long debug_port);
    public static native long PQsetNoticeReceiver(long conn, long proc, long arg);
    public static native long PQsetNoticeProcessor(long conn, long proc, long arg);
    public static native long PQregisterThreadLock(long newhandler);
    public static native void PQinitSSL(int do_init);
    public static native void PQinitOpenSSL(int do_ssl, int do_crypto);
    public static native int PQisthreadsafe();

    // Commands and results
    public static native long PQexec(long conn, String command);
    public static native int PQsendQuery(long conn, String query);
    public static native long PQexecParams(long conn, String command, int nParams, long paramTypes, long paramValues, long paramLengths, long paramFormats, int resultFormat);
    public static native int PQsendQueryParams(long conn, String command, int nParams, long paramTypes, long paramValues, long paramLengths, long paramFormats, int resultFormat);
    public static native long PQprepare(long conn, String stmtName, String query, int nParams, long paramTypes);
    public static native int PQsendPrepare(long conn, String stmtName, String query, int nParams, long paramTypes);
    public static native long PQexecPrepared(long conn, String stmtName, int nParams, long paramValues, long paramLengths, long paramFormats, int resultFormat);
    public static native int PQsendQueryPrepared(long conn, String stmtName, int nParams, long paramValues, long paramLengths, long paramFormats, int resultFormat);
    public static native long PQdescribePrepared(long conn, String stmt);
    public static native long PQdescribePortal(long conn, String portal);
    public static native int PQsendDescribePrepared(long conn, String stmt);
    public static native int PQsendDescribePortal(long conn, String portal);
    public static native int PQsetSingleRowMode(long conn);
    public static native int PQisBusy(long conn);
    public static native int PQconsumeInput(long conn);
    public static native long PQgetResult(long conn);
    public static native long PQfn(long conn, int fnid, long result_buf, long result_len, int result_is_int, long args, Object argsCompanion, int nargs);
    public static native int PQresultStatus(long res);
    public static native String PQresStatus(int status);
    public static native String PQresultErrorMessage(long res);
    public static native String PQcmdStatus(long res);
    public static native String PQoidStatus(long res);
    public static native String PQcmdTuples(long res);
    public static native String PQresultErrorField(long res, int fieldcode);
    public static native int PQntuples(long res);
    public static native int PQnfields(long res);
    public static native int PQbinaryTuples(long res);
    public static native int PQnparams(long res);
    public static native String PQfname(long res, int field_num);
    public static native int PQfnumber(long res, String field_name);
    public static native int PQftablecol(long res, int field_num);
    public static native int PQfformat(long res, int field_num);
    public static native int PQfsize(long res, int field_num);
    public static native int PQfmod(long res, int field_num);
    public static native long PQftable(long res, int field_num);
    public static native long PQftype(long res, int field_num);
    public static native long PQparamtype(long res, int param_num);
    public static native long PQoidValue(long res);
    public static native String PQgetvalue(long res, int tup_num, int field_num);
    public static native int PQgetlength(long res, int tup_num, int field_num);
    public static native int PQgetisnull(long res, int tup_num, int field_num);
    public static native long PQmakeEmptyPGresult(long conn, int status);
    public static native long PQcopyResult(long src, int flags);
    public static native int PQsetResultAttrs(long res, int numAttributes, long attDescs, Object attDescsCompanion);
    public static native int PQsetvalue(long res, int tup_num, int field_num, String value, int len);
    public static native long PQresultAlloc(long res, long nBytes);
    public static native void PQclear(long res);
    public static native void PQfreemem(long ptr);

    // COPY and notifications
    public static native long PQnotifies(long conn);
    public static native int PQputCopyData(long conn, String buffer, int nbytes);
    public static native int PQputCopyEnd(long conn, String errormsg);
    public static native int PQgetCopyData(long conn, long buffer, int async);
    public static native int PQgetline(long conn, String buffer, int length);
    public static native int PQputline(long conn, String string);
    public static native int PQgetlineAsync(long conn, String buffer, int bufsize);
    public static native int PQputnbytes(long conn, String buffer, int nbytes);
    public static native int PQendcopy(long conn);

    // Extended entry points: fixed answers, no database work
    public static native long PQprepareOut(long conn, String stmtName, String query, int nParams, long paramTypes, long paramModes);
    public static native int PQsendPrepareOut(long conn, String stmtName, String query, int nParams, long paramTypes, long paramModes);
    public static native int PQsendQueryPreparedOut(long conn, String stmtName, int nParams, long paramValues, long paramLengths, long paramFormats, int resultFormat);
    public static native long PQgetOutResult(long conn);
    public static native long PQgetCursorResult(long res, int tup_num, int field_num);
    public static native int PQsendBulkStart(long conn, String query, long nParams, long paramTypes);
    public static native int PQsendBulk(long conn, long paramValues, long paramLengths, long nRows);
    public static native int PQsendBulkFinish(long conn);
    public static native long PQBulkStart(long conn, String query, long nParams, long paramTypes);
    public static native long PQexecBulk(long conn, long paramValues, long paramLengths, long nRows);
    public static native long PQBulkFinish(long conn);
    public static native long PQexecBulkPrepared(long conn, String stmtName, long nParams, long paramValues, long paramLengths, long paramFormats, long nRows);
    public static native int PQCursorResult(long res, long cursor);
    public static native int PQnCursor(long res);

    // Large objects
    public static native int lo_open(long conn, long lobjId, int mode);
    public static native int lo_close(long conn, int fd);
    public static native int lo_read(long conn, int fd, String buf, long len);
    public static native int lo_write(long conn, int fd, String buf, long len);
    public static native int lo_lseek(long conn, int fd, int offset, int whence);
    public static native long lo_lseek64(long conn, int fd, long offset, int whence);
    public static native long lo_creat(long conn, int mode);
    public static native long lo_create(long conn, long lobjId);
    public static native int lo_tell(long conn, int fd);
    public static native long lo_tell64(long conn, int fd);
    public static native int lo_truncate(long conn, int fd, long len);
    public static native int lo_truncate64(long conn, int fd, long len);
    public static native int lo_unlink(long conn, long lobjId);
    public static native long lo_import(long conn, String filename);
    public static native long lo_import_with_oid(long conn, String filename, long lobjId);
    public static native int lo_export(long conn, long lobjId, String filename);

    // Escaping, printing and encodings
    public static native long PQescapeStringConn(long conn, String to, String from, long length, long error);
    public static native String PQescapeLiteral(long conn, String str, long length);
    public static native String PQescapeIdentifier(long conn, String str, long length);
    public static native long PQescapeByteaConn(long conn, long from, long from_length, long to_length);
    public static native long PQunescapeBytea(long strtext, long retbuflength);
    public static native long PQescapeString(String to, String from, long length);
    public static native long PQescapeBytea(long from, long from_length, long to_length);
    public static native void PQprint(long fout, long res, long ps, Object psCompanion);
    public static native void PQdisplayTuples(long res, long fp, int fillAlign, String fieldSep, int printHeader, int quiet);
    public static native void PQprintTuples(long res, long fout, int PrintAttNames, int TerseOutput, int colWidth);
    public static native int PQlibVersion();
    public static native int PQmblen(String s, int encoding);
    public static native int PQdsplen(String s, int encoding);
    public static native int PQenv2encoding();
    public static native String PQencryptPassword(String passwd, String user);
    public static native int pg_char_to_encoding(String name);
    public static native String pg_encoding_to_char(int encoding_id);
    public static native int pg_valid_server_encoding_id(int encoding);

    // Logical replication streaming
    /**
     * Streams the changes of the logical replication slot {@code slotName} on {@code conn}, a
     * connection opened with {@code replication=database}, and returns when the run has ended: the
     * server ended the stream, an error occurred (reported on standard error), a keepalive asked for
     * a reply, or {@code context} asked for an abort. Every change goes to
     * {@code receiver.dataReceived(String, long)} on the calling thread; {@code context} supplies
     * the start position and plugin options and is kept told of positions (see
     * {@link StreamContext}). Every end of a run that found its methods calls
     * {@code context.setErrorReportedByLPQWrapper(true)}. A slot name that is not 1 to 63 lower-case
     * letters, digits and underscores is refused before anything is sent. The connection stays open.
     *
     * <p>A server that stops answering holds up only this run: while it runs, the connection is in
     * non-blocking mode (put back as it was at the end, unless unsent data remains), and the run
     * never waits on the socket while holding the monitor of this class. An abort request is seen
     * within about half a second, also while the server has not answered the replication command;
     * after this side has ended the stream the server has 10 seconds to end its own, after which
     * the run reports it and returns, leaving the connection for the caller to close.
     */
    public static native void logstream(long conn, String slotName, Object receiver, Object context);

    /**
     * Confirms {@code lsn} to the server on the replication connection {@code conn} with one standby
     * status update, from any thread, also while {@link #logstream} runs on it, and stores the
     * position and the time in {@code context}. Returns true when the update was sent. When the
     * server does not read (its send buffer is full) it waits at most 10 seconds for room, without
     * holding up other connections, and then returns false.
     */
    public static native boolean sendFeedback(long conn, long lsn, Object context);

    /** Has no effect; a run is aborted through its stream context. */
    public static native void timeToAbort();
}
