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
// context, whose getters the run calls afresh in every pass, and in the monitor of the LTideWire
// class object: the run holds it for every use of the connection, and never while it waits for
// the socket.
//
// A run may last for months without returning to Java, so it holds at most one message buffer
// and one local reference (the current change's text) at a time, and looks its methods up once.
#include <libpq-fe.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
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
#include "streaming/messages.h"

namespace tidewire {
namespace {

constexpr std::int32_t kStatusIntervalMs = 10000;
// The wait aims one millisecond short of the moment the next status update is due.
constexpr Timestamp kWaitAim = (kStatusIntervalMs - 1) * 1000LL;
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

// Sends the replication command for `slot` at `start` with the chosen plugin options. Returns true
// once the server has switched to COPY-both mode; otherwise it has reported why.
bool startReplication(JNIEnv* env, jclass lock, PGconn* conn, const char* slot, Lsn start,
                      const PluginOptions& options) {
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

    PGresult* result;
    {
        ClassMonitor monitor(env, lock);
        if (!monitor.held()) {
            reportMonitorFailure(env);
            return false;
        }
        result = PQexec(conn, command->data);
    }
    if (PQresultStatus(result) != PGRES_COPY_BOTH) {
        // Without a result (no memory, no connection) only the connection can say why.
        const char* reason = result != nullptr ? PQresultErrorMessage(result) : PQerrorMessage(conn);
        diag(translated("%s: could not send replication command \"%s\": %s\n"), kProgramName, command->data,
             reason);
        PQclear(result);
        return false;
    }
    PQclear(result);
    diag(translated("%s: initiated streaming\n"), kProgramName);
    return true;
}

struct WaitResult {
    enum Outcome { kReady, kTimedOut, kFailed } outcome;
    int error;  // errno of a failed wait
};

// Waits until the socket has data to read or the time limit passes. The limit runs to `target`,
// the moment the next status update is nearly due, but never less than 1 second: with fewer than
// one whole second left it is 1 second plus the sub-second remainder. A target of 0 or less means
// no limit. An interrupted wait counts as a timed-out one.
//
// poll, not select, outside Windows: select cannot watch a descriptor numbered 1024 or more, and
// a JVM easily has that many open.
WaitResult waitForSocket(int socket, Timestamp now, Timestamp target) {
    if (socket < 0) return {WaitResult::kFailed, EBADF};
    const bool limited = target > 0;
    std::int32_t seconds = 0;
    std::int32_t microseconds = 0;
    if (limited) {
        timestampDiff(now, target, &seconds, &microseconds);
        if (seconds <= 0) seconds = 1;
    }
#ifdef _WIN32
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(static_cast<SOCKET>(socket), &readable);
    timeval limit{seconds, microseconds};
    const int ready = select(socket + 1, &readable, nullptr, nullptr, limited ? &limit : nullptr);
#else
    int timeoutMs = -1;
    if (limited) {
        // Rounded up, so that the wait never ends before the limit.
        const long long ms = seconds * 1000LL + (microseconds + 999) / 1000;
        timeoutMs = ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
    }
    pollfd entry{socket, POLLIN, 0};
    const int ready = poll(&entry, 1, timeoutMs);
#endif
    if (ready > 0) return {WaitResult::kReady, 0};
    if (ready == 0 || errno == EINTR) return {WaitResult::kTimedOut, 0};
    return {WaitResult::kFailed, errno};
}

// After this side has ended the COPY stream, the server goes on sending until it reads that end.
// Reads and drops what it still sends, up to its own end of the stream, so that the connection
// returns to an idle state and an error sent meanwhile is still seen.
void drainCopyOut(PGconn* conn) {
    for (;;) {
        char* buffer = nullptr;
        const int length = PQgetCopyData(conn, &buffer, 0);  // waits: the server ends soon
        if (length == -1) return;
        if (length == -2) {
            diag(translated("%s: could not read COPY data: %s"), kProgramName, PQerrorMessage(conn));
            return;
        }
        PQfreemem(buffer);
    }
}

// Closes the COPY stream and collects the server's closing results: perhaps a result set, then
// the final status, then nothing. Each problem is reported and none stops the closing; only one
// result after the final status is taken, since libpq answers a connection still in COPY mode
// with a COPY result on every call.
void endStreaming(JNIEnv* env, jclass lock, PGconn* conn) {
    ClassMonitor monitor(env, lock);
    if (!monitor.held()) {
        reportMonitorFailure(env);
        return;
    }
    if (PQputCopyEnd(conn, nullptr) <= 0 || PQflush(conn) != 0) {
        diag(translated("could not send end-of-streaming message to primary: %s"), PQerrorMessage(conn));
    }
    PGresult* result = PQgetResult(conn);
    if (PQresultStatus(result) == PGRES_COPY_OUT) {
        // This side ended the stream first (an abort, or a change that could not reach Java).
        PQclear(result);
        drainCopyOut(conn);
        result = PQgetResult(conn);
    }
    if (PQresultStatus(result) == PGRES_TUPLES_OK) {
        if (PQnfields(result) < 2 || PQntuples(result) != 1) {
            diag("%s", translated("unexpected result set after end-of-streaming"));
        }
        PQclear(result);
        result = PQgetResult(conn);
    }
    if (PQresultStatus(result) != PGRES_COMMAND_OK) diag(translated("%s"), PQerrorMessage(conn));
    PQclear(result);
    result = PQgetResult(conn);
    if (result != nullptr) {
        diag(translated("%s"), PQerrorMessage(conn));
        PQclear(result);
    }
}

// Hands one change to the receiver: the payload up to its first zero byte (normally the one libpq
// puts after the message), decoded from UTF-8 exactly. The string's local reference is deleted as
// soon as dataReceived returns. Returns false, having reported it, if the JVM could not make the
// string.
bool deliverChange(const StreamJava& java, const char* payload, std::size_t length, Lsn position) {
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
Next dispatchMessage(const StreamJava& java, const char* slot, const char* message, std::size_t length,
                     Lsn* written) {
    switch (message[0]) {
        case 'k':
            diag("Keep alive message from server for %s\n", slot);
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
            java.setOutputWrittenLSN(*written);
            // A change that cannot reach Java ends the stream cleanly rather than being skipped; a new
            // run from the last confirmed position receives it again.
            if (!deliverChange(java, message + kXLogDataHeaderLength, length - kXLogDataHeaderLength,
                               *written)) {
                return Next::kEndStreaming;
            }
            return Next::kMessage;
        default:
            diag(translated("%s: unrecognized streaming header: \"%c\"\n"), kProgramName, message[0]);
            diag(translated("%s: streaming buffer data header: \"%s\"\n"), kProgramName, message);
            return Next::kMessage;
    }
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
    diag(translated("%s: starting log streaming (slot %s) at lsn %llu\n"), kProgramName, slot.get(),
         static_cast<unsigned long long>(start));

    // Replication command.
    if (!startReplication(env, lock, conn, slot.get(), start, options)) return;

    // Receive loop.
    Lsn written = 0;
    bool abortRequested = false;
    CopyMessage message;
    for (;;) {
        // An abort request read in the previous pass ends the stream here, so one more pass
        // follows the request; that pass takes a message but does not wait for one.
        if (abortRequested) break;
        message.reset();
        abortRequested = java.isCallToAbortStreaming();
        const Timestamp now = currentTimestamp();
        // A context without a status time has its first update one interval after the start.
        if (java.getLastStatus() == kNoStatus) java.setLastStatus(now);

        int length;
        {
            ClassMonitor monitor(env, lock);
            if (!monitor.held()) {
                reportMonitorFailure(env);
                return;
            }
            // The decision, the position and the update are taken together under the monitor, so
            // that a sendFeedback in between can neither be undone by an older position nor be
            // followed at once by a second update.
            if (timestampElapsed(java.getLastStatus(), now, kStatusIntervalMs)) {
                const Lsn position = java.getLastConsumedLSN();
                if (!sendStatusUpdate(conn, now, position, position, false)) return;
                java.setLastStatus(now);
            }
            length = PQgetCopyData(conn, message.slot(), 1);
        }

        if (length == 0) {
            // An abort is pending: end the stream at the top of the loop rather than after
            // another wait.
            if (abortRequested) continue;
            // No complete message yet: wait for the socket, never holding the monitor.
            const Timestamp target =
                static_cast<Timestamp>(static_cast<std::uint64_t>(java.getLastStatus()) + kWaitAim);
            const WaitResult wait = waitForSocket(PQsocket(conn), now, target);
            if (wait.outcome == WaitResult::kFailed) {
                // One text for the wait on every platform.
                diag(translated("%s: select() failed: %s\n"), kProgramName, std::strerror(wait.error));
                return;
            }
            if (wait.outcome == WaitResult::kReady) {
                ClassMonitor monitor(env, lock);
                if (!monitor.held()) {
                    reportMonitorFailure(env);
                    return;
                }
                if (PQconsumeInput(conn) == 0) {
                    diag(translated("%s: could not receive data from WAL stream: %s"), kProgramName,
                         PQerrorMessage(conn));
                    return;
                }
            }
            continue;
        }
        if (length == -1) break;  // the server has ended the COPY stream
        if (length < 0) {
            diag(translated("%s: could not read COPY data: %s"), kProgramName, PQerrorMessage(conn));
            return;
        }

        const Next next =
            dispatchMessage(java, slot.get(), message.bytes(), static_cast<std::size_t>(length), &written);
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
    StreamJava java;
    if (lookUpMethods(env, receiver, context, &java)) {
        streamChanges(env, lock, fromHandle<PGconn>(conn), slotName, java);
        java.setErrorReportedByLPQWrapper(true);
    }
    diag("%s", kFinalLine);
}
