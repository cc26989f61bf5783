// The COPY and notifications family: send COPY data and end a COPY, take COPY rows into native
// memory, the older line-oriented COPY calls, and fetching notifications. Outgoing data is the
// standard UTF-8 form of a Java String; a byte count given with it must lie within those bytes and
// their terminating zero, or the call is refused before libpq could read past them. Incoming lines
// are read into a native buffer of the stated size and discarded; only libpq's answer returns.
#include <libpq-fe.h>

#include "bridge/export.h"
#include "bridge/handles.h"
#include "bridge/marshal.h"

namespace tidewire {
namespace {

// The sending calls' shared frame: convert the data (0 on a failed conversion), refuse a count
// beyond its bytes (-1, with IndexOutOfBoundsException), then send `nbytes` of them. A count of 0
// or less goes to libpq, which sends nothing for it.
template <int (*Send)(PGconn*, const char*, int)>
jint sendBytes(JNIEnv* env, jlong conn, jstring buffer, jint nbytes) noexcept {
    StringArg data;
    if (!data.convert(env, buffer)) return 0;
    if (nbytes > 0 && !checkByteCount(env, data, "buffer", nbytes, "nbytes")) return -1;
    return Send(fromHandle<PGconn>(conn), data.get(), nbytes);
}

}  // namespace
}  // namespace tidewire

using tidewire::forward;

// --- Notifications; the record is freed with PQfreemem ---
TIDEWIRE_ENTRY(jlong, PQnotifies)(JNIEnv* env, jclass, jlong conn) { return forward<PQnotifies>(env, conn); }

// --- COPY data ---
TIDEWIRE_ENTRY(jint, PQputCopyData)(JNIEnv* env, jclass, jlong conn, jstring buffer, jint nbytes) {
    return tidewire::sendBytes<PQputCopyData>(env, conn, buffer, nbytes);
}
// A null errormsg ends the COPY as successful, any text (the empty one too) as failed.
TIDEWIRE_ENTRY(jint, PQputCopyEnd)(JNIEnv* env, jclass, jlong conn, jstring errormsg) {
    return forward<PQputCopyEnd>(env, conn, errormsg);
}
// buffer is the address of a pointer cell; libpq stores the row there, freed with PQfreemem.
TIDEWIRE_ENTRY(jint, PQgetCopyData)(JNIEnv* env, jclass, jlong conn, jlong buffer, jint async) {
    return forward<PQgetCopyData>(env, conn, buffer, async);
}

// --- Line-oriented COPY ---
// libpq reads the line into a native buffer of `length` bytes; the line is discarded. libpq answers
// EOF to a length of 0 or less before it touches the buffer, so such a length reaches it without
// one.
TIDEWIRE_ENTRY(jint, PQgetline)(JNIEnv* env, jclass, jlong conn, jstring, jint length) {
    PGconn* connection = tidewire::fromHandle<PGconn>(conn);
    if (length <= 0) return PQgetline(connection, nullptr, length);
    tidewire::ScratchBuffer line;
    if (!line.allocate(env, static_cast<std::size_t>(length))) return -1;
    return PQgetline(connection, line.get(), length);
}
// libpq measures the line with strlen, so a null line is refused with -1 before it is reached.
TIDEWIRE_ENTRY(jint, PQputline)(JNIEnv* env, jclass, jlong conn, jstring string) {
    if (!tidewire::checkNotNull(env, string, "string")) return -1;
    return forward<PQputline>(env, conn, string);
}
// As PQgetline, with `bufsize` bytes. libpq checks no bufsize: it copies a waiting row into the
// buffer with bufsize taken as unsigned, so a negative size is refused instead of letting it write
// without bound. A size of 0 gets a buffer of one byte, into which libpq copies nothing.
TIDEWIRE_ENTRY(jint, PQgetlineAsync)(JNIEnv* env, jclass, jlong conn, jstring, jint bufsize) {
    if (!tidewire::checkNotNegative(env, bufsize, "bufsize")) return -1;
    tidewire::ScratchBuffer data;
    if (!data.allocate(env, static_cast<std::size_t>(bufsize))) return -1;
    return PQgetlineAsync(tidewire::fromHandle<PGconn>(conn), data.get(), bufsize);
}
TIDEWIRE_ENTRY(jint, PQputnbytes)(JNIEnv* env, jclass, jlong conn, jstring buffer, jint nbytes) {
    return tidewire::sendBytes<PQputnbytes>(env, conn, buffer, nbytes);
}
TIDEWIRE_ENTRY(jint, PQendcopy)(JNIEnv* env, jclass, jlong conn) { return forward<PQendcopy>(env, conn); }
