// Waiting for a connection's socket, never under the class monitor and in bounded slices, and the
// bounded flush of what libpq still holds to send.
#pragma once

#include <jni.h>
#include <libpq-fe.h>

#include "streaming/connection_guards.h"
#include "streaming/error_text.h"
#include "streaming/protocol.h"
#include "streaming/run_table.h"
#include "streaming/socket_error.h"

namespace tidewire {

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

template <typename StopRequested>
FlushOutcome flushWithin(JNIEnv* env, jclass lock, PGconn* conn, bool ownerBlocking, Timestamp deadline,
                         StopRequested stopRequested, ErrorText* failure) noexcept {
    for (;;) {
        int flushed;
        int socket;
        {
            ClassMonitor monitor(env, lock, ClassMonitor::kDescribeFailure);
            if (!monitor.held()) {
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
