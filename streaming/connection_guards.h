// The guards of a connection's use: the class monitor (with the diagnostics that wait for its end),
// the connection's own lock for the run's reads of its socket, the blocking mode around each send,
// and the handling of a Java exception that a call left pending.
#pragma once

#include <jni.h>
#include <libpq-fe.h>

#include <mutex>

#include "bridge/diag.h"

namespace tidewire {

// Holds the monitor of the LTideWire class object while it exists. The streaming run and
// sendFeedback use a connection while holding it (the run's reads of its socket hold the
// connection's lock instead, ConnectionUse), so that the two threads never use it at the same
// time. If MonitorEnter fails (the JVM is out of memory), held() is false and the JVM's exception
// is pending, or, for a caller that only gives up then (kDescribeFailure), described and cleared.
// The diagnostic lines made meanwhile wait, and go to a logger once the monitor is left.
class ClassMonitor {
public:
    enum OnFailure { kLeavePending, kDescribeFailure };

    ClassMonitor(JNIEnv* env, jclass lock, OnFailure onFailure = kLeavePending) noexcept
        : env_(env), lock_(lock), held_(env->MonitorEnter(lock) == JNI_OK) {
        if (held_) {
            DiagnosticsRoute::monitorEntered();
        } else if (onFailure == kDescribeFailure && env->ExceptionCheck()) {
            describeException(env);
        }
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

}  // namespace tidewire
