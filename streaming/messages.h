// The small routines that the streaming run and sendFeedback share: big-endian 64-bit fields, the
// protocol's clock (microseconds since 2000-01-01 00:00:00 UTC), the byte layout of the standby
// status update and of the two messages the server sends, the text form of a log position, and
// the names of libpq's connection states. Beside them what the run and sendFeedback share to
// never wait under the class monitor: copies of error texts, the non-blocking status update, the
// socket wait and the bounded flush; and the one piece of state, the table of runs in progress.
// At the end, the two JNI helpers both entry points use: the class monitor guard and the handling
// of a Java exception thrown by a stream context or change receiver method.
#pragma once

#include <jni.h>
#include <libpq-fe.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "bridge/diag.h"
#include "streaming/socket_error.h"

namespace tidewire {

// Fills the first "%s" of the streaming messages.
constexpr const char* kProgramName = "ZORQ";

// A position in the server's write-ahead log.
using Lsn = std::uint64_t;
// Microseconds since 2000-01-01 00:00:00 UTC.
using Timestamp = std::int64_t;

// Seconds from the Unix epoch to the protocol's epoch.
constexpr std::int64_t kUnixToProtocolEpochSeconds = 946684800;

// Byte layout of the replication messages (the contents of CopyData messages).
constexpr std::size_t kStatusUpdateLength = 34;  // 'r', write, flush, apply, send time, reply
constexpr std::size_t kKeepaliveLength = 18;     // 'k', WAL end, send time, reply requested
constexpr std::size_t kKeepaliveWalEndOffset = 1;
constexpr std::size_t kKeepaliveReplyOffset = 17;
constexpr std::size_t kXLogDataHeaderLength = 25;  // 'w', data start, WAL end, send time
constexpr std::size_t kXLogDataStartOffset = 1;

// Writes `value` as 8 big-endian bytes (two's complement) at `destination`, which need not be
// aligned.
void putInt64(std::int64_t value, char* destination) noexcept;

// Reads 8 big-endian bytes at `source` (need not be aligned) as an unsigned value.
std::uint64_t getInt64(const char* source) noexcept;

// A Unix time (seconds and microseconds since 1970-01-01 00:00:00 UTC) as a protocol timestamp.
Timestamp timestampFromUnixTime(std::int64_t seconds, std::int64_t microseconds) noexcept;

// The system clock as a protocol timestamp, at the platform's resolution.
Timestamp currentTimestamp() noexcept;

// Splits stop - start into whole seconds and the remaining microseconds; both are 0 when stop is
// not after start.
void timestampDiff(Timestamp start, Timestamp stop, std::int32_t* seconds,
                   std::int32_t* microseconds) noexcept;

// True when at least `milliseconds` lie from start to stop (exactly that many counts).
bool timestampElapsed(Timestamp start, Timestamp stop, std::int32_t milliseconds) noexcept;

// The microseconds from `now` until timestampElapsed(start, ..., milliseconds) holds: 0 when it
// holds at `now`.
Timestamp timeUntilElapsed(Timestamp start, Timestamp now, std::int32_t milliseconds) noexcept;

// A constant, never freed, lower-case name of a connection state for messages ("ok", "bad" ...);
// "unknown" for a state this library has no name for.
const char* connStatusName(ConnStatusType status) noexcept;

// The text form of a position: its upper and lower 32 bits in upper-case hexadecimal without
// leading zeros, joined by '/' ("0/0", "16/B374D848").
struct LsnText {
    char text[18];  // "FFFFFFFF/FFFFFFFF" and its terminator
    const char* c_str() const noexcept { return text; }
};
LsnText formatLsn(Lsn lsn) noexcept;

constexpr unsigned lsnHigh(Lsn lsn) noexcept { return static_cast<unsigned>(lsn >> 32); }
constexpr unsigned lsnLow(Lsn lsn) noexcept { return static_cast<unsigned>(lsn & 0xFFFFFFFFu); }

// A standby status update: 'r', the write, flush and apply (always 0) positions, the send time
// and the reply-requested byte, big-endian, exactly 34 bytes.
using StatusUpdate = std::array<char, kStatusUpdateLength>;
StatusUpdate buildStatusUpdate(Timestamp now, Lsn write, Lsn flush, bool replyRequested) noexcept;

// The text that one failure added to a connection's error message, copied while the class
// monitor is held so that another thread's failure cannot rewrite it before it is printed. libpq
// appends to that message at every failed call until the next command clears it, so printing the
// whole message would repeat every earlier failure; only what was added since `errorLength` was
// taken is kept (the whole message when the failure added nothing), cut to a fixed size at a
// character boundary and then ended with a line end.
struct ErrorText {
    ErrorText() noexcept { text[0] = '\0'; }  // only the terminator: made on every pass of the run
    char text[1024];
    const char* c_str() const noexcept { return text; }
    void capture(const PGconn* conn, std::size_t lengthBefore) noexcept;
    // Holds `message` followed by a line end, as libpq's own messages end.
    void set(const char* message) noexcept;

private:
    void keep(const char* message, std::size_t length, bool addLineEnd) noexcept;
};

// The length of the connection's error message now, for ErrorText::capture after a failing call.
std::size_t errorLength(const PGconn* conn) noexcept;

// What became of a status update handed to libpq on a non-blocking connection.
enum class SendOutcome {
    kFlushed,  // queued and sent to the socket
    kPending,  // queued, but the socket took only part of it: flush again once it is writable
    kFailed,   // refused or the flush failed; the failure holds the state and the reason
};

struct SendFailure {
    ConnStatusType status = CONNECTION_OK;
    ErrorText reason;
};

// Queues one standby status update on `conn` and flushes it once, without waiting when the
// connection is non-blocking. On failure fills `failure` and writes nothing. The caller holds the
// class monitor.
SendOutcome queueStatusUpdate(PGconn* conn, Timestamp now, Lsn write, Lsn flush, bool replyRequested,
                              SendFailure* failure) noexcept;

// Writes the two lines of a failed status update: the connection state, then the reason.
void reportSendFailure(const SendFailure& failure) noexcept;

// Queues one standby status update on `conn` (which must be in COPY-both mode) and flushes it.
// On failure writes the connection state and libpq's error message to standard error and returns
// false; nothing is retried. A flush that leaves data queued counts as a failure. The caller makes
// sure no other thread uses `conn` meanwhile.
bool sendStatusUpdate(PGconn* conn, Timestamp now, Lsn write, Lsn flush, bool replyRequested) noexcept;

// The status updates sent on a connection while a streaming run is in progress on it. A run
// registers its connection at its start and removes it at its end, so a connection freed and
// another made at the same address never inherits an entry. The run and sendFeedback read and
// update the entry only while holding the class monitor, so the run never sends an older
// position than one sent already, and never a second update right after a confirmation.
struct RunStatus {
    const PGconn* conn = nullptr;
    bool sent = false;           // whether any update was sent during the run
    Lsn lastSent = 0;            // the position of the last update sent
    Timestamp lastSentTime = 0;  // the send time of that update
    bool ownerBlocking = true;   // the mode the connection's owner chose, put back after every send
    int runs = 1;                // runs registered on the connection (a second one is a caller's mistake)

    void recordSent(Lsn position, Timestamp time) noexcept {
        sent = true;
        lastSent = position;
        lastSentTime = time;
    }
};

// Each is called with the class monitor held. registerRun returns false when no memory was left
// for the entry (the run then goes on without it). A second run registered on a connection shares
// the entry of the first, and the entry goes only when both have unregistered, so what the first
// run sent is never forgotten while it still streams. findRun gives null when no run is registered
// for the connection.
bool registerRun(const PGconn* conn, bool ownerBlocking) noexcept;
void unregisterRun(const PGconn* conn) noexcept;
RunStatus* findRun(const PGconn* conn) noexcept;

// A count of the holds of the class monitor in which a confirmation or a flush used a connection
// (sendFeedback, and the flushes of every run). A flush may read what the server sent into libpq,
// so a run that found libpq without a complete message knows that it still holds none as long as
// the count has not moved and the run itself has not touched the connection since. Bumped with
// the monitor held; read without it.
void noteSharedUse() noexcept;
unsigned long sharedUses() noexcept;

// libpq waits inside PQputCopyData, PQputCopyEnd and PQflush on a blocking connection whose socket
// is full, so every send made under the class monitor goes out in non-blocking mode, and between
// sends a connection is in the mode its owner chose. A switch made while a command is in progress
// keeps the connection's error message (libpq clears it when it switches an idle connection), so
// these are used only then. Both are called with the class monitor held.
//
// beginSend makes `conn` non-blocking for a send. endSend puts it back in blocking mode when its
// owner keeps it so and nothing is left unsent; with data still unsent it stays non-blocking
// until a later endSend finds everything sent.
inline void beginSend(PGconn* conn) noexcept {
    if (PQisnonblocking(conn) == 0) PQsetnonblocking(conn, 1);
}
inline void endSend(PGconn* conn, bool ownerBlocking) noexcept {
    if (ownerBlocking && PQisnonblocking(conn) != 0) PQsetnonblocking(conn, 0);
}

// Waits at most `timeoutMs` for the socket to become readable (`forRead`) or writable
// (`forWrite`). Returns 1 when it is, 0 when the time ran out or a signal interrupted the wait,
// and -1 when the wait failed, with the error left for lastSocketError(). Never called with the
// class monitor held.
int waitForSocketEvents(int socket, bool forRead, bool forWrite, int timeoutMs) noexcept;

// The longest a wait for the socket lasts before the waiting code looks again at what it waits
// for (an abort request, a deadline), in milliseconds.
constexpr int kWaitSliceMs = 500;
// How long a full send buffer may hold up a status update, and how long the server has to end
// the stream after this side's end of the COPY stream, in milliseconds.
constexpr int kSendWaitMs = 10000;

// The moment `milliseconds` after `now`.
constexpr Timestamp deadlineAfter(Timestamp now, int milliseconds) noexcept {
    return now + milliseconds * 1000LL;
}

// The stop condition of the waits that only a deadline ends.
struct NeverStop {
    bool operator()() const noexcept { return false; }
};

// The milliseconds from `now` to `deadline`, at most kWaitSliceMs and at least 0.
int sliceUntil(Timestamp now, Timestamp deadline) noexcept;

enum class FlushOutcome { kFlushed, kFailed, kTimedOut, kStopped };

// Flushes what libpq still holds for `conn` (a non-blocking connection), taking the class monitor
// for each PQflush and waiting for the socket outside it, until all is sent, the flush fails
// (`failure` then holds why), `deadline` passes or `stopRequested()` (called outside the
// monitor, before each wait) says true. Once all is sent, the owner's mode is put back (endSend)
// in the same hold of the monitor.
template <typename StopRequested>
FlushOutcome flushWithin(JNIEnv* env, jclass lock, PGconn* conn, bool ownerBlocking, Timestamp deadline,
                         StopRequested stopRequested, ErrorText* failure) noexcept;

// Holds the monitor of the LTideWire class object while it exists. The streaming run and
// sendFeedback use a connection while holding it (the run's reads of its socket hold the
// connection's lock instead, ConnectionUse), so that the two threads never use it at the same
// time. If MonitorEnter fails, held() is false and the JVM's exception is pending. The
// diagnostic lines made meanwhile wait, and go to a logger once the monitor is left.
class ClassMonitor {
public:
    ClassMonitor(JNIEnv* env, jclass lock) noexcept
        : env_(env), lock_(lock), held_(env->MonitorEnter(lock) == JNI_OK) {
        if (held_) DiagnosticsRoute::monitorEntered();
    }
    ClassMonitor(const ClassMonitor&) = delete;
    ClassMonitor& operator=(const ClassMonitor&) = delete;
    ~ClassMonitor() {
        if (!held_) return;
        env_->MonitorExit(lock_);
        DiagnosticsRoute::monitorLeft();
    }
    bool held() const noexcept { return held_; }

private:
    JNIEnv* env_;
    jclass lock_;
    bool held_;
};

// A streaming run reads its socket into libpq without the class monitor (PQconsumeInput never
// waits: libpq's sockets are non-blocking), holding this connection's lock instead. Every use of
// a connection that another thread may make meanwhile, under the monitor (sendFeedback's update,
// the flushes and the look at the connection's state), takes the same lock inside the monitor, so
// that the two never use the connection at once. The locks are few and shared by connections (by
// address); one is held only around calls that do not wait, and a thread that holds one takes no
// other lock, so a thread inside the monitor waits at most for one such call.
class ConnectionUse {
public:
    explicit ConnectionUse(const PGconn* conn) noexcept;
    ConnectionUse(const ConnectionUse&) = delete;
    ConnectionUse& operator=(const ConnectionUse&) = delete;
    ~ConnectionUse();

private:
    std::mutex& lock_;
};

// The connection's state, read under the class monitor for a failure message; CONNECTION_BAD when
// the monitor could not be entered (the JVM's exception is then described and cleared).
ConnStatusType connectionStatus(JNIEnv* env, jclass lock, PGconn* conn) noexcept;

// Called after every call into a Java method of the stream context or the change receiver: an
// exception it threw is described (on standard error, or to the logger with its stack trace, as
// tidewire.diagnostics says) and cleared, and the caller goes on with the value the call
// returned, so no JNI function is ever called with that exception pending.
inline void describeThrown(JNIEnv* env) noexcept {
    if (env->ExceptionCheck()) describeException(env);
}

template <typename StopRequested>
FlushOutcome flushWithin(JNIEnv* env, jclass lock, PGconn* conn, bool ownerBlocking, Timestamp deadline,
                         StopRequested stopRequested, ErrorText* failure) noexcept {
    for (;;) {
        int flushed;
        int socket;
        {
            ClassMonitor monitor(env, lock);
            if (!monitor.held()) {
                describeThrown(env);
                failure->set("could not enter the monitor of the LTideWire class");
                return FlushOutcome::kFailed;
            }
            const ConnectionUse use(conn);
            // A broken connection's own reason is the failure; a flush would add to it.
            if (PQstatus(conn) == CONNECTION_BAD) {
                failure->capture(conn, 0);
                return FlushOutcome::kFailed;
            }
            noteSharedUse();
            const std::size_t before = errorLength(conn);
            flushed = PQisnonblocking(conn) != 0 ? PQflush(conn) : 0;
            if (flushed < 0) failure->capture(conn, before);
            if (flushed == 0) endSend(conn, ownerBlocking);
            socket = PQsocket(conn);
        }
        if (flushed == 0) return FlushOutcome::kFlushed;
        if (flushed < 0) return FlushOutcome::kFailed;
        if (stopRequested()) return FlushOutcome::kStopped;
        const Timestamp now = currentTimestamp();
        if (now >= deadline) return FlushOutcome::kTimedOut;
        // Readable counts too: libpq reads what the server sends while it cannot send.
        if (waitForSocketEvents(socket, true, true, sliceUntil(now, deadline)) < 0) {
            failure->set(describeSocketError(lastSocketError()).text);
            return FlushOutcome::kFailed;
        }
    }
}

}  // namespace tidewire
