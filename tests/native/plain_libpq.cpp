// Plain libpq calls for the tests that hold tidewire's answers against libpq's own: the same
// bytes, the same counts, libpq called directly with buffers of the sizes libpq's documentation
// asks for. Connection and result handles are tidewire's, since both libraries share one libpq.
#include <jni.h>
#include <libpq-fe.h>

#ifdef _WIN32
#include <winsock2.h>
#else
#include <sys/socket.h>
#endif

#include <climits>
#include <cstdint>
#include <vector>

#include "com_velk_replication_testkit_PlainLibpq.h"

#define PLAIN_ENTRY(result, name) \
    extern "C" JNIEXPORT result JNICALL Java_com_velk_replication_testkit_PlainLibpq_##name

namespace {

template <typename T>
T* at(jlong address) {
    return reinterpret_cast<T*>(static_cast<std::uintptr_t>(address));
}

// The bytes of a Java array followed by a terminating zero: a C string as tidewire hands it over.
std::vector<char> cString(JNIEnv* env, jbyteArray bytes) {
    const jsize length = env->GetArrayLength(bytes);
    std::vector<char> text(static_cast<std::size_t>(length) + 1, '\0');
    env->GetByteArrayRegion(bytes, 0, length, reinterpret_cast<jbyte*>(text.data()));
    return text;
}

jbyteArray toArray(JNIEnv* env, const char* bytes, std::size_t length) {
    jbyteArray array = env->NewByteArray(static_cast<jsize>(length));
    if (array != nullptr)
        env->SetByteArrayRegion(array, 0, static_cast<jsize>(length), reinterpret_cast<const jbyte*>(bytes));
    return array;
}

// PQescapeLiteral or PQescapeIdentifier; null for libpq's null.
jbyteArray escapeAllocated(JNIEnv* env, char* (*escape)(PGconn*, const char*, size_t), jlong conn,
                           jbyteArray str, jlong length) {
    std::vector<char> text = cString(env, str);
    char* escaped = escape(at<PGconn>(conn), text.data(), static_cast<size_t>(length));
    if (escaped == nullptr) return nullptr;
    size_t size = 0;
    while (escaped[size] != '\0') ++size;
    jbyteArray result = toArray(env, escaped, size);
    PQfreemem(escaped);
    return result;
}

}  // namespace

// PQescapeStringConn (conn not 0) or PQescapeString (conn 0) of `from` with `length` as a size_t,
// into a buffer of twice the text's bytes plus one, and 64 bytes more so that a write beyond that
// shows as a count above it instead of corrupting the heap. error[0] receives libpq's error flag
// (PQescapeStringConn only), text[0] the bytes written before the terminator.
PLAIN_ENTRY(jlong, escapeString)
(JNIEnv* env, jclass, jlong conn, jbyteArray from, jlong length, jintArray error, jobjectArray text) {
    std::vector<char> source = cString(env, from);
    std::vector<char> to(2 * (source.size() - 1) + 1 + 64, 'X');
    int flag = -1;
    size_t written = conn != 0 ? PQescapeStringConn(at<PGconn>(conn), to.data(), source.data(),
                                                    static_cast<size_t>(length), &flag)
                               : PQescapeString(to.data(), source.data(), static_cast<size_t>(length));
    jint flagValue = flag;
    env->SetIntArrayRegion(error, 0, 1, &flagValue);
    if (written < to.size()) env->SetObjectArrayElement(text, 0, toArray(env, to.data(), written));
    return static_cast<jlong>(written);
}

PLAIN_ENTRY(jbyteArray, escapeLiteral)(JNIEnv* env, jclass, jlong conn, jbyteArray str, jlong length) {
    return escapeAllocated(env, PQescapeLiteral, conn, str, length);
}

PLAIN_ENTRY(jbyteArray, escapeIdentifier)(JNIEnv* env, jclass, jlong conn, jbyteArray str, jlong length) {
    return escapeAllocated(env, PQescapeIdentifier, conn, str, length);
}

// PQsetvalue with a copy of `value` (null for a null array) and `len` as it is.
PLAIN_ENTRY(jint, setvalue)
(JNIEnv* env, jclass, jlong res, jint tup_num, jint field_num, jbyteArray value, jint len) {
    if (value == nullptr) return PQsetvalue(at<PGresult>(res), tup_num, field_num, nullptr, len);
    std::vector<char> text = cString(env, value);
    return PQsetvalue(at<PGresult>(res), tup_num, field_num, text.data(), len);
}

// The stored bytes of a field: PQgetlength bytes from PQgetvalue.
PLAIN_ENTRY(jbyteArray, value)(JNIEnv* env, jclass, jlong res, jint tup_num, jint field_num) {
    const PGresult* result = at<PGresult>(res);
    const int length = PQgetlength(result, tup_num, field_num);
    return toArray(env, PQgetvalue(result, tup_num, field_num), static_cast<size_t>(length));
}

// lo_read into a buffer of `len` bytes, or into none where len exceeds what libpq accepts (it
// refuses those before touching the buffer, which a buffer of that size could not be anyway).
PLAIN_ENTRY(jint, loRead)(JNIEnv*, jclass, jlong conn, jint fd, jlong len) {
    const auto count = static_cast<size_t>(len);
    if (count > static_cast<size_t>(INT_MAX)) return lo_read(at<PGconn>(conn), fd, nullptr, count);
    std::vector<char> buffer(count > 0 ? count : 1);
    return lo_read(at<PGconn>(conn), fd, buffer.data(), count);
}

// PQgetline into a buffer of `length` bytes (one byte for a length below 1).
PLAIN_ENTRY(jint, getline)(JNIEnv*, jclass, jlong conn, jint length) {
    std::vector<char> buffer(length > 0 ? static_cast<size_t>(length) : 1);
    return PQgetline(at<PGconn>(conn), buffer.data(), length);
}

// PQgetlineAsync into a buffer of `bufsize` bytes (one byte for 0); bufsize must not be negative.
PLAIN_ENTRY(jint, getlineAsync)(JNIEnv*, jclass, jlong conn, jint bufsize) {
    std::vector<char> buffer(bufsize > 0 ? static_cast<size_t>(bufsize) : 1);
    return PQgetlineAsync(at<PGconn>(conn), buffer.data(), bufsize);
}

// Sets the send buffer of the connection's socket to `bytes`, so that a test whose server stops
// reading fills it within a few calls, however far the system would let the buffer grow.
PLAIN_ENTRY(jboolean, limitSendBuffer)(JNIEnv*, jclass, jlong conn, jint bytes) {
    const int size = bytes;
#ifdef _WIN32
    const SOCKET socket = static_cast<SOCKET>(PQsocket(at<PGconn>(conn)));
#else
    const int socket = PQsocket(at<PGconn>(conn));
#endif
    return setsockopt(socket, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&size), sizeof size) == 0;
}
