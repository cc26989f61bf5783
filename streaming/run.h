// What the parts of one streaming run share: how the run ended, and what the stream context chose
// for it at its start. The run itself is laid out over four files: logstream.cpp (the entry point:
// setup, command, loop, end), run_java.* (the Java objects and their methods, the change text and
// bytes), command.* (the connection's part: the replication command and the end of streaming) and
// receive.* (the receive loop and its waiting policy).
#pragma once

#include <jni.h>
#include <libpq-fe.h>

#include "streaming/error_text.h"
#include "streaming/protocol.h"

namespace tidewire {

// How a run ended; the values are those of the END_ constants of the Java StreamContext.
enum class EndReason : jint {
    kNone = 0,
    kServerEnded = 1,      // the server ended the COPY stream
    kAborted = 2,          // the stream context's abort request
    kReplyRequested = 3,   // a keepalive asked for a reply that the run does not give
    kCommandRefused = 4,   // the server answered the replication command with an error
    kServerError = 5,      // an error from the server after streaming began
    kConnectionLost = 6,   // the connection broke, or reading from it failed
    kSendFailed = 7,       // a status update could not be sent, or was not read in time
    kProtocol = 8,         // a message the run cannot read
    kInvalidArgument = 9,  // a slot name, plugin options or connection that cannot be used
    kJavaFailure = 10,     // a failure on the Java side: a method that threw, no memory for a change, a
                           // missing method
    kPositionReached = 11, // a change at or past the end position was delivered
};

// The end of one run: its reason, the server's SQLSTATE when it gave one, and the text that says
// why, for the stream context's streamEnded. The first reason recorded stands, but for an end of
// the stream by the server that the closing results show to have been an error.
struct RunEnd {
    EndReason reason = EndReason::kNone;
    char sqlState[6] = {};  // five characters, or empty when the server gave none
    ErrorText message;

    bool ended() const noexcept { return reason != EndReason::kNone; }

    // Records an end whose text the run writes to standard error: formats it, writes it, keeps it.
    void report(EndReason why, const char* format, ...) noexcept __attribute__((format(printf, 3, 4)));

    // Replaces the end's text with `text`, kept without the line end it may have.
    void setMessage(const char* text) noexcept;

    // Records an end with a text that was written already, or that is not written at all.
    void record(EndReason why, const char* text) noexcept;

    // Records the server's error of `result` (its SQLSTATE and message) as the reason of an end
    // that was taken for the server's plain end of the stream, or of an end not yet recorded.
    void recordServerError(EndReason why, const PGresult* result) noexcept;

    // Records that the monitor of the LTideWire class could not be entered (the JVM is out of
    // memory), after the JVM's exception is described and cleared.
    void reportMonitorFailure(JNIEnv* env) noexcept;

    // Records a lost connection, with libpq's reason, as the end of a run that was taken for the
    // server's plain end of the stream, or of an end not yet recorded.
    void recordLost(const char* text) noexcept;
};

// What the stream context chose for the run, read once at its start.
struct RunSettings {
    bool includeTimestamp = false;
    bool onlyLocal = false;
    bool skipEmptyXacts = false;
    bool answerReplyRequests = false;
    std::int32_t statusIntervalMs = 10000;
    Lsn endLsn = 0;  // 0: none
    // How long the run goes without hearing from the server before it takes the connection for
    // lost; 0: for ever.
    std::int64_t receiveTimeoutMs = 0;
};

// The status interval without a choice of the context's, and the range a choice must lie in.
constexpr std::int32_t kDefaultStatusIntervalMs = 10000;
constexpr std::int64_t kMinStatusIntervalMs = 100;
constexpr std::int64_t kMaxStatusIntervalMs = 3600000;

// How long a run waits for the server to end the stream after an end that this side started (an
// abort, a stop, a reply request left unanswered, the end position, a method that threw), and how
// long it gives the end-of-streaming message to go out: the run returns within about a second of
// the abort request whatever the server is doing.
constexpr int kAbortDrainMs = 300;

}  // namespace tidewire
