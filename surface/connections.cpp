// The connections family: open, poll, reset and close connections, get and parse option lists,
// cancel a running command, read connection state and set per-connection and library-wide
// options. Every entry point forwards to the libpq function of its name through forward<>(),
// except PQconnectdbParams, which builds libpq's keyword and value lists from two Java arrays,
// and PQcancel, which gives libpq an error buffer of its own instead of the Java string's copy.
#include <libpq-fe.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bridge/export.h"
#include "bridge/handles.h"
#include "bridge/marshal.h"
#include "bridge/raise.h"
#include "bridge/text.h"
#include "surface/record_strings.h"

namespace tidewire {
namespace {

// The native keyword and value lists of one PQconnectdbParams call. Each list has one slot more
// than its Java array has elements, all null at first; for i below the keyword count, slot i of
// each list holds a private copy of element i, and the null slot after the last keyword ends both
// lists for libpq. Value elements at or beyond the keyword count are never read.
//
// Each element is copied out of the JVM as soon as it is converted, and its UTF-8 characters and
// local reference are given back at once, so no number of elements can exhaust the JVM's local
// reference table. The destructor frees every copy, then the keyword list, then the value list.
class ParameterLists {
public:
    ParameterLists() = default;
    ParameterLists(const ParameterLists&) = delete;
    ParameterLists& operator=(const ParameterLists&) = delete;
    ~ParameterLists();

    // Builds both lists. Returns false with a Java exception pending when an array is null, has a
    // null element, the values are fewer than the keywords, a conversion fails or memory runs out.
    bool build(JNIEnv* env, jobjectArray keywords, jobjectArray values) noexcept;

    const char* const* keywords() const noexcept { return keywords_; }
    const char* const* values() const noexcept { return values_; }

private:
    char** keywords_ = nullptr;
    char** values_ = nullptr;
    jsize filled_ = 0;  // slots of each list that may hold a copy
};

ParameterLists::~ParameterLists() {
    for (jsize i = 0; i < filled_; ++i) {
        std::free(keywords_[i]);
        std::free(values_[i]);
    }
    std::free(keywords_);
    std::free(values_);
}

// Stores in *slot a heap copy of element `index` of `array` (named `arrayName` in messages), as
// standard UTF-8.
bool copyElement(JNIEnv* env, jobjectArray array, const char* arrayName, jsize index, char** slot) noexcept {
    auto element = static_cast<jstring>(env->GetObjectArrayElement(array, index));
    if (element == nullptr) {
        if (env->ExceptionCheck()) return false;
        char message[64];
        std::snprintf(message, sizeof message, "%s[%ld] is null", arrayName, static_cast<long>(index));
        raise(env, kNullPointerCode, message);
        return false;
    }
    StringArg text;
    bool copied = text.convert(env, element);
    if (copied) {
        const std::size_t size = std::strlen(text.get()) + 1;
        *slot = static_cast<char*>(std::malloc(size));
        if (*slot != nullptr) {
            std::memcpy(*slot, text.get(), size);
        } else {
            raise(env, kOutOfMemoryCode, "out of memory copying a connection parameter");
            copied = false;
        }
    }
    // The characters are given back while the reference they were taken from still exists.
    text.release();
    env->DeleteLocalRef(element);
    return copied;
}

bool ParameterLists::build(JNIEnv* env, jobjectArray keywords, jobjectArray values) noexcept {
    if (keywords == nullptr) {
        raise(env, kNullPointerCode, "keywords is null");
        return false;
    }
    if (values == nullptr) {
        raise(env, kNullPointerCode, "values is null");
        return false;
    }
    const jsize keywordCount = env->GetArrayLength(keywords);
    const jsize valueCount = env->GetArrayLength(values);
    // libpq reads a value for every keyword, so a shorter value array would be read past its end.
    if (valueCount < keywordCount) {
        char message[96];
        std::snprintf(message, sizeof message, "values has %ld elements but keywords has %ld",
                      static_cast<long>(valueCount), static_cast<long>(keywordCount));
        raise(env, kIllegalArgumentCode, message);
        return false;
    }
    keywords_ = static_cast<char**>(std::calloc(static_cast<std::size_t>(keywordCount) + 1, sizeof(char*)));
    values_ = static_cast<char**>(std::calloc(static_cast<std::size_t>(valueCount) + 1, sizeof(char*)));
    if (keywords_ == nullptr || values_ == nullptr) {
        raise(env, kOutOfMemoryCode, "out of memory making the connection parameter lists");
        return false;
    }
    filled_ = keywordCount;
    for (jsize i = 0; i < keywordCount; ++i) {
        if (!copyElement(env, keywords, "keywords", i, &keywords_[i])) return false;
        if (!copyElement(env, values, "values", i, &values_[i])) return false;
    }
    return true;
}

// The smallest PQcancel error buffer. libpq takes the size it is told as unsigned, so a zero or
// negative size does not limit what it writes; its explanations fit in this many bytes.
constexpr int kMinimumCancelBuffer = 256;

// The error buffer of one PQcancel call: max(size, 256) zero-filled bytes, on the stack when that
// is enough. libpq appends to the text it wrote first, so the buffer must start as empty text.
class CancelErrorBuffer {
public:
    explicit CancelErrorBuffer(int size) noexcept : data_(local_) {
        if (size > kMinimumCancelBuffer)
            data_ = static_cast<char*>(std::calloc(static_cast<std::size_t>(size), 1));
    }
    CancelErrorBuffer(const CancelErrorBuffer&) = delete;
    CancelErrorBuffer& operator=(const CancelErrorBuffer&) = delete;
    ~CancelErrorBuffer() {
        if (data_ != local_) std::free(data_);
    }

    // Null only if a buffer larger than the minimum could not be had.
    char* get() noexcept { return data_; }

private:
    char local_[kMinimumCancelBuffer] = {};
    char* data_;
};

}  // namespace
}  // namespace tidewire

using tidewire::forward;

// --- Opening connections ---
TIDEWIRE_ENTRY(jlong, PQconnectdb)(JNIEnv* env, jclass, jstring conninfo) {
    return forward<PQconnectdb>(env, conninfo);
}
TIDEWIRE_ENTRY(jlong, PQconnectStart)(JNIEnv* env, jclass, jstring conninfo) {
    return forward<PQconnectStart>(env, conninfo);
}
// The lists are built in full before libpq is called; if they cannot be, libpq is not called and
// 0 is returned with the exception that says why.
TIDEWIRE_ENTRY(jlong, PQconnectdbParams)
(JNIEnv* env, jclass, jobjectArray keywords, jobjectArray values, jint expand_dbname) {
    tidewire::ParameterLists lists;
    if (!lists.build(env, keywords, values)) return 0;
    return tidewire::toHandle(PQconnectdbParams(lists.keywords(), lists.values(), expand_dbname));
}
TIDEWIRE_ENTRY(jlong, PQconnectStartParams)
(JNIEnv* env, jclass, jlong keywords, jlong values, jint expand_dbname) {
    return forward<PQconnectStartParams>(env, keywords, values, expand_dbname);
}
TIDEWIRE_ENTRY(jint, PQpingParams)(JNIEnv* env, jclass, jlong keywords, jlong values, jint expand_dbname) {
    return forward<PQpingParams>(env, keywords, values, expand_dbname);
}
TIDEWIRE_ENTRY(jint, PQping)(JNIEnv* env, jclass, jstring conninfo) { return forward<PQping>(env, conninfo); }
TIDEWIRE_ENTRY(jlong, PQsetdbLogin)
(JNIEnv* env, jclass, jstring pghost, jstring pgport, jstring pgoptions, jstring pgtty, jstring dbName,
 jstring login, jstring pwd) {
    return forward<PQsetdbLogin>(env, pghost, pgport, pgoptions, pgtty, dbName, login, pwd);
}

// --- Option lists ---
TIDEWIRE_ENTRY(jlong, PQconndefaults)(JNIEnv* env, jclass) { return forward<PQconndefaults>(env); }
// errmsg is the address of a pointer cell that libpq fills; the bridge never reads it.
TIDEWIRE_ENTRY(jlong, PQconninfoParse)(JNIEnv* env, jclass, jstring conninfo, jlong errmsg) {
    return forward<PQconninfoParse>(env, conninfo, errmsg);
}
TIDEWIRE_ENTRY(jlong, PQconninfo)(JNIEnv* env, jclass, jlong conn) { return forward<PQconninfo>(env, conn); }
// The list may hold strings that the record setters put there; those go with it.
TIDEWIRE_ENTRY(void, PQconninfoFree)(JNIEnv*, jclass, jlong connOptions, jobject) {
    tidewire::freeOptionList(tidewire::fromHandle<PQconninfoOption>(connOptions));
}

// --- Closing, resetting, polling ---
TIDEWIRE_ENTRY(void, PQfinish)(JNIEnv* env, jclass, jlong conn) { forward<PQfinish>(env, conn); }
TIDEWIRE_ENTRY(void, PQreset)(JNIEnv* env, jclass, jlong conn) { forward<PQreset>(env, conn); }
TIDEWIRE_ENTRY(jint, PQconnectPoll)(JNIEnv* env, jclass, jlong conn) {
    return forward<PQconnectPoll>(env, conn);
}
TIDEWIRE_ENTRY(jint, PQresetPoll)(JNIEnv* env, jclass, jlong conn) { return forward<PQresetPoll>(env, conn); }
TIDEWIRE_ENTRY(jint, PQresetStart)(JNIEnv* env, jclass, jlong conn) {
    return forward<PQresetStart>(env, conn);
}

// --- Cancelling ---
TIDEWIRE_ENTRY(jlong, PQgetCancel)(JNIEnv* env, jclass, jlong conn) {
    return forward<PQgetCancel>(env, conn);
}
TIDEWIRE_ENTRY(void, PQfreeCancel)(JNIEnv* env, jclass, jlong cancel) { forward<PQfreeCancel>(env, cancel); }
// libpq writes its explanation into a buffer of the bridge's own, never into the JVM's copy of
// errbuf (which may be shorter than errbufsize, or null); the text is discarded and only libpq's
// answer returns. errbufsize reaches libpq unchanged.
TIDEWIRE_ENTRY(jint, PQcancel)(JNIEnv* env, jclass, jlong cancel, jstring, jint errbufsize) {
    tidewire::CancelErrorBuffer buffer(errbufsize);
    char* errbuf = buffer.get();
    if (errbuf == nullptr) {
        tidewire::raise(env, tidewire::kOutOfMemoryCode, "out of memory making the cancel error buffer");
        return 0;
    }
    return PQcancel(tidewire::fromHandle<PGcancel>(cancel), errbuf, errbufsize);
}
TIDEWIRE_ENTRY(jint, PQrequestCancel)(JNIEnv* env, jclass, jlong conn) {
    return forward<PQrequestCancel>(env, conn);
}

// --- Connection state ---
TIDEWIRE_ENTRY(jlong, PQgetssl)(JNIEnv* env, jclass, jlong conn) { return forward<PQgetssl>(env, conn); }
TIDEWIRE_ENTRY(jint, PQprotocolVersion)(JNIEnv* env, jclass, jlong conn) {
    return forward<PQprotocolVersion>(env, conn);
}
TIDEWIRE_ENTRY(jint, PQserverVersion)(JNIEnv* env, jclass, jlong conn) {
    return forward<PQserverVersion>(env, conn);
}
TIDEWIRE_ENTRY(jint, PQsocket)(JNIEnv* env, jclass, jlong conn) { return forward<PQsocket>(env, conn); }
TIDEWIRE_ENTRY(jint, PQbackendPID)(JNIEnv* env, jclass, jlong conn) {
    return forward<PQbackendPID>(env, conn);
}
TIDEWIRE_ENTRY(jint, PQconnectionNeedsPassword)(JNIEnv* env, jclass, jlong conn) {
    return forward<PQconnectionNeedsPassword>(env, conn);
}
TIDEWIRE_ENTRY(jint, PQconnectionUsedPassword)(JNIEnv* env, jclass, jlong conn) {
    return forward<PQconnectionUsedPassword>(env, conn);
}
TIDEWIRE_ENTRY(jint, PQclientEncoding)(JNIEnv* env, jclass, jlong conn) {
    return forward<PQclientEncoding>(env, conn);
}
TIDEWIRE_ENTRY(jint, PQisnonblocking)(JNIEnv* env, jclass, jlong conn) {
    return forward<PQisnonblocking>(env, conn);
}
TIDEWIRE_ENTRY(jint, PQflush)(JNIEnv* env, jclass, jlong conn) { return forward<PQflush>(env, conn); }
TIDEWIRE_ENTRY(jint, PQstatus)(JNIEnv* env, jclass, jlong conn) { return forward<PQstatus>(env, conn); }
TIDEWIRE_ENTRY(jint, PQtransactionStatus)(JNIEnv* env, jclass, jlong conn) {
    return forward<PQtransactionStatus>(env, conn);
}
TIDEWIRE_ENTRY(jstring, PQdb)(JNIEnv* env, jclass, jlong conn) { return forward<PQdb>(env, conn); }
TIDEWIRE_ENTRY(jstring, PQuser)(JNIEnv* env, jclass, jlong conn) { return forward<PQuser>(env, conn); }
TIDEWIRE_ENTRY(jstring, PQpass)(JNIEnv* env, jclass, jlong conn) { return forward<PQpass>(env, conn); }
TIDEWIRE_ENTRY(jstring, PQhost)(JNIEnv* env, jclass, jlong conn) { return forward<PQhost>(env, conn); }
TIDEWIRE_ENTRY(jstring, PQport)(JNIEnv* env, jclass, jlong conn) { return forward<PQport>(env, conn); }
TIDEWIRE_ENTRY(jstring, PQtty)(JNIEnv* env, jclass, jlong conn) { return forward<PQtty>(env, conn); }
TIDEWIRE_ENTRY(jstring, PQoptions)(JNIEnv* env, jclass, jlong conn) { return forward<PQoptions>(env, conn); }
TIDEWIRE_ENTRY(jstring, PQerrorMessage)(JNIEnv* env, jclass, jlong conn) {
    return forward<PQerrorMessage>(env, conn);
}
TIDEWIRE_ENTRY(jstring, PQparameterStatus)(JNIEnv* env, jclass, jlong conn, jstring paramName) {
    return forward<PQparameterStatus>(env, conn, paramName);
}

// --- Per-connection settings ---
TIDEWIRE_ENTRY(jint, PQsetClientEncoding)(JNIEnv* env, jclass, jlong conn, jstring encoding) {
    return forward<PQsetClientEncoding>(env, conn, encoding);
}
TIDEWIRE_ENTRY(jint, PQsetnonblocking)(JNIEnv* env, jclass, jlong conn, jint arg) {
    return forward<PQsetnonblocking>(env, conn, arg);
}
TIDEWIRE_ENTRY(jint, PQsetErrorVerbosity)(JNIEnv* env, jclass, jlong conn, jint verbosity) {
    return forward<PQsetErrorVerbosity>(env, conn, verbosity);
}
TIDEWIRE_ENTRY(void, PQtrace)(JNIEnv* env, jclass, jlong conn, jlong debug_port) {
    forward<PQtrace>(env, conn, debug_port);
}
TIDEWIRE_ENTRY(void, PQuntrace)(JNIEnv* env, jclass, jlong conn) { forward<PQuntrace>(env, conn); }
// proc, arg and the previous handler travel as handles, like any other pointer.
TIDEWIRE_ENTRY(jlong, PQsetNoticeReceiver)(JNIEnv* env, jclass, jlong conn, jlong proc, jlong arg) {
    return forward<PQsetNoticeReceiver>(env, conn, proc, arg);
}
TIDEWIRE_ENTRY(jlong, PQsetNoticeProcessor)(JNIEnv* env, jclass, jlong conn, jlong proc, jlong arg) {
    return forward<PQsetNoticeProcessor>(env, conn, proc, arg);
}

// --- Library-wide settings ---
TIDEWIRE_ENTRY(jlong, PQregisterThreadLock)(JNIEnv* env, jclass, jlong newhandler) {
    return forward<PQregisterThreadLock>(env, newhandler);
}
TIDEWIRE_ENTRY(void, PQinitSSL)(JNIEnv* env, jclass, jint do_init) { forward<PQinitSSL>(env, do_init); }
TIDEWIRE_ENTRY(void, PQinitOpenSSL)(JNIEnv* env, jclass, jint do_ssl, jint do_crypto) {
    forward<PQinitOpenSSL>(env, do_ssl, do_crypto);
}
TIDEWIRE_ENTRY(jint, PQisthreadsafe)(JNIEnv* env, jclass) { return forward<PQisthreadsafe>(env); }
