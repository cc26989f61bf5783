// The two entry points beside the streaming run. sendFeedback confirms a position to the server
// from any thread, typically while logstream streams on the same connection: it sends one standby
// status update and records the position and the time in the stream context, where the run picks
// both up, so that its own next update comes a full interval later and repeats that position.
// timeToAbort does nothing; a run is aborted through its stream context.
#include <libpq-fe.h>

#include "bridge/diag.h"
#include "bridge/export.h"
#include "bridge/handles.h"
#include "bridge/raise.h"
#include "bridge/text.h"
#include "streaming/connection_guards.h"
#include "streaming/protocol.h"
#include "streaming/run_table.h"
#include "streaming/socket_wait.h"
#include "streaming/status_update.h"

using namespace tidewire;

namespace {

// How a confirmation went, decided under the class monitor and reported after it.
struct Confirmation {
    bool monitorFailed = false;
    Lsn sent = 0;  // the position the update carries
    SendOutcome outcome = SendOutcome::kFailed;
    SendFailure failure;
    bool ownerBlocking = true;  // the mode to put back once the update is sent
};

// Under the class monitor: queues the update and sends what the socket takes at once. The send is
// made in non-blocking mode, so that PQflush never waits while the monitor is held, and the
// owner's mode (the one a run on the connection found, else the connection's own) is put back in
// the same hold unless part of the update still waits to be sent. A connection with no command in
// progress is not in COPY mode and refuses the update without sending anything; it is left in its
// mode, since switching an idle connection would clear its error message. The table of runs
// learns what was sent. While a run streams on the connection the update confirms no position
// the server has not reported in that run: it carries 0 until the server has reached it.
Confirmation queueConfirmation(JNIEnv* env, jclass lock, PGconn* conn, Timestamp now, Lsn position) {
    Confirmation confirmation;
    ClassMonitor monitor(env, lock, ClassMonitor::kDescribeFailure);
    if (!monitor.held()) {
        confirmation.monitorFailed = true;
        return confirmation;
    }
    noteSharedUse();
    const ConnectionUse use(conn);
    RunStatus* run = findRun(conn);
    confirmation.ownerBlocking = run != nullptr ? run->ownerBlocking : PQisnonblocking(conn) == 0;
    confirmation.sent = run != nullptr ? confirmablePosition(position, run->serverReported) : position;
    const bool inProgress = conn != nullptr && PQtransactionStatus(conn) == PQTRANS_ACTIVE;
    if (inProgress) beginSend(conn);
    confirmation.outcome =
        queueStatusUpdate(conn, now, confirmation.sent, confirmation.sent, false, &confirmation.failure);
    if (inProgress && confirmation.outcome != SendOutcome::kPending) endSend(conn, confirmation.ownerBlocking);
    if (confirmation.outcome != SendOutcome::kFailed && run != nullptr) {
        run->recordSent(confirmation.sent, monotonicMicroseconds());
    }
    return confirmation;
}

}  // namespace

// Returns true when the update was queued and flushed. The position and the time are stored and
// the confirmation line is written whether or not sending succeeded. The lookups come before the
// monitor is taken; a missing method leaves the JVM's NoSuchMethodError pending and sends
// nothing, and a null context raises NullPointerException.
//
// The monitor is held only while libpq is handed the update; a wait for a full send buffer (a
// server that has stopped reading) happens outside it, for at most kSendWaitMs, after which the
// call fails. The stream context is called after the monitor is left, so that a context whose
// methods synchronise on it cannot deadlock against a thread that holds it while calling here.
TIDEWIRE_ENTRY(jboolean, sendFeedback)(JNIEnv* env, jclass lock, jlong conn, jlong lsn, jobject context) {
    const DiagnosticsRoute route(env);
    if (context == nullptr) {
        raise(env, kNullPointerCode, "sendFeedback needs a stream context");
        return JNI_FALSE;
    }
    jclass contextClass = env->GetObjectClass(context);
    jmethodID setLastConsumedLSN = env->GetMethodID(contextClass, "setLastConsumedLSN", "(J)V");
    jmethodID getSlotName = nullptr;
    jmethodID setLastStatus = nullptr;
    if (setLastConsumedLSN != nullptr)
        getSlotName = env->GetMethodID(contextClass, "getSlotName", "()Ljava/lang/String;");
    if (getSlotName != nullptr) setLastStatus = env->GetMethodID(contextClass, "setLastStatus", "(J)V");
    env->DeleteLocalRef(contextClass);
    if (setLastStatus == nullptr) return JNI_FALSE;

    PGconn* connection = fromHandle<PGconn>(conn);
    const Timestamp now = currentTimestamp();
    const Lsn position = static_cast<Lsn>(lsn);
    Confirmation confirmation = queueConfirmation(env, lock, connection, now, position);
    if (confirmation.monitorFailed) return JNI_FALSE;
    bool sent = confirmation.outcome == SendOutcome::kFlushed;
    if (confirmation.outcome == SendOutcome::kPending) {
        switch (flushWithin(env, lock, connection, confirmation.ownerBlocking, deadlineAfter(now, kSendWaitMs),
                            NeverStop{}, &confirmation.failure.reason)) {
            case FlushOutcome::kFlushed:
                sent = true;
                break;
            case FlushOutcome::kTimedOut:
            case FlushOutcome::kStopped:
                confirmation.failure.reason.set(translated("the server has not read the status update"));
                break;
            case FlushOutcome::kFailed:
                break;
        }
    }
    // A refusal keeps the state it was refused in; a flush that failed later reads it now.
    if (!sent && confirmation.outcome != SendOutcome::kFailed) {
        confirmation.failure.status = connectionStatus(env, lock, connection);
    }
    if (!sent) reportSendFailure(confirmation.failure);

    env->CallVoidMethod(context, setLastConsumedLSN, lsn);
    describeThrown(env);
    env->CallVoidMethod(context, setLastStatus, now);
    describeThrown(env);

    jstring name = static_cast<jstring>(env->CallObjectMethod(context, getSlotName));
    describeThrown(env);
    StringArg slot;
    if (!slot.convert(env, name)) describeThrown(env);
    const char* slotText = slot.get() != nullptr ? slot.get() : "(none)";
    diagAt(DiagLevel::kDebug, translated("%s: confirming write up to %X/%X, (slot %s)\n"), kProgramName,
           lsnHigh(position), lsnLow(position), slotText);
    if (confirmation.sent != position) {
        diagAt(DiagLevel::kInfo,
               translated("%s: the server has not yet sent position %s on this stream; the update confirms nothing "
                          "until it has\n"),
               kProgramName, formatLsn(position).c_str());
    }
    slot.release();
    if (name != nullptr) env->DeleteLocalRef(name);
    return sent ? JNI_TRUE : JNI_FALSE;
}

// Has no effect: a streaming run ends when its stream context asks for an abort.
TIDEWIRE_ENTRY(void, timeToAbort)(JNIEnv*, jclass) {}
