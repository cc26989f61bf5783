// The large-object family: create, open, read, write, seek, tell, truncate, close, unlink, import
// and export large objects. Object ids and 64-bit offsets cross in value boxes: a box argument is
// read before libpq is called (a 0 handle raises NullPointerException and libpq is not called),
// and every such result comes back in a new box. Import and export name files on the client
// machine, as standard UTF-8 paths.
#include <libpq-fe.h>

#include <climits>

#include "bridge/export.h"
#include "bridge/handles.h"
#include "bridge/marshal.h"

using tidewire::forward;
using tidewire::Int64Box;
using tidewire::Int64BoxResult;
using tidewire::OidBox;
using tidewire::OidBoxResult;

// --- Creating, opening, closing, removing ---
TIDEWIRE_ENTRY(jlong, lo_1creat)(JNIEnv* env, jclass, jlong conn, jint mode) {
    return forward<lo_creat, OidBoxResult>(env, conn, mode);
}
TIDEWIRE_ENTRY(jlong, lo_1create)(JNIEnv* env, jclass, jlong conn, jlong lobjId) {
    return forward<lo_create, OidBoxResult>(env, conn, OidBox{lobjId});
}
TIDEWIRE_ENTRY(jint, lo_1open)(JNIEnv* env, jclass, jlong conn, jlong lobjId, jint mode) {
    return forward<lo_open>(env, conn, OidBox{lobjId}, mode);
}
TIDEWIRE_ENTRY(jint, lo_1close)(JNIEnv* env, jclass, jlong conn, jint fd) {
    return forward<lo_close>(env, conn, fd);
}
TIDEWIRE_ENTRY(jint, lo_1unlink)(JNIEnv* env, jclass, jlong conn, jlong lobjId) {
    return forward<lo_unlink>(env, conn, OidBox{lobjId});
}

// --- Reading and writing ---
// libpq reads into a native buffer of len bytes; the bytes are discarded and only the count
// returns. libpq refuses a len above INT_MAX (-1, "argument of lo_read exceeds integer range")
// before it touches the buffer, so such a len (a negative one among them, taken as unsigned)
// reaches it without one. A smaller len the heap cannot supply gives -1 with OutOfMemoryError.
TIDEWIRE_ENTRY(jint, lo_1read)(JNIEnv* env, jclass, jlong conn, jint fd, jstring, jlong len) {
    const auto count = static_cast<std::size_t>(len);
    PGconn* connection = tidewire::fromHandle<PGconn>(conn);
    if (count > static_cast<std::size_t>(INT_MAX)) return lo_read(connection, fd, nullptr, count);
    tidewire::ScratchBuffer data;
    if (!data.allocate(env, count)) return -1;
    return lo_read(connection, fd, data.get(), count);
}
// Writes len bytes of buf's standard UTF-8 form; a len beyond those bytes and their terminating
// zero is refused with -1 and IndexOutOfBoundsException, but for one above INT_MAX, which libpq
// answers with -1 and its own message before reading buf.
TIDEWIRE_ENTRY(jint, lo_1write)(JNIEnv* env, jclass, jlong conn, jint fd, jstring buf, jlong len) {
    tidewire::StringArg data;
    if (!data.convert(env, buf)) return 0;
    // Checked as libpq takes it: where size_t is 32 bits wide, the low 32 bits of len.
    const auto count = static_cast<std::size_t>(len);
    if (count <= static_cast<std::size_t>(INT_MAX) &&
        !tidewire::checkByteCount(env, data, "buf", static_cast<long long>(count), "len")) {
        return -1;
    }
    return lo_write(tidewire::fromHandle<PGconn>(conn), fd, data.get(), count);
}

// --- Positions and sizes ---
TIDEWIRE_ENTRY(jint, lo_1lseek)(JNIEnv* env, jclass, jlong conn, jint fd, jint offset, jint whence) {
    return forward<lo_lseek>(env, conn, fd, offset, whence);
}
TIDEWIRE_ENTRY(jlong, lo_1lseek64)(JNIEnv* env, jclass, jlong conn, jint fd, jlong offset, jint whence) {
    return forward<lo_lseek64, Int64BoxResult>(env, conn, fd, Int64Box{offset}, whence);
}
TIDEWIRE_ENTRY(jint, lo_1tell)(JNIEnv* env, jclass, jlong conn, jint fd) {
    return forward<lo_tell>(env, conn, fd);
}
TIDEWIRE_ENTRY(jlong, lo_1tell64)(JNIEnv* env, jclass, jlong conn, jint fd) {
    return forward<lo_tell64, Int64BoxResult>(env, conn, fd);
}
TIDEWIRE_ENTRY(jint, lo_1truncate)(JNIEnv* env, jclass, jlong conn, jint fd, jlong len) {
    return forward<lo_truncate>(env, conn, fd, len);
}
TIDEWIRE_ENTRY(jint, lo_1truncate64)(JNIEnv* env, jclass, jlong conn, jint fd, jlong len) {
    return forward<lo_truncate64>(env, conn, fd, Int64Box{len});
}

// --- Client-side files ---
TIDEWIRE_ENTRY(jlong, lo_1import)(JNIEnv* env, jclass, jlong conn, jstring filename) {
    return forward<lo_import, OidBoxResult>(env, conn, filename);
}
// The file name is converted before the box is read, and given back if the box is null.
TIDEWIRE_ENTRY(jlong, lo_1import_1with_1oid)
(JNIEnv* env, jclass, jlong conn, jstring filename, jlong lobjId) {
    return forward<lo_import_with_oid, OidBoxResult>(env, conn, filename, OidBox{lobjId});
}
// The box is read first: a null box raises before the file name is looked at.
TIDEWIRE_ENTRY(jint, lo_1export)(JNIEnv* env, jclass, jlong conn, jlong lobjId, jstring filename) {
    return forward<lo_export>(env, conn, OidBox{lobjId}, filename);
}
