// The utilities family: escaping text and byte strings for SQL, printing results to a C stream,
// encrypting passwords, and encoding names, ids and lengths. The escaped and encrypted texts that
// libpq allocates are freed as soon as their Java strings are made; the byte buffers of the bytea
// calls are the caller's, freed with PQfreemem. libpq's text escapes stop at the text's
// terminating zero whatever length they are given, so a length beyond the text is taken as the
// text's own length, never refused; only a negative one is. Escaping into `to` happens in a native
// buffer of twice that length plus one byte, whose text is discarded. Where libpq would
// dereference a null text unchecked, the call is refused with NullPointerException naming the
// argument.
#include <libpq-fe.h>

#include <cstdio>

#include "bridge/export.h"
#include "bridge/handles.h"
#include "bridge/marshal.h"

namespace tidewire {
namespace {

// PQescapeLiteral and PQescapeIdentifier: up to `length` bytes of str's standard UTF-8 form,
// escaped into text that libpq allocates and the bridge frees.
template <char* (*Escape)(PGconn*, const char*, std::size_t)>
jstring escapeText(JNIEnv* env, jlong conn, jstring str, jlong length) noexcept {
    if (!checkNotNull(env, str, "str")) return nullptr;
    StringArg text;
    if (!text.convert(env, str)) return nullptr;
    std::size_t count = 0;
    if (!clampByteCount(env, text, length, "length", &count)) return nullptr;
    return FreedStringResult::convert(env, Escape(fromHandle<PGconn>(conn), text.get(), count));
}

// PQescapeStringConn and PQescapeString: `escape` receives the destination (2 × count + 1 bytes,
// libpq's own rule for its size), the source text and the count, clamped to the text; its count
// of bytes written is returned.
template <typename Escape>
jlong escapeIntoScratch(JNIEnv* env, jstring from, jlong length, Escape escape) noexcept {
    if (!checkNotNull(env, from, "from")) return 0;
    StringArg source;
    if (!source.convert(env, from)) return 0;
    std::size_t count = 0;
    if (!clampByteCount(env, source, length, "length", &count)) return 0;
    ScratchBuffer to;
    if (!to.allocate(env, 2 * count + 1)) return 0;
    return static_cast<jlong>(escape(to.get(), source.get(), count));
}

}  // namespace
}  // namespace tidewire

using tidewire::checkNotNull;
using tidewire::forward;
using tidewire::fromHandle;

// --- Escaping text ---
TIDEWIRE_ENTRY(jstring, PQescapeLiteral)(JNIEnv* env, jclass, jlong conn, jstring str, jlong length) {
    return tidewire::escapeText<PQescapeLiteral>(env, conn, str, length);
}
TIDEWIRE_ENTRY(jstring, PQescapeIdentifier)(JNIEnv* env, jclass, jlong conn, jstring str, jlong length) {
    return tidewire::escapeText<PQescapeIdentifier>(env, conn, str, length);
}
// The escaped text stays in the bridge's buffer; libpq's error flag goes through `error`.
TIDEWIRE_ENTRY(jlong, PQescapeStringConn)
(JNIEnv* env, jclass, jlong conn, jstring, jstring from, jlong length, jlong error) {
    return tidewire::escapeIntoScratch(
        env, from, length, [&](char* to, const char* source, std::size_t count) {
            return PQescapeStringConn(fromHandle<PGconn>(conn), to, source, count, fromHandle<int>(error));
        });
}
TIDEWIRE_ENTRY(jlong, PQescapeString)(JNIEnv* env, jclass, jstring, jstring from, jlong length) {
    return tidewire::escapeIntoScratch(env, from, length, PQescapeString);
}

// --- Escaping byte strings; the buffers returned are freed with PQfreemem ---
TIDEWIRE_ENTRY(jlong, PQescapeByteaConn)
(JNIEnv* env, jclass, jlong conn, jlong from, jlong from_length, jlong to_length) {
    return forward<PQescapeByteaConn>(env, conn, from, from_length, to_length);
}
TIDEWIRE_ENTRY(jlong, PQunescapeBytea)(JNIEnv* env, jclass, jlong strtext, jlong retbuflength) {
    return forward<PQunescapeBytea>(env, strtext, retbuflength);
}
TIDEWIRE_ENTRY(jlong, PQescapeBytea)(JNIEnv* env, jclass, jlong from, jlong from_length, jlong to_length) {
    return forward<PQescapeBytea>(env, from, from_length, to_length);
}

// --- Printing; a 0 stream is libpq's standard output ---
// libpq measures the options' fieldSep unchecked whenever the result has fields, so options
// without one are refused and nothing is printed.
TIDEWIRE_ENTRY(void, PQprint)(JNIEnv* env, jclass, jlong fout, jlong res, jlong ps, jobject) {
    const auto* options = fromHandle<const PQprintOpt>(ps);
    if (options == nullptr) {
        tidewire::raise(env, tidewire::kNullPointerCode, "ps is null");
        return;
    }
    if (options->fieldSep == nullptr) {
        tidewire::raise(env, tidewire::kNullPointerCode, "fieldSep is null");
        return;
    }
    PQprint(fromHandle<FILE>(fout), fromHandle<const PGresult>(res), options);
}
// A null fieldSep is libpq's default separator.
TIDEWIRE_ENTRY(void, PQdisplayTuples)
(JNIEnv* env, jclass, jlong res, jlong fp, jint fillAlign, jstring fieldSep, jint printHeader, jint quiet) {
    forward<PQdisplayTuples>(env, res, fp, fillAlign, fieldSep, printHeader, quiet);
}
TIDEWIRE_ENTRY(void, PQprintTuples)
(JNIEnv* env, jclass, jlong res, jlong fout, jint PrintAttNames, jint TerseOutput, jint colWidth) {
    forward<PQprintTuples>(env, res, fout, PrintAttNames, TerseOutput, colWidth);
}

// --- Versions, encodings and passwords ---
TIDEWIRE_ENTRY(jint, PQlibVersion)(JNIEnv* env, jclass) { return forward<PQlibVersion>(env); }
TIDEWIRE_ENTRY(jint, PQmblen)(JNIEnv* env, jclass, jstring s, jint encoding) {
    if (!checkNotNull(env, s, "s")) return 0;
    return forward<PQmblen>(env, s, encoding);
}
TIDEWIRE_ENTRY(jint, PQdsplen)(JNIEnv* env, jclass, jstring s, jint encoding) {
    if (!checkNotNull(env, s, "s")) return 0;
    return forward<PQdsplen>(env, s, encoding);
}
TIDEWIRE_ENTRY(jint, PQenv2encoding)(JNIEnv* env, jclass) { return forward<PQenv2encoding>(env); }
TIDEWIRE_ENTRY(jstring, PQencryptPassword)(JNIEnv* env, jclass, jstring passwd, jstring user) {
    if (!checkNotNull(env, passwd, "passwd") || !checkNotNull(env, user, "user")) return nullptr;
    return forward<PQencryptPassword, tidewire::FreedStringResult>(env, passwd, user);
}
// A null name reaches libpq, which answers -1 for it.
TIDEWIRE_ENTRY(jint, pg_1char_1to_1encoding)(JNIEnv* env, jclass, jstring name) {
    return forward<pg_char_to_encoding>(env, name);
}
// The name is libpq's own constant text and is not freed.
TIDEWIRE_ENTRY(jstring, pg_1encoding_1to_1char)(JNIEnv* env, jclass, jint encoding_id) {
    return forward<pg_encoding_to_char>(env, encoding_id);
}
TIDEWIRE_ENTRY(jint, pg_1valid_1server_1encoding_1id)(JNIEnv* env, jclass, jint encoding) {
    return forward<pg_valid_server_encoding_id>(env, encoding);
}
