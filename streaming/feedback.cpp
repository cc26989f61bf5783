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
#include "streaming/messages.h"

using namespace tidewire;

// Returns true when the update was queued and flushed. The position and the time are stored and
// the confirmation line is written whether or not sending succeeded. The lookups come before the
// monitor is taken; a missing method leaves the JVM's NoSuchMethodError pending and sends
// nothing, and a null context raises NullPointerException.
TIDEWIRE_ENTRY(jboolean, sendFeedback)(JNIEnv* env, jclass lock, jlong conn, jlong lsn, jobject context) {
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

    // Held for all of the work, so that this update never interleaves with the run's use of the
    // connection or with another thread's sendFeedback.
    ClassMonitor monitor(env, lock);
    if (!monitor.held()) return JNI_FALSE;

    const Timestamp now = currentTimestamp();
    const Lsn position = static_cast<Lsn>(lsn);
    const bool sent = sendStatusUpdate(fromHandle<PGconn>(conn), now, position, position, false);
    env->CallVoidMethod(context, setLastConsumedLSN, lsn);
    describeThrown(env);
    env->CallVoidMethod(context, setLastStatus, now);
    describeThrown(env);

    jstring name = static_cast<jstring>(env->CallObjectMethod(context, getSlotName));
    describeThrown(env);
    StringArg slot;
    if (!slot.convert(env, name)) describeThrown(env);
    const char* slotText = slot.get() != nullptr ? slot.get() : "(none)";
    diag(translated("%s: confirming write up to %X/%X, (slot %s)\n"), kProgramName, lsnHigh(position),
         lsnLow(position), slotText);
    slot.release();
    if (name != nullptr) env->DeleteLocalRef(name);
    return sent ? JNI_TRUE : JNI_FALSE;
}

// Has no effect: a streaming run ends when its stream context asks for an abort.
TIDEWIRE_ENTRY(void, timeToAbort)(JNIEnv*, jclass) {}
