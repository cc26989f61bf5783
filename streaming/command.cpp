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
            ClassMonitor monitor(env, lock);
            if (!monitor.held()) {
                describeThrown(env);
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
    ClassMonitor monitor(env_, lock_);
    if (!monitor.held()) {
        describeThrown(env_);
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

void endStreaming(JNIEnv* env, jclass lock, const RunConnection& run, const StreamJava& java,
                  bool serverEndedFirst, RunEnd* end) {
    PGconn* conn = run.conn();
    const bool aborted = end->reason == EndReason::kAborted;
    const Timestamp deadline = deadlineAfter(currentTimestamp(), aborted ? kAbortDrainMs : kSendWaitMs);
    // A clean end gives way to an abort requested meanwhile; an abort has its own short bound.
    const AbortRequested abortRequested{&java};
    auto stopRequested = [&]() { return !aborted && abortRequested(); };
    // Reports that the server did not end the stream in the time it has after this side's end of
    // the COPY stream; the run then ends without waiting longer. An abort says so only to the
    // context: ending before the server is what it asked for.
    auto giveUp = [&](bool stopped) {
        if (aborted) {
            std::strncat(end->message.text,
                         "; the server had not ended the stream, so the connection is fit only for PQfinish",
                         sizeof end->message.text - std::strlen(end->message.text) - 1);
            return;
        }
        // An abort requested while the server was ending the stream ends the wait for it.
        if (stopped) return;
        diag(translated("%s: the server did not end the stream within %d s of the end-of-streaming message; "
                        "leaving the connection as it is\n"),
             kProgramName, kSendWaitMs / 1000);
    };

    // Sends this side's end of the COPY stream. Returns false when the end of streaming gives up.
    bool copyEndSent = false;
    auto sendCopyEnd = [&]() {
        copyEndSent = true;
        int flushed;
        ErrorText failure;
        {
            ClassMonitor monitor(env, lock);
            if (!monitor.held()) {
                describeThrown(env);
                return false;
            }
            // A broken connection has nothing left to end.
            if (PQstatus(conn) == CONNECTION_BAD) return true;
            const std::size_t before = errorLength(conn);
            beginSend(conn);
            flushed = PQputCopyEnd(conn, nullptr) > 0 ? PQflush(conn) : -1;
            if (flushed < 0) failure.capture(conn, before);
            if (flushed <= 0) endSend(conn, run.ownerBlocking());
        }
        if (flushed > 0) {
            switch (flushWithin(env, lock, conn, run.ownerBlocking(), deadline, stopRequested, &failure)) {
                case FlushOutcome::kFlushed:
                    flushed = 0;
                    break;
                case FlushOutcome::kTimedOut:
                    giveUp(false);
                    return false;
                case FlushOutcome::kStopped:
                    giveUp(true);
                    return false;
                case FlushOutcome::kFailed:
                    flushed = -1;
                    break;
            }
        }
        if (flushed != 0) diag(translated("could not send end-of-streaming message to primary: %s"), failure.c_str());
        return true;
    };

    // Where the connection's error message stood when the end of streaming began: what it gains
    // from here on is this step's to report.
    std::size_t stepStart = 0;
    {
        ClassMonitor monitor(env, lock);
        if (!monitor.held()) {
            describeThrown(env);
            return;
        }
        stepStart = errorLength(conn);
    }

    // When the server ended the stream, libpq says first whether it waits for this side's end
    // (a COPY-in result) or the server ended with an error; otherwise this side ends it now.
    if (!serverEndedFirst && !sendCopyEnd()) return;

    // Every closing result, up to the end: a result set perhaps, the final statuses, an error.
    for (;;) {
        PGresult* result = nullptr;
        ErrorText connError;
        switch (awaitResult(env, lock, run, deadline, stopRequested, &result, &connError, end, stepStart)) {
            case Awaited::kResult:
                break;
            case Awaited::kBroken:
                // The server went without ending the stream: the connection was lost.
                diag(translated("%s"), connError.c_str());
                end->recordLost(connError.c_str());
                return;
            case Awaited::kTimedOut:
                giveUp(false);
                return;
            case Awaited::kStopped:
                giveUp(true);
                return;
            case Awaited::kFailed:
                return;
        }
        if (result == nullptr) return;  // idle
        switch (PQresultStatus(result)) {
            case PGRES_COPY_IN:
                // The server ended its side and awaits this side's end.
                PQclear(result);
                if (copyEndSent || !sendCopyEnd()) return;
                continue;
            case PGRES_COPY_OUT:
                // This side ended the stream first: the server goes on until it reads that end.
                PQclear(result);
                if (!drainCopyOut(env, lock, conn, deadline, stopRequested, end)) {
                    giveUp(stopRequested());
                    return;
                }
                continue;
            case PGRES_COPY_BOTH:
                // Still streaming, which no more reading here can end.
                PQclear(result);
                return;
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
                end->recordServerError(PQresultErrorField(result, PG_DIAG_SQLSTATE) == nullptr &&
                                               connectionStatus(env, lock, conn) == CONNECTION_BAD
                                           ? EndReason::kConnectionLost
                                           : EndReason::kServerError,
                                       result);
                break;
        }
        PQclear(result);
    }
}

}  // namespace tidewire
