// The logical replication streaming run. One call of logstream starts decoding from a slot with
// START_REPLICATION ... LOGICAL on a replication connection, takes the change stream in COPY-both
// mode, hands the text and position of every change to the change receiver, keeps the stream
// context told of the positions it has seen, and sends a standby status update whenever the
// status interval has passed since the last one. It ends when the server ends the stream, on an
// error, when a keepalive asks for a reply, or when the stream context asks for an abort; then it
// reports the end through setErrorReportedByLPQWrapper(true) and returns, leaving the connection
// open.
//
// Another thread may confirm positions with sendFeedback meanwhile. Both meet in the stream
// context, whose getters the run calls afresh in every pass, in the table of runs (messages.h),
// and in the monitor of the LTideWire class object. That monitor is one lock for every connection
// in the JVM, so the run holds it for every use of the connection but only around libpq calls that
// do not wait (the connection is non-blocking for the run), never while it waits for the socket
// and never while it calls into Java. Every wait lasts at most half a second before the run looks
// at the abort request again, and the end of the stream is given a bounded time, so one server
// that stops answering can hold up only its own run, and only until its abort.
//
// A run may last for months without returning to Java, so it holds a small, bounded number of
// message buffers (those taken from libpq in one hold of the monitor, HeldMessages), a few local
// references (the current change's text, and the text buffer of ChangeText) and looks its methods
// up once.
#include <libpq-fe.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <initializer_list>
#include <memory>

#ifdef _WIN32
#include <winsock2.h>
#else
#include <poll.h>
#endif

// pqexpbuffer.h marks its printf-like functions with this macro of PostgreSQL's own headers.
#ifndef pg_attribute_printf
#if defined(__GNUC__)
#define pg_attribute_printf(f, a) __attribute__((format(printf, f, a)))
#else
#define pg_attribute_printf(f, a)
#endif
#endif
extern "C" {
#include <pqexpbuffer.h>
}

#include "bridge/diag.h"
#include "bridge/export.h"
#include "bridge/handles.h"
#include "bridge/raise.h"
#include "bridge/text.h"
#include "streaming/coalesce.h"
#include "streaming/messages.h"
#include "streaming/socket_error.h"

namespace tidewire {
namespace {

constexpr std::int32_t kStatusIntervalMs = 10000;
// What the stream context's last status time holds before any status update was sent.
constexpr Timestamp kNoStatus = -1;
constexpr std::size_t kMaxSlotNameLength = 63;
constexpr const char* kFinalLine = "inside libpq logstream, error flag set!\n";

// The Java objects of one run and the methods the run calls on them, looked up once at its start.
// Each call describes and clears an exception the method throws (describeThrown), so the run goes
// on with what the call returned and never calls JNI with an exception pending.
struct StreamJava {
    JNIEnv* env = nullptr;
    jobject receiver = nullptr;
    jobject context = nullptr;
    jmethodID dataReceivedId = nullptr;
    jmethodID setOutputWrittenLSNId = nullptr;
    jmethodID setLastSyncLsnId = nullptr;
    jmethodID getLastSyncLsnId = nullptr;
    jmethodID getLastConsumedLSNId = nullptr;
    jmethodID setLastStatusId = nullptr;
    jmethodID getLastStatusId = nullptr;
    jmethodID isCallToAbortStreamingId = nullptr;
    jmethodID setCallToAbortStreamingId = nullptr;
    jmethodID isIncludeTimestampId = nullptr;
    jmethodID isOnlyLocalId = nullptr;
    jmethodID isSkipEmptyXactsId = nullptr;
    jmethodID setErrorReportedByLPQWrapperId = nullptr;

    void dataReceived(jstring text, Lsn position) const {
        env->CallVoidMethod(receiver, dataReceivedId, text, static_cast<jlong>(position));
        describeThrown(env);
    }
    void setOutputWrittenLSN(Lsn lsn) const { setLong(setOutputWrittenLSNId, static_cast<jlong>(lsn)); }
    void setLastSyncLsn(Lsn lsn) const { setLong(setLastSyncLsnId, static_cast<jlong>(lsn)); }
    Lsn getLastSyncLsn() const { return static_cast<Lsn>(getLong(getLastSyncLsnId)); }
    Lsn getLastConsumedLSN() const { return static_cast<Lsn>(getLong(getLastConsumedLSNId)); }
    void setLastStatus(Timestamp time) const { setLong(setLastStatusId, time); }
    Timestamp getLastStatus() const { return getLong(getLastStatusId); }
    bool isCallToAbortStreaming() const { return getBoolean(isCallToAbortStreamingId); }
    void setCallToAbortStreaming(bool value) const { setBoolean(setCallToAbortStreamingId, value); }
    bool isIncludeTimestamp() const { return getBoolean(isIncludeTimestampId); }
    bool isOnlyLocal() const { return getBoolean(isOnlyLocalId); }
    bool isSkipEmptyXacts() const { return getBoolean(isSkipEmptyXactsId); }
    void setErrorReportedByLPQWrapper(bool value) const { setBoolean(setErrorReportedByLPQWrapperId, value); }

private:
    void setLong(jmethodID method, jlong value) const {
        env->CallVoidMethod(context, method, value);
        describeThrown(env);
    }
    jlong getLong(jmethodID method) const {
        const jlong value = env->CallLongMethod(context, method);
        describeThrown(env);
        return value;
    }
    void setBoolean(jmethodID method, bool value) const {
        env->CallVoidMethod(context, method, static_cast<jboolean>(value ? JNI_TRUE : JNI_FALSE));
        describeThrown(env);
    }
    bool getBoolean(jmethodID method) const {
        const jboolean value = env->CallBooleanMethod(context, method);
        describeThrown(env);
        return value != JNI_FALSE;
    }
};

struct ContextMethod {
    const char* name;
    const char* signature;
    jmethodID StreamJava::*id;
};

// The stream context's methods, in the order they are looked up.
constexpr ContextMethod kContextMethods[] = {
    {"setOutputWrittenLSN", "(J)V", &StreamJava::setOutputWrittenLSNId},
    {"setLastSyncLsn", "(J)V", &StreamJava::setLastSyncLsnId},
    {"getLastSyncLsn", "()J", &StreamJava::getLastSyncLsnId},
    {"getLastConsumedLSN", "()J", &StreamJava::getLastConsumedLSNId},
    {"setLastStatus", "(J)V", &StreamJava::setLastStatusId},
    {"getLastStatus", "()J", &StreamJava::getLastStatusId},
    {"isCallToAbortStreaming", "()Z", &StreamJava::isCallToAbortStreamingId},
    {"setCallToAbortStreaming", "(Z)V", &StreamJava::setCallToAbortStreamingId},
    {"isIncludeTimestamp", "()Z", &StreamJava::isIncludeTimestampId},
    {"isOnlyLocal", "()Z", &StreamJava::isOnlyLocalId},
    {"isSkipEmptyXacts", "()Z", &StreamJava::isSkipEmptyXactsId},
    {"setErrorReportedByLPQWrapper", "(Z)V", &StreamJava::setErrorReportedByLPQWrapperId},
};

// The Java side's way to a change's string. Making a string in native code (NewStringUTF) scans
// and converts the text inside the JVM and costs several times what the string constructor does
// in Java; so when the receiver is a ChangeReceiver and the interface has its delivery helpers, a
// change of plain ASCII text is copied into a byte array kept for the run and handed to a helper,
// which makes the string (Latin-1, which is ASCII for these bytes) and calls the same
// dataReceived. When the stream context is a StreamContext as well, the helper first stores the
// written position with its setOutputWrittenLSN, sparing the run one more call into the JVM per
// change; an exception that setter throws comes back to the run, which describes it as it does
// every other before the change is delivered. Any other receiver or text, and text longer than
// kMaxBufferedText, goes the native way, and so does a change whose string the helper has no
// memory for (that way reports the failure and ends the stream rather than skip the change).
// Either way the context and the receiver see the same calls in the same order, with the same
// string and position, and their exceptions are treated alike.
class ChangeText {
public:
    static constexpr jsize kMaxBufferedText = 1 << 20;

    // What became of a change offered to deliver().
    enum class Outcome {
        kNative,     // not taken: the position is still to be stored and the change delivered
        kDelivered,  // the position was stored and the change delivered
        kStringLeft  // the position was stored, the change is still to be delivered
    };

    ChangeText() = default;
    ChangeText(const ChangeText&) = delete;
    ChangeText& operator=(const ChangeText&) = delete;
    ~ChangeText() {
        for (jobject held : {static_cast<jobject>(buffer_), static_cast<jobject>(interface_),
                             static_cast<jobject>(throwable_)}) {
            if (held != nullptr) env_->DeleteLocalRef(held);
        }
    }

    // Finds the helpers for `receiver` and `context`; without them (a receiver of another kind,
    // or a ChangeReceiver interface without the helpers) every change goes the native way. Leaves
    // no exception pending.
    void prepare(JNIEnv* env, jobject receiver, jobject context) {
        env_ = env;
        jclass found = findClass("com/velk/replication/backend/lpq/ChangeReceiver");
        if (found == nullptr) return;
        if (env->IsInstanceOf(receiver, found)) {
            deliverId_ = staticMethod(found, "deliver", "(Lcom/velk/replication/backend/lpq/ChangeReceiver;[BIJ)Z");
        }
        if (deliverId_ == nullptr) {
            env->DeleteLocalRef(found);
            return;
        }
        interface_ = found;
        jclass contextClass = findClass("com/velk/replication/backend/lpq/StreamContext");
        throwable_ = findClass("java/lang/Throwable");
        if (contextClass != nullptr && throwable_ != nullptr && env->IsInstanceOf(context, contextClass)) {
            deliverAtId_ = staticMethod(interface_, "deliver",
                                        "(Lcom/velk/replication/backend/lpq/ChangeReceiver;"
                                        "Lcom/velk/replication/backend/lpq/StreamContext;[BIJ)Ljava/lang/Object;");
        }
        if (contextClass != nullptr) env->DeleteLocalRef(contextClass);
    }

    // Stores the written position and hands the change's `length` bytes of text to the receiver
    // through the helpers, as far as that way is open for them (see above). Exceptions are
    // described and cleared.
    Outcome deliver(const StreamJava& java, const char* text, std::size_t length, Lsn position) {
        if (deliverId_ == nullptr || length > static_cast<std::size_t>(kMaxBufferedText)) return Outcome::kNative;
        if (text[length] != '\0' || !isPlainAscii(text, length)) return Outcome::kNative;
        const jsize size = static_cast<jsize>(length);
        if (size > capacity_ && !grow(size)) return Outcome::kNative;
        env_->SetByteArrayRegion(buffer_, 0, size, reinterpret_cast<const jbyte*>(text));
        if (deliverAtId_ == nullptr) {
            java.setOutputWrittenLSN(position);
            return toReceiver(java, size, position);
        }
        jobject answer = env_->CallStaticObjectMethod(interface_, deliverAtId_, java.receiver, java.context, buffer_,
                                                      size, static_cast<jlong>(position));
        if (env_->ExceptionCheck()) {
            // Thrown once the string was made (by dataReceived): the change counts as delivered,
            // as on the native way.
            describeThrown(env_);
            return Outcome::kDelivered;
        }
        if (answer == nullptr) return Outcome::kDelivered;
        if (!env_->IsInstanceOf(answer, throwable_)) {
            // No memory for the string in Java.
            env_->DeleteLocalRef(answer);
            return Outcome::kStringLeft;
        }
        // setOutputWrittenLSN threw: described now, before the change is delivered.
        env_->Throw(static_cast<jthrowable>(answer));
        env_->DeleteLocalRef(answer);
        describeThrown(env_);
        return toReceiver(java, size, position);
    }

private:
    jclass findClass(const char* name) {
        jclass found = env_->FindClass(name);
        if (found == nullptr) env_->ExceptionClear();
        return found;
    }
    jmethodID staticMethod(jclass owner, const char* name, const char* signature) {
        jmethodID id = env_->GetStaticMethodID(owner, name, signature);
        if (id == nullptr) env_->ExceptionClear();
        return id;
    }

    // The receiver's helper alone, for the text now in the buffer.
    Outcome toReceiver(const StreamJava& java, jsize size, Lsn position) {
        const jboolean made = env_->CallStaticBooleanMethod(interface_, deliverId_, java.receiver, buffer_, size,
                                                            static_cast<jlong>(position));
        if (env_->ExceptionCheck()) {
            describeThrown(env_);  // thrown by dataReceived
            return Outcome::kDelivered;
        }
        return made != JNI_FALSE ? Outcome::kDelivered : Outcome::kStringLeft;
    }

    // A buffer of at least `size` bytes, doubling so that a run settles on its largest change
    // soon; false (nothing pending) if the JVM has no memory for it.
    bool grow(jsize size) {
        jsize capacity = std::max<jsize>(4096, capacity_);
        while (capacity < size) capacity = capacity > kMaxBufferedText / 2 ? kMaxBufferedText : capacity * 2;
        jbyteArray larger = env_->NewByteArray(capacity);
        if (larger == nullptr) {
            env_->ExceptionClear();
            return false;
        }
        if (buffer_ != nullptr) env_->DeleteLocalRef(buffer_);
        buffer_ = larger;
        capacity_ = capacity;
        return true;
    }

    JNIEnv* env_ = nullptr;
    jclass interface_ = nullptr;
    jclass throwable_ = nullptr;
    jmethodID deliverId_ = nullptr;
    jmethodID deliverAtId_ = nullptr;
    jbyteArray buffer_ = nullptr;
    jsize capacity_ = 0;
};

// Looks up dataReceived on the receiver's class and the stream context's methods on the context's
// class. On the first method missing it stops, since GetMethodID has left NoSuchMethodError
// pending and no further lookup may be made, and raises "method not found" in its place. A null
// receiver or context raises NullPointerException. Returns false after a raise.
bool lookUpMethods(JNIEnv* env, jobject receiver, jobject context, StreamJava* java) {
    if (receiver == nullptr || context == nullptr) {
        raise(env, kNullPointerCode, "logstream needs a change receiver and a stream context");
        return false;
    }
    java->env = env;
    java->receiver = receiver;
    java->context = context;
    jclass receiverClass = env->GetObjectClass(receiver);
    java->dataReceivedId = env->GetMethodID(receiverClass, "dataReceived", "(Ljava/lang/String;J)V");
    env->DeleteLocalRef(receiverClass);
    bool found = java->dataReceivedId != nullptr;
    if (found) {
        jclass contextClass = env->GetObjectClass(context);
        for (const ContextMethod& method : kContextMethods) {
            java->*method.id = env->GetMethodID(contextClass, method.name, method.signature);
            if (java->*method.id == nullptr) {
                found = false;
                break;
            }
        }
        env->DeleteLocalRef(contextClass);
    }
    if (!found) raise(env, kMethodNotFoundCode, "method not found");
    return found;
}

// Slot names are 1 to 63 lower-case letters, digits and underscores. The name goes between the
// double quotes of the replication command, so a name outside that rule is never sent: no text
// from Java can change what the command does.
bool isValidSlotName(const char* name) {
    std::size_t length = 0;
    for (; name[length] != '\0'; ++length) {
        const char c = name[length];
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
        if (!allowed || length == kMaxSlotNameLength) return false;
    }
    return length > 0;
}

// The message that PQgetCopyData returned last. libpq allocated it; it is freed before the next
// one is taken and when the run ends.
class CopyMessage {
public:
    CopyMessage() = default;
    CopyMessage(const CopyMessage&) = delete;
    CopyMessage& operator=(const CopyMessage&) = delete;
    ~CopyMessage() { reset(); }

    void reset() {
        if (buffer_ != nullptr) PQfreemem(buffer_);
        buffer_ = nullptr;
    }
    // Where PQgetCopyData stores the next message; call after reset().
    char** slot() { return &buffer_; }
    const char* bytes() const { return buffer_; }

private:
    char* buffer_ = nullptr;
};

// The messages taken from libpq in one hold of the class monitor and not yet acted upon, in the
// order the server sent them, followed perhaps by the answer that ended the taking (the end of the
// COPY stream, or a failure with its text). Taking every message that libpq holds complete at
// once spares the run a monitor entry per message, which is what makes streams on many
// connections in one JVM wait for each other; at most kMaxHeldMessages and about kMaxHeldBytes
// are held, so that memory stays small and an abort request, read once per message as before,
// is acted upon as soon. Each message is handed on to a CopyMessage in turn; what is left is
// freed when the run ends.
class HeldMessages {
public:
    static constexpr int kMaxHeldMessages = 64;
    static constexpr std::size_t kMaxHeldBytes = 1 << 20;

    HeldMessages() = default;
    HeldMessages(const HeldMessages&) = delete;
    HeldMessages& operator=(const HeldMessages&) = delete;
    ~HeldMessages() {
        for (int i = next_; i < count_; ++i) PQfreemem(buffers_[i]);
    }

    // True while a message or an ending answer is waiting to be acted upon.
    bool any() const { return next_ < count_ || ended_; }

    // With the class monitor held and nothing held: takes the messages that libpq holds complete,
    // up to the bounds, and the answer that ended the taking if it was the end of the stream or a
    // failure.
    void fill(PGconn* conn) {
        next_ = count_ = 0;
        std::size_t bytes = 0;
        while (count_ < kMaxHeldMessages && bytes < kMaxHeldBytes) {
            char* buffer = nullptr;
            const std::size_t before = errorLength(conn);
            const int length = PQgetCopyData(conn, &buffer, 1);
            if (length > 0) {
                buffers_[count_] = buffer;
                lengths_[count_++] = length;
                bytes += static_cast<std::size_t>(length);
                continue;
            }
            if (length < 0) {
                ended_ = true;
                endLength_ = length;
                if (length == -2) endFailure_.capture(conn, before);
            }
            return;
        }
    }

    // The next answer, as PQgetCopyData would have given it: a message (moved into `message`,
    // which must be empty), then the ending answer, then 0.
    int take(CopyMessage* message, ErrorText* failure) {
        if (next_ < count_) {
            *message->slot() = buffers_[next_];
            return lengths_[next_++];
        }
        if (!ended_) return 0;
        ended_ = false;
        if (endLength_ == -2) *failure = endFailure_;
        return endLength_;
    }

private:
    char* buffers_[kMaxHeldMessages] = {};
    int lengths_[kMaxHeldMessages] = {};
    int next_ = 0;
    int count_ = 0;
    bool ended_ = false;
    int endLength_ = 0;
    ErrorText endFailure_;
};

struct PluginOptions {
    bool includeTimestamp;
    bool onlyLocal;
    bool skipEmptyXacts;
};

using CommandBuffer = std::unique_ptr<PQExpBufferData, decltype(&destroyPQExpBuffer)>;

// Writes the message for a failed MonitorEnter, after the JVM's own exception.
void reportMonitorFailure(JNIEnv* env) {
    describeThrown(env);
    diag(translated("%s: could not enter the monitor of the LTideWire class\n"), kProgramName);
}

// The stop condition of the waits while the run streams or starts: the stream context's abort
// request, read outside the monitor before each wait.
struct AbortRequested {
    const StreamJava* java;
    bool operator()() const { return java->isCallToAbortStreaming(); }
};

// The connection's part in one run: from the replication command to the end of the run it is in
// non-blocking mode, so that no libpq call made under the class monitor ever waits for the socket,
// and it is registered in the table of runs (messages.h). Both are undone when the run ends. A
// connection that still holds unsent data then (its server stopped reading) cannot go back to
// blocking mode and stays non-blocking; the caller closes it.
class RunConnection {
public:
    RunConnection(JNIEnv* env, jclass lock, PGconn* conn) : env_(env), lock_(lock), conn_(conn) {}
    RunConnection(const RunConnection&) = delete;
    RunConnection& operator=(const RunConnection&) = delete;
    ~RunConnection() {
        if (!begun_) return;
        ClassMonitor monitor(env_, lock_);
        if (!monitor.held()) {
            reportMonitorFailure(env_);
            return;
        }
        unregisterRun(conn_);
        if (!wasNonblocking_) PQsetnonblocking(conn_, 0);
    }
    // Called with the class monitor held, before the replication command is sent.
    void begin() {
        wasNonblocking_ = PQisnonblocking(conn_) != 0;
        PQsetnonblocking(conn_, 1);
        registerRun(conn_);
        begun_ = true;
    }

private:
    JNIEnv* env_;
    jclass lock_;
    PGconn* conn_;
    bool begun_ = false;
    bool wasNonblocking_ = false;
};

// A wait without a deadline ends only at its stop condition.
constexpr Timestamp kNoDeadline = INT64_MAX;

enum class Awaited { kResult, kStopped, kTimedOut, kFailed };

// Takes the connection's next result (null when there is none left) into `result`, never waiting
// under the class monitor: it reads what has arrived with PQconsumeInput and takes the result once
// PQisBusy says it is complete, waiting for the socket outside the monitor between tries, in slices
// of at most kWaitSliceMs. Ends at `deadline` or when stopRequested() says true. `connError` gets a
// copy of the connection's error message as it was when the result was taken. kFailed comes after
// the failure was reported.
template <typename StopRequested>
Awaited awaitResult(JNIEnv* env, jclass lock, PGconn* conn, Timestamp deadline, StopRequested stopRequested,
                    PGresult** result, ErrorText* connError) {
    for (;;) {
        bool ready;
        bool unsent;
        int socket;
        {
            ClassMonitor monitor(env, lock);
            if (!monitor.held()) {
                reportMonitorFailure(env);
                return Awaited::kFailed;
            }
            unsent = PQflush(conn) > 0;
            // A failure here shows in the result that PQgetResult then gives.
            PQconsumeInput(conn);
            // A broken connection has lost its socket, and PQgetResult answers at once with the error.
            ready = PQisBusy(conn) == 0 || PQstatus(conn) == CONNECTION_BAD;
            if (ready) {
                *result = PQgetResult(conn);
                connError->capture(conn, 0);
            }
            socket = PQsocket(conn);
        }
        if (ready) return Awaited::kResult;
        if (stopRequested()) return Awaited::kStopped;
        const Timestamp now = currentTimestamp();
        if (now >= deadline) return Awaited::kTimedOut;
        const int slice = deadline == kNoDeadline ? kWaitSliceMs : sliceUntil(now, deadline);
        if (waitForSocketEvents(socket, true, unsent, slice) < 0) {
            // Read before anything else can touch the error.
            const int error = lastSocketError();
            diag(translated("%s: select() failed: %s\n"), kProgramName, describeSocketError(error).text);
            return Awaited::kFailed;
        }
    }
}

// After a refused replication command the server still sends the rest of its answer; takes and
// drops it up to its end, so that the connection is idle again for the caller, unless the stop
// condition or the deadline comes first.
template <typename StopRequested>
void discardResults(JNIEnv* env, jclass lock, PGconn* conn, Timestamp deadline, StopRequested stopRequested) {
    for (;;) {
        PGresult* result = nullptr;
        ErrorText ignored;
        if (awaitResult(env, lock, conn, deadline, stopRequested, &result, &ignored) != Awaited::kResult)
            return;
        if (result == nullptr) return;
        const ExecStatusType status = PQresultStatus(result);
        PQclear(result);
        // libpq answers every call with a COPY result while the connection is in COPY mode.
        if (status == PGRES_COPY_BOTH || status == PGRES_COPY_OUT || status == PGRES_COPY_IN) return;
    }
}

// Sends the replication command for `slot` at `start` with the chosen plugin options, and waits for
// its answer outside the class monitor for as long as the stream context asks for no abort.
// Returns true once the server has switched to COPY-both mode; otherwise it has reported why.
bool startReplication(JNIEnv* env, jclass lock, PGconn* conn, const char* slot, Lsn start,
                      const PluginOptions& options, const StreamJava& java, RunConnection* run) {
    CommandBuffer command(createPQExpBuffer(), &destroyPQExpBuffer);
    if (command == nullptr) {
        diag(translated("%s: out of memory\n"), kProgramName);
        return false;
    }
    appendPQExpBuffer(command.get(), "START_REPLICATION SLOT \"%s\" LOGICAL %s", slot,
                      formatLsn(start).c_str());
    const struct {
        bool wanted;
        const char* text;
    } optionTexts[] = {
        {options.includeTimestamp, "\"include-timestamp\" 'true'"},
        {options.onlyLocal, "\"only-local\" 'true'"},
        {options.skipEmptyXacts, "\"skip-empty-xacts\" 'true'"},
    };
    const char* separator = "(";
    for (const auto& option : optionTexts) {
        if (!option.wanted) continue;
        appendPQExpBufferStr(command.get(), separator);
        appendPQExpBufferStr(command.get(), option.text);
        separator = ",";
    }
    if (separator[0] == ',') appendPQExpBufferChar(command.get(), ')');
    if (PQExpBufferBroken(command.get())) {
        diag(translated("%s: out of memory\n"), kProgramName);
        return false;
    }

    bool sent;
    ErrorText refusal;
    {
        ClassMonitor monitor(env, lock);
        if (!monitor.held()) {
            reportMonitorFailure(env);
            return false;
        }
        if (conn != nullptr) run->begin();
        // Non-blocking: this queues the command and sends what the socket takes at once.
        sent = PQsendQuery(conn, command->data) != 0;
        if (!sent) refusal.capture(conn, 0);
    }
    if (!sent) {
        diag(translated("%s: could not send replication command \"%s\": %s\n"), kProgramName, command->data,
             refusal.c_str());
        return false;
    }

    PGresult* result = nullptr;
    ErrorText connError;
    const AbortRequested abortRequested{&java};
    switch (awaitResult(env, lock, conn, kNoDeadline, abortRequested, &result, &connError)) {
        case Awaited::kResult:
            break;
        case Awaited::kStopped:
            diag(
                translated("%s: abort requested before the server answered the replication command \"%s\"\n"),
                kProgramName, command->data);
            return false;
        case Awaited::kTimedOut:
        case Awaited::kFailed:
            return false;
    }
    if (PQresultStatus(result) != PGRES_COPY_BOTH) {
        // Without a result (no memory, no connection) only the connection can say why.
        const char* reason = result != nullptr ? PQresultErrorMessage(result) : connError.c_str();
        diag(translated("%s: could not send replication command \"%s\": %s\n"), kProgramName, command->data,
             reason);
        PQclear(result);
        if (conn != nullptr) {
            discardResults(env, lock, conn, deadlineAfter(currentTimestamp(), kSendWaitMs), abortRequested);
        }
        return false;
    }
    PQclear(result);
    diagAt(DiagLevel::kInfo, translated("%s: initiated streaming\n"), kProgramName);
    return true;
}

// Reports that the server did not end the stream in the time it has after this side's end of the
// COPY stream. The run then ends without waiting longer; the connection is left as it is.
void reportUnendedStream() {
    diag(translated("%s: the server did not end the stream within %d s of the end-of-streaming message; "
                    "leaving the connection as it is\n"),
         kProgramName, kSendWaitMs / 1000);
}

// After this side has ended the COPY stream, the server goes on sending until it reads that end.
// Reads and drops what it still sends, up to its own end of the stream, so that the connection
// returns to an idle state and an error sent meanwhile is still seen. Returns false, having
// reported it, when `deadline` came first.
bool drainCopyOut(JNIEnv* env, jclass lock, PGconn* conn, Timestamp deadline) {
    for (;;) {
        int length;
        int socket;
        ErrorText failure;
        {
            ClassMonitor monitor(env, lock);
            if (!monitor.held()) {
                reportMonitorFailure(env);
                return true;
            }
            // A server that closed the connection has left no socket to wait on; the closing
            // result that follows carries libpq's reason.
            if (PQconsumeInput(conn) == 0 || PQstatus(conn) == CONNECTION_BAD) return true;
            const std::size_t before = errorLength(conn);
            do {
                char* buffer = nullptr;
                length = PQgetCopyData(conn, &buffer, 1);
                if (length > 0) PQfreemem(buffer);
            } while (length > 0);
            if (length == -2) failure.capture(conn, before);
            socket = PQsocket(conn);
        }
        if (length == -1) return true;
        if (length == -2) {
            diag(translated("%s: could not read COPY data: %s"), kProgramName, failure.c_str());
            return true;
        }
        const Timestamp now = currentTimestamp();
        if (now >= deadline) {
            reportUnendedStream();
            return false;
        }
        if (waitForSocketEvents(socket, true, false, sliceUntil(now, deadline)) < 0) {
            // Read before anything else can touch the error.
            const int error = lastSocketError();
            diag(translated("%s: select() failed: %s\n"), kProgramName, describeSocketError(error).text);
            return false;
        }
    }
}

// Closes the COPY stream and collects the server's closing results: perhaps a result set, then
// the final status, then nothing. Each problem is reported and none stops the closing; only one
// result after the final status is taken, since libpq answers a connection still in COPY mode
// with a COPY result on every call. The server has kSendWaitMs from now to take this side's end of
// the stream and to end its own; past that the closing is reported and given up.
void endStreaming(JNIEnv* env, jclass lock, PGconn* conn) {
    const Timestamp deadline = deadlineAfter(currentTimestamp(), kSendWaitMs);
    int flushed = -1;
    ErrorText failure;
    {
        ClassMonitor monitor(env, lock);
        if (!monitor.held()) {
            reportMonitorFailure(env);
            return;
        }
        const std::size_t before = errorLength(conn);
        if (PQputCopyEnd(conn, nullptr) > 0) flushed = PQflush(conn);
        if (flushed < 0) failure.capture(conn, before);
    }
    if (flushed > 0) {
        switch (flushWithin(env, lock, conn, deadline, NeverStop{}, &failure)) {
            case FlushOutcome::kFlushed:
                flushed = 0;
                break;
            case FlushOutcome::kTimedOut:
            case FlushOutcome::kStopped:
                reportUnendedStream();
                return;
            case FlushOutcome::kFailed:
                flushed = -1;
                break;
        }
    }
    if (flushed != 0) {
        diag(translated("could not send end-of-streaming message to primary: %s"), failure.c_str());
    }

    // Takes the next result, or reports the deadline and gives up.
    ErrorText connError;
    auto next = [&](PGresult** result) {
        *result = nullptr;
        const Awaited awaited = awaitResult(env, lock, conn, deadline, NeverStop{}, result, &connError);
        if (awaited == Awaited::kTimedOut) reportUnendedStream();
        return awaited == Awaited::kResult;
    };
    PGresult* result;
    if (!next(&result)) return;
    if (PQresultStatus(result) == PGRES_COPY_OUT) {
        // This side ended the stream first (an abort, or a change that could not reach Java).
        PQclear(result);
        if (!drainCopyOut(env, lock, conn, deadline) || !next(&result)) return;
    }
    if (PQresultStatus(result) == PGRES_TUPLES_OK) {
        if (PQnfields(result) < 2 || PQntuples(result) != 1) {
            diag("%s", translated("unexpected result set after end-of-streaming"));
        }
        PQclear(result);
        if (!next(&result)) return;
    }
    if (PQresultStatus(result) != PGRES_COMMAND_OK) diag(translated("%s"), connError.c_str());
    PQclear(result);
    if (!next(&result)) return;
    if (result != nullptr) {
        diag(translated("%s"), connError.c_str());
        PQclear(result);
    }
}

// Stores the written position `position` in the stream context and hands one change to the
// receiver: the payload up to its first zero byte (normally the one libpq puts after the message),
// decoded from UTF-8 exactly; through ChangeText's helpers as far as they take it, else as a
// string made here, whose local reference is deleted as soon as dataReceived returns. Returns
// false, having reported it, if the JVM could not make the string.
bool deliverChange(const StreamJava& java, ChangeText* changeText, const char* payload, std::size_t length,
                   Lsn position) {
    switch (changeText->deliver(java, payload, length, position)) {
        case ChangeText::Outcome::kDelivered:
            return true;
        case ChangeText::Outcome::kNative:
            java.setOutputWrittenLSN(position);
            break;
        case ChangeText::Outcome::kStringLeft:
            break;
    }
    jstring text = toJavaStringUpToZero(java.env, payload, length);
    if (text == nullptr) {
        describeThrown(java.env);
        diag(translated("%s: could not make a Java string of the change at %s\n"), kProgramName,
             formatLsn(position).c_str());
        return false;
    }
    java.dataReceived(text, position);
    java.env->DeleteLocalRef(text);
    return true;
}

enum class Next { kMessage, kEndStreaming, kStop };

// Acts on one message from the server: a keepalive ('k') or a change ('w'); anything else is
// reported and skipped. `written` is the highest server position seen in the run.
Next dispatchMessage(const StreamJava& java, ChangeText* changeText, const char* slot, const char* message,
                     std::size_t length, Lsn* written) {
    switch (message[0]) {
        case 'k':
            diagAt(DiagLevel::kDebug, "Keep alive message from server for %s\n", slot);
            if (length < kKeepaliveLength) {
                diag(translated("%s: streaming header too small: %d\n"), kProgramName,
                     static_cast<int>(length));
                return Next::kStop;
            }
            *written = std::max(*written, getInt64(message + kKeepaliveWalEndOffset));
            java.setOutputWrittenLSN(*written);
            if (java.getLastSyncLsn() == 0) java.setLastSyncLsn(*written);
            // A reply request ends the run without answering the server.
            return message[kKeepaliveReplyOffset] != 0 ? Next::kStop : Next::kMessage;
        case 'w':
            // The header and at least one byte of data.
            if (length <= kXLogDataHeaderLength) {
                diag(translated("%s: streaming header too small: %d\n"), kProgramName,
                     static_cast<int>(length));
                return Next::kStop;
            }
            *written = std::max(*written, getInt64(message + kXLogDataStartOffset));
            // A change that cannot reach Java ends the stream cleanly rather than being skipped; a new
            // run from the last confirmed position receives it again.
            if (!deliverChange(java, changeText, message + kXLogDataHeaderLength,
                               length - kXLogDataHeaderLength, *written)) {
                return Next::kEndStreaming;
            }
            return Next::kMessage;
        default:
            diag(translated("%s: unrecognized streaming header: \"%c\"\n"), kProgramName, message[0]);
            diag(translated("%s: streaming buffer data header: \"%s\"\n"), kProgramName, message);
            return Next::kMessage;
    }
}

// What one pass of the receive loop did under the class monitor.
struct Pass {
    bool monitorFailed = false;
    bool updateSent = false;  // a status update was queued (flushed or pending)
    SendOutcome update = SendOutcome::kFlushed;
    SendFailure failure;       // why the update failed
    bool unsent = false;       // libpq still holds data the socket has not taken
    int length = 0;            // PQgetCopyData's answer
    ErrorText readFailure;     // why PQgetCopyData failed
    Timestamp lastStatus = 0;  // the time of the last status update, from context and table
    int socket = -1;
};

// Under the class monitor: sends the status update if it is due and takes the next message,
// neither of which waits. The decision and the position take the table of runs into account as
// well as what the stream context said, so that a sendFeedback since the context was read can
// neither be undone by an older position nor be followed at once by a second update.
Pass takeMessage(JNIEnv* env, jclass lock, PGconn* conn, Timestamp now, Timestamp contextStatus,
                 Lsn confirmed, HeldMessages* held, CopyMessage* message) {
    Pass pass;
    ClassMonitor monitor(env, lock);
    if (!monitor.held()) {
        reportMonitorFailure(env);
        pass.monitorFailed = true;
        return pass;
    }
    RunStatus* sent = findRun(conn);
    Timestamp last = contextStatus;
    if (sent != nullptr && sent->sent && sent->lastSentTime > last) last = sent->lastSentTime;
    if (timestampElapsed(last, now, kStatusIntervalMs)) {
        Lsn position = confirmed;
        if (sent != nullptr && sent->sent && sent->lastSent > position) position = sent->lastSent;
        pass.update = queueStatusUpdate(conn, now, position, position, false, &pass.failure);
        if (pass.update == SendOutcome::kFailed) return pass;
        pass.updateSent = true;
        if (sent != nullptr) sent->recordSent(position, now);
        last = now;
    }
    // Sends on what an earlier update left queued.
    pass.unsent = PQflush(conn) > 0;
    if (!held->any()) held->fill(conn);
    pass.length = held->take(message, &pass.readFailure);
    pass.lastStatus = last;
    pass.socket = PQsocket(conn);
    return pass;
}

// A pass that acts on a message already taken from libpq, without the monitor.
Pass takeHeld(HeldMessages* held, CopyMessage* message) {
    Pass pass;
    pass.length = held->take(message, &pass.readFailure);
    return pass;
}

// Reads what the socket holds into libpq, under the monitor. Returns false, having reported it,
// when that fails.
bool consumeInput(JNIEnv* env, jclass lock, PGconn* conn, HeldMessages* held) {
    ErrorText failure;
    {
        ClassMonitor monitor(env, lock);
        if (!monitor.held()) {
            reportMonitorFailure(env);
            return false;
        }
        const std::size_t before = errorLength(conn);
        if (PQconsumeInput(conn) != 0) {
            // What has arrived is taken at once, which spares the next pass its own monitor entry.
            if (!held->any()) held->fill(conn);
            return true;
        }
        failure.capture(conn, before);
    }
    diag(translated("%s: could not receive data from WAL stream: %s"), kProgramName, failure.c_str());
    return false;
}

ConnStatusType connectionStatus(JNIEnv* env, jclass lock, PGconn* conn) {
    ClassMonitor monitor(env, lock);
    if (!monitor.held()) {
        describeThrown(env);
        return CONNECTION_BAD;
    }
    return PQstatus(conn);
}

// Setup, replication command, receive loop and end of streaming of one run. Returns at the end of
// the run with no Java exception pending; what it acquired is released on the way out.
void streamChanges(JNIEnv* env, jclass lock, PGconn* conn, jstring slotName, const StreamJava& java) {
    // Setup.
    StringArg slot;
    if (!slot.convert(env, slotName)) {
        describeThrown(env);
        diag(translated("%s: could not read the replication slot name\n"), kProgramName);
        return;
    }
    if (slot.get() == nullptr) {
        diag(translated("%s: no replication slot name given\n"), kProgramName);
        return;
    }
    if (!isValidSlotName(slot.get())) {
        diag(translated("%s: invalid replication slot name \"%s\": a slot name has 1 to 63 lower-case "
                        "letters, digits and underscores\n"),
             kProgramName, slot.get());
        return;
    }
    java.setOutputWrittenLSN(0);
    java.setLastSyncLsn(0);
    java.setCallToAbortStreaming(false);  // withdraws an abort requested before the run
    PluginOptions options;
    options.includeTimestamp = java.isIncludeTimestamp();
    options.onlyLocal = java.isOnlyLocal();
    options.skipEmptyXacts = java.isSkipEmptyXacts();
    const Lsn start = java.getLastConsumedLSN();
    diagAt(DiagLevel::kInfo, translated("%s: starting log streaming (slot %s) at lsn %llu\n"), kProgramName,
           slot.get(), static_cast<unsigned long long>(start));

    // Replication command.
    RunConnection run(env, lock, conn);
    if (!startReplication(env, lock, conn, slot.get(), start, options, java, &run)) return;

    // Receive loop. Each pass: read the stream context (outside the monitor), take the next
    // message and send a due status update (under the monitor, without waiting), then either
    // wait for the socket (outside the monitor) or act on the message.
    Lsn written = 0;
    bool abortRequested = false;
    CopyMessage message;
    HeldMessages held;
    ChangeText changeText;
    changeText.prepare(env, java.receiver, java.context);
    // While changes flow over TCP, a wait first gives the server a moment to send more at once
    // (coalesce.h). The stream counts as flowing once kCoalesceBytes of messages have come without
    // an ordinary wait of more than kQuietWait in between; changes that trickle in, with the
    // socket empty for a while between them, are read the moment they arrive, as before.
    enum class Coalescing { kUnknown, kOn, kOff } coalescing = Coalescing::kUnknown;
    constexpr Timestamp kQuietWait = 2000;  // microseconds
    constexpr Timestamp kNotWaiting = -1;
    std::size_t bytesSinceQuiet = 0;
    Timestamp ordinaryWaitStart = kNotWaiting;
    for (;;) {
        // An abort request read in the previous pass ends the stream here, so one more pass
        // follows the request; that pass takes a message but does not wait for one.
        if (abortRequested) break;
        message.reset();
        abortRequested = java.isCallToAbortStreaming();
        const Timestamp now = currentTimestamp();
        if (ordinaryWaitStart != kNotWaiting && now - ordinaryWaitStart > kQuietWait) bytesSinceQuiet = 0;
        ordinaryWaitStart = kNotWaiting;
        // A context without a status time has its first update one interval after the start; the
        // time is then read back from the context. Otherwise the answer just read is the pass's
        // status time (a time that another thread stores meanwhile is read in the next pass).
        Timestamp contextStatus = java.getLastStatus();
        if (contextStatus == kNoStatus) {
            java.setLastStatus(now);
            contextStatus = java.getLastStatus();
        }
        const Lsn confirmed =
            timestampElapsed(contextStatus, now, kStatusIntervalMs) ? java.getLastConsumedLSN() : 0;

        // A message already taken from libpq needs no monitor, unless a status update may be due:
        // the update's decision and sending belong under the monitor.
        const Pass pass = held.any() && !timestampElapsed(contextStatus, now, kStatusIntervalMs)
                              ? takeHeld(&held, &message)
                              : takeMessage(env, lock, conn, now, contextStatus, confirmed, &held, &message);
        if (pass.monitorFailed) return;
        if (pass.update == SendOutcome::kFailed) {
            reportSendFailure(pass.failure);
            return;
        }
        if (pass.updateSent) java.setLastStatus(now);
        if (pass.update == SendOutcome::kPending) {
            // The server is not reading: give it as long as a full send buffer may hold up an
            // update, waiting outside the monitor and listening for an abort.
            SendFailure failure;
            switch (flushWithin(env, lock, conn, deadlineAfter(now, kSendWaitMs), AbortRequested{&java},
                                &failure.reason)) {
                case FlushOutcome::kFlushed:
                    break;
                case FlushOutcome::kStopped:
                    abortRequested = true;
                    break;
                case FlushOutcome::kTimedOut:
                    failure.reason.set(translated("the server has not read the status update"));
                    [[fallthrough]];
                case FlushOutcome::kFailed:
                    failure.status = connectionStatus(env, lock, conn);
                    reportSendFailure(failure);
                    return;
            }
        }

        if (pass.length == 0) {
            // An abort is pending: end the stream at the top of the loop rather than after
            // another wait.
            if (abortRequested) continue;
            // No complete message yet: wait for the socket, never holding the monitor, at most
            // until the next status update is due and at most kWaitSliceMs, so that an abort
            // request on a quiet stream is seen soon.
            const Timestamp due = static_cast<Timestamp>(static_cast<std::uint64_t>(pass.lastStatus) +
                                                         kStatusIntervalMs * 1000ULL);
            const int limit = std::max(1, sliceUntil(now, due));
            if (coalescing == Coalescing::kUnknown) {
                coalescing = isTcpSocket(pass.socket) ? Coalescing::kOn : Coalescing::kOff;
            }
            const bool flowing =
                coalescing == Coalescing::kOn && bytesSinceQuiet >= static_cast<std::size_t>(kCoalesceBytes);
            if (!flowing) ordinaryWaitStart = now;
            if (flowing
                    ? waitForCoalescedInput(pass.socket, pass.unsent, std::min(limit, kCoalesceWaitMs)) < 0
                    : waitForSocketEvents(pass.socket, true, pass.unsent, limit) < 0) {
                // One text for the wait on every platform.
                // Read before anything else can touch the error.
                const int error = lastSocketError();
                diag(translated("%s: select() failed: %s\n"), kProgramName, describeSocketError(error).text);
                return;
            }
            if (!consumeInput(env, lock, conn, &held)) return;
            // A coalescing wait that brought no whole message has found the stream quiet: the
            // waits are ordinary ones again until it flows anew, so that an idle stream sleeps
            // and changes trickling in are read the moment they arrive.
            if (flowing && !held.any()) bytesSinceQuiet = 0;
            continue;
        }
        if (pass.length == -1) break;  // the server has ended the COPY stream
        if (pass.length < 0) {
            diag(translated("%s: could not read COPY data: %s"), kProgramName, pass.readFailure.c_str());
            return;
        }

        bytesSinceQuiet += static_cast<std::size_t>(pass.length);
        const Next next = dispatchMessage(java, &changeText, slot.get(), message.bytes(),
                                          static_cast<std::size_t>(pass.length), &written);
        if (next == Next::kEndStreaming) break;
        if (next == Next::kStop) return;
    }

    // End of streaming.
    slot.release();
    endStreaming(env, lock, conn);
}

}  // namespace
}  // namespace tidewire

using namespace tidewire;

// Runs one logical replication stream; see the top of this file. After a failed method lookup the
// raised exception stays pending for the Java caller and no Java method can be called, so the
// error flag is then left untouched; the final line is written in every case.
TIDEWIRE_ENTRY(void, logstream)
(JNIEnv* env, jclass lock, jlong conn, jstring slotName, jobject receiver, jobject context) {
    const DiagnosticsRoute route(env);
    StreamJava java;
    if (lookUpMethods(env, receiver, context, &java)) {
        streamChanges(env, lock, fromHandle<PGconn>(conn), slotName, java);
        java.setErrorReportedByLPQWrapper(true);
    }
    diagAt(DiagLevel::kDebug, "%s", kFinalLine);
}
