// The logical replication streaming run. One call of logstream starts decoding from a slot with
// START_REPLICATION ... LOGICAL on a replication connection, takes the change stream in COPY-both
// mode, hands every change and its position to the change receiver, keeps the stream context told
// of the positions it has seen, and sends a standby status update whenever the status interval has
// passed since the last one. It ends when the server ends the stream, on an error, when a keepalive
// asks for a reply the context does not answer, at the context's end position, when the server
// has been silent for the context's receive timeout, when a method of the receiver or the context
// throws, or when the context asks for an abort; then it tells the context how it ended
// (streamEnded, when the context has it), reports the end through
// setErrorReportedByLPQWrapper(true) and returns, leaving the connection open and, where the
// stream could be ended, idle. An exception that ended the run is thrown again as it returns.
//
// Another thread may confirm positions with sendFeedback meanwhile. Both meet in the stream
// context, whose getters the run calls afresh in every pass, in the table of runs (run_table.h),
// and in the monitor of the LTideWire class object. That monitor is one lock for every connection
// in the JVM, so the run holds it only around libpq calls that do not wait (every send, the taking
// of messages, the look at the connection's state), never while it waits for the socket and never
// while it calls into Java; its reads of the socket into libpq hold only the connection's own
// lock (ConnectionUse), which every use of the connection under the monitor takes too. Every wait
// lasts at most half a second before the run looks at the abort request again, and every end of
// the stream is given a bounded time, so one server that stops answering can hold up only its own
// run, and only until its abort.
//
// The run reads as its four phases: setup here, the replication command (command.cpp), the receive
// loop (receive.cpp) and the end of streaming (command.cpp); the Java side of it is run_java.cpp.
#include <libpq-fe.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>

#include "bridge/diag.h"
#include "bridge/export.h"
#include "bridge/handles.h"
#include "bridge/text.h"
#include "streaming/command.h"
#include "streaming/receive.h"
#include "streaming/run.h"
#include "streaming/run_java.h"

namespace tidewire {
namespace {

// The texts of an end are kept without the line end they were written with.
void trimLineEnds(char* text) noexcept {
    std::size_t length = std::strlen(text);
    while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r')) text[--length] = '\0';
}

}  // namespace

void RunEnd::report(EndReason why, const char* format, ...) noexcept {
    char text[sizeof message.text];
    va_list args;
    va_start(args, format);
#ifdef _WIN32
    std::vsnprintf(text, sizeof text, format, args);
#else
    pg_vsnprintf(text, sizeof text, format, args);
#endif
    va_end(args);
    diag("%s", text);
    record(why, text);
}

void RunEnd::setMessage(const char* text) noexcept {
    message.set(text);
    trimLineEnds(message.text);
}

void RunEnd::record(EndReason why, const char* text) noexcept {
    if (ended()) return;
    reason = why;
    setMessage(text);
}

void RunEnd::recordServerError(EndReason why, const PGresult* result) noexcept {
    if (ended() && reason != EndReason::kServerEnded) return;
    reason = why;
    const char* state = PQresultErrorField(result, PG_DIAG_SQLSTATE);
    if (state != nullptr) {
        std::strncpy(sqlState, state, sizeof sqlState - 1);
        sqlState[sizeof sqlState - 1] = '\0';
    } else {
        sqlState[0] = '\0';
    }
    setMessage(PQresultErrorMessage(result));
}

void RunEnd::reportMonitorFailure(JNIEnv* env) noexcept {
    describeThrown(env);
    report(EndReason::kJavaFailure, translated("%s: could not enter the monitor of the LTideWire class\n"),
           kProgramName);
}

void RunEnd::recordLost(const char* text) noexcept {
    if (ended() && reason != EndReason::kServerEnded) return;
    reason = EndReason::kConnectionLost;
    sqlState[0] = '\0';
    setMessage(text);
}

namespace {

constexpr const char* kFinalLine = "inside libpq logstream, error flag set!\n";

using CommandBuffer = std::unique_ptr<PQExpBufferData, decltype(&destroyPQExpBuffer)>;

// Setup, replication command, receive loop and end of streaming of one run, with the end recorded
// in `end`. Returns with no Java exception pending; what it acquired is released on the way out.
void streamChanges(JNIEnv* env, jclass lock, PGconn* conn, jstring slotName, const StreamJava& java, RunEnd* end) {
    // Setup: nothing is sent before the slot name, the options and the connection are known good.
    StringArg slot;
    if (!slot.convert(env, slotName)) {
        describeThrown(env);
        end->report(EndReason::kJavaFailure, translated("%s: could not read the replication slot name\n"),
                    kProgramName);
        return;
    }
    if (slot.get() == nullptr) {
        end->report(EndReason::kInvalidArgument, translated("%s: no replication slot name given\n"), kProgramName);
        return;
    }
    if (!isValidSlotName(slot.get())) {
        end->report(EndReason::kInvalidArgument,
                    translated("%s: invalid replication slot name \"%s\": a slot name has 1 to 63 lower-case "
                               "letters, digits and underscores\n"),
                    kProgramName, slot.get());
        return;
    }
    java.setOutputWrittenLSN(0);
    java.setLastSyncLsn(0);
    java.setCallToAbortStreaming(false);  // withdraws an abort requested before the run
    const RunSettings settings = java.readSettings();
    PluginOptionList options;
    if (!options.read(java, end)) return;
    const Lsn start = java.getLastConsumedLSN();
    // A request that outlives the withdrawal (a stop asked before the run) ends it before
    // anything is sent, and so does a method that threw.
    const bool stopRequested = java.isCallToAbortStreaming();
    if (java.failed()) {
        java.recordFailure(end);
        return;
    }
    if (stopRequested) {
        diagAt(DiagLevel::kInfo, translated("%s: stop requested before the stream started; nothing was sent\n"),
               kProgramName);
        end->record(EndReason::kAborted, "stop requested before the stream started; nothing was sent");
        return;
    }
    diagAt(DiagLevel::kInfo, translated("%s: starting log streaming (slot %s) at lsn %llu\n"), kProgramName,
           slot.get(), static_cast<unsigned long long>(start));
    CommandBuffer command(createPQExpBuffer(), &destroyPQExpBuffer);
    if (command == nullptr) {
        end->report(EndReason::kJavaFailure, translated("%s: out of memory\n"), kProgramName);
        return;
    }
    if (!buildCommand(command.get(), slot.get(), start, settings, options, end)) return;
    if (conn == nullptr) {
        end->report(EndReason::kInvalidArgument, translated("%s: could not send replication command \"%s\": %s\n"),
                    kProgramName, command->data, PQerrorMessage(nullptr));
        return;
    }

    // Replication command.
    RunConnection run(env, lock, conn);
    if (!startReplication(env, lock, &run, command->data, java, end)) return;

    // Receive loop, then the end of streaming.
    switch (receiveChanges(env, lock, run, java, settings, slot.get(), end)) {
        case LoopEnd::kThisSideEnds:
            slot.release();
            endStreaming(env, lock, run, java, false, end);
            break;
        case LoopEnd::kServerEnded:
            slot.release();
            endStreaming(env, lock, run, java, true, end);
            break;
        case LoopEnd::kLeave:
            break;
    }
}

}  // namespace
}  // namespace tidewire

using namespace tidewire;

namespace {

// The run with its diagnostics route open. Returns the exception that a method of the receiver or
// the context threw (a local reference), which ended the run, or null.
jthrowable runStream(JNIEnv* env, jclass lock, jlong conn, jstring slotName, jobject receiver, jobject context) {
    const DiagnosticsRoute route(env);
    StreamJava java;
    if (lookUpMethods(env, receiver, context, &java)) {
        RunEnd end;
        streamChanges(env, lock, fromHandle<PGconn>(conn), slotName, java, &end);
        java.streamEnded(end);
        java.setErrorReportedByLPQWrapper(true);
    }
    diagAt(DiagLevel::kDebug, "%s", kFinalLine);
    return java.thrown;
}

}  // namespace

// Runs one logical replication stream; see the top of this file. After a failed method lookup the
// raised exception stays pending for the Java caller and no Java method can be called, so the
// error flag is then left untouched; the final line is written in every case. An exception that
// a method of the receiver or the context threw is thrown again here, once the run has ended and
// told the context, and after the route has handed over its lines, so that no Java code runs
// with it pending.
TIDEWIRE_ENTRY(void, logstream)
(JNIEnv* env, jclass lock, jlong conn, jstring slotName, jobject receiver, jobject context) {
    jthrowable thrown = runStream(env, lock, conn, slotName, receiver, context);
    if (thrown == nullptr) return;
    // After a failed lookup its own exception is the one pending.
    if (!env->ExceptionCheck()) env->Throw(thrown);
    env->DeleteLocalRef(thrown);
}
