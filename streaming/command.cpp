// The replication command and the end of streaming of one run; see command.h.
#include "streaming/command.h"

#include <cstring>

#include "bridge/diag.h"
#include "streaming/socket_error.h"

namespace tidewire {
namespace {

constexpr std::size_t kMaxSlotNameLength = 63;

// A plugin option's name goes between double quotes in the command: a letter or underscore, then
// letters, digits, underscores and hyphens, so that no name can end the quotes.
bool isValidOptionName(const char* name) noexcept {
    if (name == nullptr || name[0] == '\0') return false;
    for (std::size_t i = 0; name[i] != '\0'; ++i) {
        const char c = name[i];
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
        const bool other = (c >= '0' && c <= '9') || c == '-';
        if (!letter && (i == 0 || !other)) return false;
    }
    return true;
}

// Appends `value` as a string literal of the replication command: between single quotes, every
// quote doubled, which is the only escape the command's literals know.
void appendLiteral(PQExpBuffer command, const char* value) {
    appendPQExpBufferChar(command, '\'');
    for (const char* c = value; *c != '\0'; ++c) {
        if (*c == '\'') appendPQExpBufferChar(command, '\'');
        appendPQExpBufferChar(command, *c);
    }
    appendPQExpBufferChar(command, '\'');
}

enum class Awaited { kResult, kBroken, kStopped, kTimedOut, kFailed };

// Takes the connection's next result (null when there is none left) into `result`, never waiting
// under the class monitor: it reads what has arrived with PQconsumeInput and takes the result once
// PQisBusy says it is complete, waiting for the socket outside the monitor between tries, in slices
// of at most kWaitSliceMs; what is left unsent is sent on the way. Ends at `deadline` or when
// stopRequested() says true. `connError` gets a copy of the connection's error message as it was
// when the result was taken. kFailed comes after the failure was recorded. A connection that libpq
// has found broken is not asked for more (kBroken, with what its error message gained since it was
// `errorStart` long in `connError`): every further call would only add "connection not open" or
// "invalid socket" to libpq's reason.
template <typename StopRequested>
Awaited awaitResult(JNIEnv* env, jclass lock, const RunConnection& run, Timestamp deadline,
                    StopRequested stopRequested, PGresult** result, ErrorText* connError, RunEnd* end,
                    std::size_t errorStart = 0) {
    PGconn* conn = run.conn();
    for (;;) {
        bool ready;
        bool unsent;
        int socket;
        {
            ClassMonitor monitor(env, lock);
            if (!monitor.held()) {
                end->reportMonitorFailure(env);
                return Awaited::kFailed;
            }
            if (PQstatus(conn) == CONNECTION_BAD) {
                connError->capture(conn, errorStart);
                *result = nullptr;
                return Awaited::kBroken;
            }
            unsent = PQisnonblocking(conn) != 0 && PQflush(conn) > 0;
            if (!unsent) endSend(conn, run.ownerBlocking());
            // What has arrived already is parsed before more is read: the server's error that
            // came with the end of the connection is a result, while reading on finds the end and
            // breaks the connection, after which the result can no longer be asked for. A failure
            // to read shows in the result that PQgetResult then gives, or breaks the connection,
            // which the next pass finds.
            ready = PQisBusy(conn) == 0;
            if (!ready) {
                if (PQconsumeInput(conn) == 0 && PQstatus(conn) == CONNECTION_BAD) continue;
                ready = PQisBusy(conn) == 0;
            }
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
        const int slice = deadline == INT64_MAX ? kWaitSliceMs : sliceUntil(now, deadline);
        if (waitForSocketEvents(socket, true, unsent, slice) < 0) {
            // Read before anything else can touch the error.
            const int error = lastSocketError();
            end->report(EndReason::kConnectionLost, translated("%s: select() failed: %s\n"), kProgramName,
                        describeSocketError(error).text);
            return Awaited::kFailed;
        }
    }
}

// After a refused replication command the server still sends the rest of its answer; takes and
// drops it up to its end, so that the connection is idle again for the caller, unless the stop
// condition or the deadline comes first.
template <typename StopRequested>
void discardResults(JNIEnv* env, jclass lock, const RunConnection& run, Timestamp deadline,
                    StopRequested stopRequested, RunEnd* end) {
    for (;;) {
        PGresult* result = nullptr;
        ErrorText ignored;
        if (awaitResult(env, lock, run, deadline, stopRequested, &result, &ignored, end) != Awaited::kResult) return;
        if (result == nullptr) return;
        const ExecStatusType status = PQresultStatus(result);
        PQclear(result);
        // libpq answers every call with a COPY result while the connection is in COPY mode.
        if (status == PGRES_COPY_BOTH || status == PGRES_COPY_OUT || status == PGRES_COPY_IN) return;
    }
}

// After this side has ended the COPY stream, the server goes on sending until it reads that end.
// Reads and drops what it still sends, up to its own end of the stream, so that the connection
// returns to an idle state and an error sent meanwhile is still seen. Returns false when
// `deadline` came first or the stop condition said true.
template <typename StopRequested>
bool drainCopyOut(JNIEnv* env, jclass lock, PGconn* conn, Timestamp deadline, StopRequested stopRequested,
                  RunEnd* end) {
    for (;;) {
        int length;
        int socket;
        ErrorText failure;
        {
            ClassMonitor monitor(env, lock, ClassMonitor::kDescribeFailure);
            if (!monitor.held()) {
                return true;
            }
            // A server that closed the connection has left no socket to wait on; the closing
            // result that follows carries libpq's reason.
            if (PQstatus(conn) == CONNECTION_BAD || PQconsumeInput(conn) == 0) return true;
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
            end->report(EndReason::kConnectionLost, translated("%s: could not read COPY data: %s"), kProgramName,
                        failure.c_str());
            return true;
        }
        const Timestamp now = currentTimestamp();
        if (now >= deadline || stopRequested()) return false;
        if (waitForSocketEvents(socket, true, false, sliceUntil(now, deadline)) < 0) {
            // Read before anything else can touch the error.
            const int error = lastSocketError();
            end->report(EndReason::kConnectionLost, translated("%s: select() failed: %s\n"), kProgramName,
                        describeSocketError(error).text);
            return true;
        }
    }
}

}  // namespace

bool isValidSlotName(const char* name) noexcept {
    std::size_t length = 0;
    for (; name[length] != '\0'; ++length) {
        const char c = name[length];
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
        if (!allowed || length == kMaxSlotNameLength) return false;
    }
    return length > 0;
}

bool buildCommand(PQExpBuffer command, const char* slot, Lsn start, const RunSettings& settings,
                  const PluginOptionList& options, RunEnd* end) {
    if (options.size() % 2 != 0) {
        end->report(EndReason::kInvalidArgument,
                    translated("%s: invalid plugin options: %d strings given, but each option is a name and a "
                               "value; \"%s\" has no value\n"),
                    kProgramName, static_cast<int>(options.size()),
                    options.at(options.size() - 1) != nullptr ? options.at(options.size() - 1) : "(null)");
        return false;
    }
    for (std::size_t i = 0; i < options.size(); i += 2) {
        if (!isValidOptionName(options.at(i))) {
            end->report(EndReason::kInvalidArgument,
                        translated("%s: invalid plugin option name \"%s\": a name is a letter or underscore "
                                   "followed by letters, digits, underscores and hyphens\n"),
                        kProgramName, options.at(i) != nullptr ? options.at(i) : "(null)");
            return false;
        }
    }

    appendPQExpBuffer(command, "START_REPLICATION SLOT \"%s\" LOGICAL %s", slot, formatLsn(start).c_str());
    const struct {
        bool wanted;
        const char* text;
    } flagOptions[] = {
        {settings.includeTimestamp, "\"include-timestamp\" 'true'"},
        {settings.onlyLocal, "\"only-local\" 'true'"},
        {settings.skipEmptyXacts, "\"skip-empty-xacts\" 'true'"},
    };
    const char* separator = "(";
    for (const auto& option : flagOptions) {
        if (!option.wanted) continue;
        appendPQExpBufferStr(command, separator);
        appendPQExpBufferStr(command, option.text);
        separator = ",";
    }
    for (std::size_t i = 0; i < options.size(); i += 2) {
        appendPQExpBufferStr(command, separator);
        appendPQExpBuffer(command, "\"%s\"", options.at(i));
        if (options.at(i + 1) != nullptr) {
            appendPQExpBufferChar(command, ' ');
            appendLiteral(command, options.at(i + 1));
        }
        separator = ",";
    }
    if (separator[0] == ',') appendPQExpBufferChar(command, ')');
    if (PQExpBufferBroken(command)) {
        end->report(EndReason::kJavaFailure, translated("%s: out of memory\n"), kProgramName);
        return false;
    }
    return true;
}

RunConnection::~RunConnection() {
    if (!begun_) return;
    ClassMonitor monitor(env_, lock_, ClassMonitor::kDescribeFailure);
    if (!monitor.held()) {
        diag(translated("%s: could not enter the monitor of the LTideWire class\n"), kProgramName);
        return;
    }
    unregisterRun(conn_);
    endSend(conn_, ownerBlocking_);
}

void RunConnection::begin() noexcept {
    ownerBlocking_ = PQisnonblocking(conn_) == 0;
    registerRun(conn_, ownerBlocking_);
    begun_ = true;
}

bool startReplication(JNIEnv* env, jclass lock, RunConnection* run, const char* command, const StreamJava& java,
                      RunEnd* end) {
    PGconn* conn = run->conn();
    bool sent;
    bool broken = false;
    ErrorText refusal;
    {
        ClassMonitor monitor(env, lock);
        if (!monitor.held()) {
            end->reportMonitorFailure(env);
            return false;
        }
        run->begin();
        // A connection that never opened (a refused TLS certificate, say) or has broken keeps
        // libpq's reason in its error message, which sending would replace with "no connection to
        // the server": the run ends with that reason and leaves it to PQerrorMessage.
        broken = PQstatus(conn) == CONNECTION_BAD;
        if (broken) {
            refusal.capture(conn, 0);
            sent = false;
        } else {
            // The connection is idle: the switch clears its error message, as sending a command
            // does.
            beginSend(conn);
            // Non-blocking: this queues the command and sends what the socket takes at once; the
            // rest goes out while the answer is awaited.
            sent = PQsendQuery(conn, command) != 0;
        }
        if (!sent && !broken) {
            refusal.capture(conn, 0);
            broken = PQstatus(conn) == CONNECTION_BAD;
            endSend(conn, run->ownerBlocking());
        }
    }
    if (!sent) {
        diag(translated("%s: could not send replication command \"%s\": %s\n"), kProgramName, command,
             refusal.c_str());
        end->record(broken ? EndReason::kConnectionLost : EndReason::kCommandRefused, refusal.c_str());
        return false;
    }

    PGresult* result = nullptr;
    ErrorText connError;
    const AbortRequested abortRequested{&java};
    switch (awaitResult(env, lock, *run, INT64_MAX, abortRequested, &result, &connError, end)) {
        case Awaited::kResult:
        case Awaited::kBroken:
            break;
        case Awaited::kStopped:
            end->record(EndReason::kAborted,
                        "abort requested before the server answered the replication command; the command is "
                        "still in progress, so the connection is fit only for PQfinish");
            return false;
        case Awaited::kTimedOut:
        case Awaited::kFailed:
            return false;
    }
    if (PQresultStatus(result) != PGRES_COPY_BOTH) {
        // Without a result (no memory, no connection) only the connection can say why.
        const char* reason = result != nullptr ? PQresultErrorMessage(result) : connError.c_str();
        diag(translated("%s: could not send replication command \"%s\": %s\n"), kProgramName, command, reason);
        const bool lost = connectionStatus(env, lock, conn) == CONNECTION_BAD &&
                          (result == nullptr || PQresultErrorField(result, PG_DIAG_SQLSTATE) == nullptr);
        if (result == nullptr) {
            end->record(EndReason::kConnectionLost, reason);
        } else {
            end->recordServerError(lost ? EndReason::kConnectionLost : EndReason::kCommandRefused, result);
        }
        PQclear(result);
        if (!lost) discardResults(env, lock, *run, deadlineAfter(currentTimestamp(), kSendWaitMs), abortRequested, end);
        return false;
    }
    PQclear(result);
    diagAt(DiagLevel::kInfo, translated("%s: initiated streaming\n"), kProgramName);
    return true;
}

namespace {

// The end of streaming of one run, step by step: this side's end of the COPY stream, then every
// closing result. An end that this side starts (an abort, a stop, a reply request left
// unanswered, the end position, a method that threw) gives the server kAbortDrainMs to end the
// stream; an end that the server started gives it kSendWaitMs to finish, or until an abort is
// requested meanwhile.
class StreamEnding {
public:
    StreamEnding(JNIEnv* env, jclass lock, const RunConnection& run, const StreamJava& java, bool serverEndedFirst,
                 RunEnd* end)
        : env_(env), lock_(lock), run_(run), conn_(run.conn()), java_(java), thisSideEnds_(!serverEndedFirst),
          end_(end),
          deadline_(deadlineAfter(currentTimestamp(), thisSideEnds_ ? kAbortDrainMs : kSendWaitMs)) {}

    void run() {
        if (!markErrorStart()) return;
        // When the server ended the stream, libpq says first whether it waits for this side's end
        // (a COPY-in result) or the server ended with an error; otherwise this side ends it now.
        if (thisSideEnds_ && !sendCopyEnd()) return;
        readClosingResults();
    }

    // The condition that ends the waits early: an abort requested while the server ends the
    // stream. An end of this side's own has its short bound instead.
    bool operator()() const { return !thisSideEnds_ && java_.isCallToAbortStreaming(); }

private:
    // Where the connection's error message stood when the end of streaming began: what it gains
    // from here on is this step's to report. False when the monitor could not be entered.
    bool markErrorStart() {
        ClassMonitor monitor(env_, lock_, ClassMonitor::kDescribeFailure);
        if (!monitor.held()) {
            return false;
        }
        errorStart_ = errorLength(conn_);
        return true;
    }

    // Sends this side's end of the COPY stream. Returns false when the end of streaming gives up.
    bool sendCopyEnd() {
        copyEndSent_ = true;
        int flushed;
        ErrorText failure;
        {
            ClassMonitor monitor(env_, lock_, ClassMonitor::kDescribeFailure);
            if (!monitor.held()) {
                return false;
            }
            // A broken connection has nothing left to end.
            if (PQstatus(conn_) == CONNECTION_BAD) return true;
            const std::size_t before = errorLength(conn_);
            beginSend(conn_);
            flushed = PQputCopyEnd(conn_, nullptr) > 0 ? PQflush(conn_) : -1;
            if (flushed < 0) failure.capture(conn_, before);
            if (flushed <= 0) endSend(conn_, run_.ownerBlocking());
        }
        if (flushed > 0) {
            switch (flushWithin(env_, lock_, conn_, run_.ownerBlocking(), deadline_, *this, &failure)) {
                case FlushOutcome::kFlushed:
                    flushed = 0;
                    break;
                case FlushOutcome::kTimedOut:
                case FlushOutcome::kStopped:
                    giveUp(State::kStreaming);
                    return false;
                case FlushOutcome::kFailed:
                    flushed = -1;
                    break;
            }
        }
        if (flushed != 0) diag(translated("could not send end-of-streaming message to primary: %s"), failure.c_str());
        return true;
    }

    // What the connection is left in when the end of streaming gives up.
    enum class State {
        kStreaming,  // this side's end did not go out: still in COPY-both mode
        kReceiving,  // this side's end went out; the server still sends the rest of the stream
    };

    // The server did not end the stream in the time it had, or an abort came meanwhile: the run
    // ends without waiting longer, and says what state it leaves the connection in.
    void giveUp(State state) {
        const char* left =
            state == State::kStreaming
                ? "the connection is left streaming, fit only for PQfinish"
                : "the connection is left receiving the rest of the stream, which the next command on it "
                  "reads and discards (waiting for the server as long as it takes), or PQfinish closes it";
        if (thisSideEnds_) {
            // Ending before the server did is what this side asked for: the context hears the state.
            char text[sizeof end_->message.text];
            formatText(text, sizeof text, "%s; the server had not ended the stream within %d ms, so %s",
                       end_->message.c_str(), kAbortDrainMs, left);
            end_->setMessage(text);
            return;
        }
        // An abort requested while the server was ending the stream ends the wait for it.
        if ((*this)()) return;
        diag(translated("%s: the server did not end the stream within %d s of its end of the stream; %s\n"),
             kProgramName, kSendWaitMs / 1000, left);
    }

    // Every closing result, up to the end: a result set perhaps, the final statuses, an error.
    void readClosingResults() {
        for (;;) {
            PGresult* result = nullptr;
            ErrorText connError;
            switch (awaitResult(env_, lock_, run_, deadline_, *this, &result, &connError, end_, errorStart_)) {
                case Awaited::kResult:
                    break;
                case Awaited::kBroken:
                    // The server went without ending the stream: the connection was lost.
                    diag(translated("%s"), connError.c_str());
                    end_->recordLost(connError.c_str());
                    return;
                case Awaited::kTimedOut:
                case Awaited::kStopped:
                    giveUp(copyEndSent_ ? State::kReceiving : State::kStreaming);
                    return;
                case Awaited::kFailed:
                    return;
            }
            if (result == nullptr) return;  // idle
            if (!actOnClosingResult(result)) return;
        }
    }

    // One closing result, which it clears. Returns false when the end of streaming is over.
    bool actOnClosingResult(PGresult* result) {
        switch (PQresultStatus(result)) {
            case PGRES_COPY_IN:
                // The server ended its side and awaits this side's end.
                PQclear(result);
                return !copyEndSent_ && sendCopyEnd();
            case PGRES_COPY_OUT:
                // This side ended the stream first: the server goes on until it reads that end.
                PQclear(result);
                if (!drainCopyOut(env_, lock_, conn_, deadline_, *this, end_)) {
                    giveUp(State::kReceiving);
                    return false;
                }
                return true;
            case PGRES_COPY_BOTH:
                // Still streaming, which no more reading here can end.
                PQclear(result);
                return false;
            case PGRES_TUPLES_OK:
                if (PQnfields(result) < 2 || PQntuples(result) != 1) {
                    diag("%s", translated("unexpected result set after end-of-streaming"));
                }
                break;
            case PGRES_COMMAND_OK:
                break;
            default:
                diag(translated("%s"), PQresultErrorMessage(result));
                // An error of libpq's own (no SQLSTATE) on a connection that is gone: it broke.
                end_->recordServerError(PQresultErrorField(result, PG_DIAG_SQLSTATE) == nullptr &&
                                                connectionStatus(env_, lock_, conn_) == CONNECTION_BAD
                                            ? EndReason::kConnectionLost
                                            : EndReason::kServerError,
                                        result);
                break;
        }
        PQclear(result);
        return true;
    }

    JNIEnv* env_;
    jclass lock_;
    const RunConnection& run_;
    PGconn* conn_;
    const StreamJava& java_;
    bool thisSideEnds_;
    RunEnd* end_;
    Timestamp deadline_;
    std::size_t errorStart_ = 0;
    bool copyEndSent_ = false;
};

}  // namespace

void endStreaming(JNIEnv* env, jclass lock, const RunConnection& run, const StreamJava& java,
                  bool serverEndedFirst, RunEnd* end) {
    StreamEnding(env, lock, run, java, serverEndedFirst, end).run();
}

}  // namespace tidewire
