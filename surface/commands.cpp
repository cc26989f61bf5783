// The commands-and-results family: run commands synchronously and asynchronously, call server
// functions by the fast path, read every part of a result, and make, copy, fill and free results.
// Every entry point forwards to the libpq function of its name through forward<>(). Parameter
// arrays, fast-path cells and attribute descriptors travel as handles that only libpq reads; object
// ids come back in new Oid boxes. Text results are copies, so they outlive PQclear.
#include <libpq-fe.h>

#include "bridge/export.h"
#include "bridge/marshal.h"

using tidewire::forward;
using tidewire::OidBoxResult;

// --- Submitting commands ---
TIDEWIRE_ENTRY(jlong, PQexec)(JNIEnv* env, jclass, jlong conn, jstring command) {
    return forward<PQexec>(env, conn, command);
}
TIDEWIRE_ENTRY(jint, PQsendQuery)(JNIEnv* env, jclass, jlong conn, jstring query) {
    return forward<PQsendQuery>(env, conn, query);
}
TIDEWIRE_ENTRY(jlong, PQexecParams)
(JNIEnv* env, jclass, jlong conn, jstring command, jint nParams, jlong paramTypes, jlong paramValues,
 jlong paramLengths, jlong paramFormats, jint resultFormat) {
    return forward<PQexecParams>(env, conn, command, nParams, paramTypes, paramValues, paramLengths,
                                 paramFormats, resultFormat);
}
TIDEWIRE_ENTRY(jint, PQsendQueryParams)
(JNIEnv* env, jclass, jlong conn, jstring command, jint nParams, jlong paramTypes, jlong paramValues,
 jlong paramLengths, jlong paramFormats, jint resultFormat) {
    return forward<PQsendQueryParams>(env, conn, command, nParams, paramTypes, paramValues, paramLengths,
                                      paramFormats, resultFormat);
}
TIDEWIRE_ENTRY(jlong, PQprepare)
(JNIEnv* env, jclass, jlong conn, jstring stmtName, jstring query, jint nParams, jlong paramTypes) {
    return forward<PQprepare>(env, conn, stmtName, query, nParams, paramTypes);
}
TIDEWIRE_ENTRY(jint, PQsendPrepare)
(JNIEnv* env, jclass, jlong conn, jstring stmtName, jstring query, jint nParams, jlong paramTypes) {
    return forward<PQsendPrepare>(env, conn, stmtName, query, nParams, paramTypes);
}
TIDEWIRE_ENTRY(jlong, PQexecPrepared)
(JNIEnv* env, jclass, jlong conn, jstring stmtName, jint nParams, jlong paramValues, jlong paramLengths,
 jlong paramFormats, jint resultFormat) {
    return forward<PQexecPrepared>(env, conn, stmtName, nParams, paramValues, paramLengths, paramFormats,
                                   resultFormat);
}
TIDEWIRE_ENTRY(jint, PQsendQueryPrepared)
(JNIEnv* env, jclass, jlong conn, jstring stmtName, jint nParams, jlong paramValues, jlong paramLengths,
 jlong paramFormats, jint resultFormat) {
    return forward<PQsendQueryPrepared>(env, conn, stmtName, nParams, paramValues, paramLengths, paramFormats,
                                        resultFormat);
}
TIDEWIRE_ENTRY(jlong, PQdescribePrepared)(JNIEnv* env, jclass, jlong conn, jstring stmt) {
    return forward<PQdescribePrepared>(env, conn, stmt);
}
TIDEWIRE_ENTRY(jlong, PQdescribePortal)(JNIEnv* env, jclass, jlong conn, jstring portal) {
    return forward<PQdescribePortal>(env, conn, portal);
}
TIDEWIRE_ENTRY(jint, PQsendDescribePrepared)(JNIEnv* env, jclass, jlong conn, jstring stmt) {
    return forward<PQsendDescribePrepared>(env, conn, stmt);
}
TIDEWIRE_ENTRY(jint, PQsendDescribePortal)(JNIEnv* env, jclass, jlong conn, jstring portal) {
    return forward<PQsendDescribePortal>(env, conn, portal);
}

// --- Collecting results ---
TIDEWIRE_ENTRY(jint, PQsetSingleRowMode)(JNIEnv* env, jclass, jlong conn) {
    return forward<PQsetSingleRowMode>(env, conn);
}
TIDEWIRE_ENTRY(jint, PQisBusy)(JNIEnv* env, jclass, jlong conn) { return forward<PQisBusy>(env, conn); }
TIDEWIRE_ENTRY(jint, PQconsumeInput)(JNIEnv* env, jclass, jlong conn) {
    return forward<PQconsumeInput>(env, conn);
}
TIDEWIRE_ENTRY(jlong, PQgetResult)(JNIEnv* env, jclass, jlong conn) {
    return forward<PQgetResult>(env, conn);
}

// --- Fast-path function call; libpq writes the answer through result_buf and result_len ---
TIDEWIRE_ENTRY(jlong, PQfn)
(JNIEnv* env, jclass, jlong conn, jint fnid, jlong result_buf, jlong result_len, jint result_is_int,
 jlong args, jobject, jint nargs) {
    return forward<PQfn>(env, conn, fnid, result_buf, result_len, result_is_int, args, nargs);
}

// --- Reading a result ---
TIDEWIRE_ENTRY(jint, PQresultStatus)(JNIEnv* env, jclass, jlong res) {
    return forward<PQresultStatus>(env, res);
}
TIDEWIRE_ENTRY(jstring, PQresStatus)(JNIEnv* env, jclass, jint status) {
    return forward<PQresStatus>(env, status);
}
TIDEWIRE_ENTRY(jstring, PQresultErrorMessage)(JNIEnv* env, jclass, jlong res) {
    return forward<PQresultErrorMessage>(env, res);
}
TIDEWIRE_ENTRY(jstring, PQcmdStatus)(JNIEnv* env, jclass, jlong res) {
    return forward<PQcmdStatus>(env, res);
}
TIDEWIRE_ENTRY(jstring, PQoidStatus)(JNIEnv* env, jclass, jlong res) {
    return forward<PQoidStatus>(env, res);
}
TIDEWIRE_ENTRY(jstring, PQcmdTuples)(JNIEnv* env, jclass, jlong res) {
    return forward<PQcmdTuples>(env, res);
}
TIDEWIRE_ENTRY(jstring, PQresultErrorField)(JNIEnv* env, jclass, jlong res, jint fieldcode) {
    return forward<PQresultErrorField>(env, res, fieldcode);
}
TIDEWIRE_ENTRY(jint, PQntuples)(JNIEnv* env, jclass, jlong res) { return forward<PQntuples>(env, res); }
TIDEWIRE_ENTRY(jint, PQnfields)(JNIEnv* env, jclass, jlong res) { return forward<PQnfields>(env, res); }
TIDEWIRE_ENTRY(jint, PQbinaryTuples)(JNIEnv* env, jclass, jlong res) {
    return forward<PQbinaryTuples>(env, res);
}
TIDEWIRE_ENTRY(jint, PQnparams)(JNIEnv* env, jclass, jlong res) { return forward<PQnparams>(env, res); }
TIDEWIRE_ENTRY(jstring, PQfname)(JNIEnv* env, jclass, jlong res, jint field_num) {
    return forward<PQfname>(env, res, field_num);
}
TIDEWIRE_ENTRY(jint, PQfnumber)(JNIEnv* env, jclass, jlong res, jstring field_name) {
    return forward<PQfnumber>(env, res, field_name);
}
TIDEWIRE_ENTRY(jint, PQftablecol)(JNIEnv* env, jclass, jlong res, jint field_num) {
    return forward<PQftablecol>(env, res, field_num);
}
TIDEWIRE_ENTRY(jint, PQfformat)(JNIEnv* env, jclass, jlong res, jint field_num) {
    return forward<PQfformat>(env, res, field_num);
}
TIDEWIRE_ENTRY(jint, PQfsize)(JNIEnv* env, jclass, jlong res, jint field_num) {
    return forward<PQfsize>(env, res, field_num);
}
TIDEWIRE_ENTRY(jint, PQfmod)(JNIEnv* env, jclass, jlong res, jint field_num) {
    return forward<PQfmod>(env, res, field_num);
}
TIDEWIRE_ENTRY(jlong, PQftable)(JNIEnv* env, jclass, jlong res, jint field_num) {
    return forward<PQftable, OidBoxResult>(env, res, field_num);
}
TIDEWIRE_ENTRY(jlong, PQftype)(JNIEnv* env, jclass, jlong res, jint field_num) {
    return forward<PQftype, OidBoxResult>(env, res, field_num);
}
TIDEWIRE_ENTRY(jlong, PQparamtype)(JNIEnv* env, jclass, jlong res, jint param_num) {
    return forward<PQparamtype, OidBoxResult>(env, res, param_num);
}
TIDEWIRE_ENTRY(jlong, PQoidValue)(JNIEnv* env, jclass, jlong res) {
    return forward<PQoidValue, OidBoxResult>(env, res);
}
// A binary value reads up to its first zero byte; PQgetlength gives its full length. libpq ends
// every value with a zero byte after its length, which lets the common case, ASCII text, skip the
// search for the end.
TIDEWIRE_ENTRY(jstring, PQgetvalue)(JNIEnv* env, jclass, jlong res, jint tup_num, jint field_num) {
    const PGresult* result = tidewire::fromHandle<const PGresult>(res);
    const char* value = PQgetvalue(result, tup_num, field_num);
    if (value == nullptr) return nullptr;
    return tidewire::toJavaStringWithin(env, value,
                                        static_cast<std::size_t>(PQgetlength(result, tup_num, field_num)));
}
TIDEWIRE_ENTRY(jint, PQgetlength)(JNIEnv* env, jclass, jlong res, jint tup_num, jint field_num) {
    return forward<PQgetlength>(env, res, tup_num, field_num);
}
TIDEWIRE_ENTRY(jint, PQgetisnull)(JNIEnv* env, jclass, jlong res, jint tup_num, jint field_num) {
    return forward<PQgetisnull>(env, res, tup_num, field_num);
}

// --- Making, filling and freeing results ---
TIDEWIRE_ENTRY(jlong, PQmakeEmptyPGresult)(JNIEnv* env, jclass, jlong conn, jint status) {
    return forward<PQmakeEmptyPGresult>(env, conn, status);
}
TIDEWIRE_ENTRY(jlong, PQcopyResult)(JNIEnv* env, jclass, jlong src, jint flags) {
    return forward<PQcopyResult>(env, src, flags);
}
TIDEWIRE_ENTRY(jint, PQsetResultAttrs)
(JNIEnv* env, jclass, jlong res, jint numAttributes, jlong attDescs, jobject) {
    return forward<PQsetResultAttrs>(env, res, numAttributes, attDescs);
}
// len counts bytes of the value's standard UTF-8 form; libpq copies exactly that many. It reads
// none for a null value or a len of 0 or less (-1 or a null value stores SQL NULL, any other len
// below 1 an empty value), so those reach it as they are; a positive len beyond the value's bytes
// and their terminating zero is refused with IndexOutOfBoundsException before libpq could read
// past them.
TIDEWIRE_ENTRY(jint, PQsetvalue)
(JNIEnv* env, jclass, jlong res, jint tup_num, jint field_num, jstring value, jint len) {
    tidewire::StringArg text;
    if (!text.convert(env, value)) return 0;
    const bool readsValue = value != nullptr && len > 0;
    if (readsValue && !tidewire::checkByteCount(env, text, "value", len, "len")) return 0;
    return PQsetvalue(tidewire::fromHandle<PGresult>(res), tup_num, field_num, const_cast<char*>(text.get()),
                      len);
}
TIDEWIRE_ENTRY(jlong, PQresultAlloc)(JNIEnv* env, jclass, jlong res, jlong nBytes) {
    return forward<PQresultAlloc>(env, res, nBytes);
}
TIDEWIRE_ENTRY(void, PQclear)(JNIEnv* env, jclass, jlong res) { forward<PQclear>(env, res); }
TIDEWIRE_ENTRY(void, PQfreemem)(JNIEnv* env, jclass, jlong ptr) { forward<PQfreemem>(env, ptr); }
