// The Java side of a streaming run: the change receiver and the stream context, the methods the
// run calls on them (looked up once at its start, the optional ones among them), the settings the
// context chooses for the run, and the two ways a change reaches Java: as text (dataReceived) or
// as its bytes (changeReceived).
#pragma once

#include <jni.h>

#include <cstddef>
#include <string>
#include <vector>

#include "streaming/connection_guards.h"
#include "streaming/protocol.h"
#include "streaming/run.h"

namespace tidewire {

// The Java objects of one run and the methods the run calls on them. An exception that a method
// throws ends the run: the first one is set aside (keepThrown) so that no JNI function is called
// with it pending, the run delivers nothing more and ends the stream, and logstream throws it
// again as it returns, so that the caller's thread sees it. Later ones, thrown while the run
// ends, are described and cleared. An optional method the object's class lacks has a null id,
// and the run does without it.
struct StreamJava {
    JNIEnv* env = nullptr;
    jobject receiver = nullptr;
    jobject context = nullptr;
    // On the receiver: dataReceived, unless the receiver takes bytes (changeReceived).
    jmethodID dataReceivedId = nullptr;
    jmethodID changeReceivedId = nullptr;  // optional
    // On the context.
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
    jmethodID streamEndedId = nullptr;           // optional
    jmethodID getPluginOptionsId = nullptr;      // optional
    jmethodID isAnswerReplyRequestsId = nullptr; // optional
    jmethodID getStatusIntervalMsId = nullptr;   // optional
    jmethodID getEndLsnId = nullptr;             // optional
    jmethodID getReceiveTimeoutMsId = nullptr;   // optional
    // The first exception thrown during the run (a local reference), or null.
    mutable jthrowable thrown = nullptr;

    // True once a method of the receiver or the context has thrown.
    bool failed() const noexcept { return thrown != nullptr; }

    // After a call into Java: sets aside what it threw, if it is the first, or describes and
    // clears it.
    void keepThrown() const noexcept;

    // The text of the exception set aside, as Throwable.toString gives it ("<class>: <message>"),
    // written into `text`.
    void describeFailure(char* text, std::size_t size) const noexcept;

    // Records the exception set aside as the end of the run: END_JAVA_FAILURE with its text, in
    // place of any reason recorded before.
    void recordFailure(RunEnd* end) const noexcept;

    void dataReceived(jstring text, Lsn position) const {
        env->CallVoidMethod(receiver, dataReceivedId, text, static_cast<jlong>(position));
        keepThrown();
    }
    void changeReceived(jobject bytes, Lsn position) const {
        env->CallVoidMethod(receiver, changeReceivedId, bytes, static_cast<jlong>(position));
        keepThrown();
    }
    void setOutputWrittenLSN(Lsn lsn) const { setLong(setOutputWrittenLSNId, static_cast<jlong>(lsn)); }
    void setLastSyncLsn(Lsn lsn) const { setLong(setLastSyncLsnId, static_cast<jlong>(lsn)); }
    Lsn getLastSyncLsn() const { return static_cast<Lsn>(getLong(getLastSyncLsnId)); }
    Lsn getLastConsumedLSN() const { return static_cast<Lsn>(getLong(getLastConsumedLSNId)); }
    void setLastStatus(Timestamp time) const { setLong(setLastStatusId, time); }
    Timestamp getLastStatus() const { return getLong(getLastStatusId); }
    bool isCallToAbortStreaming() const { return getBoolean(isCallToAbortStreamingId); }
    void setCallToAbortStreaming(bool value) const { setBoolean(setCallToAbortStreamingId, value); }
    void setErrorReportedByLPQWrapper(bool value) const { setBoolean(setErrorReportedByLPQWrapperId, value); }

    // Reads what the context chooses for the run: the three option flags and what its optional
    // methods answer.
    RunSettings readSettings() const;

    // Tells the context how the run ended, when it has streamEnded.
    void streamEnded(const RunEnd& end) const;

private:
    void setLong(jmethodID method, jlong value) const {
        env->CallVoidMethod(context, method, value);
        keepThrown();
    }
    jlong getLong(jmethodID method) const {
        const jlong value = env->CallLongMethod(context, method);
        keepThrown();
        return value;
    }
    void setBoolean(jmethodID method, bool value) const {
        env->CallVoidMethod(context, method, static_cast<jboolean>(value ? JNI_TRUE : JNI_FALSE));
        keepThrown();
    }
    bool getBoolean(jmethodID method) const {
        const jboolean value = env->CallBooleanMethod(context, method);
        keepThrown();
        return value != JNI_FALSE;
    }
};

// Looks up the methods of the receiver's and the context's classes. A missing method that the run
// needs raises "method not found" (after the context, if it can be told, has heard of the end); a
// null receiver or context raises NullPointerException. Returns false after a raise.
bool lookUpMethods(JNIEnv* env, jobject receiver, jobject context, StreamJava* java);

// The further output plugin options of the context's getPluginOptions, copied into native text:
// names and values in turn, a null value kept as "no value".
class PluginOptionList {
public:
    // Reads the options when the context has the method. Returns false, with the end recorded,
    // when they cannot be had.
    bool read(const StreamJava& java, RunEnd* end);

    std::size_t size() const noexcept { return texts_.size(); }
    // The text at `index`, or null for a null element.
    const char* at(std::size_t index) const noexcept {
        return present_[index] ? texts_[index].c_str() : nullptr;
    }

private:
    std::vector<std::string> texts_;
    std::vector<bool> present_;
};

// What a delivery helper read from the stream context right after handing a change over, for the
// run's next pass, which then takes these answers instead of calling the context for them.
struct ContextReads {
    bool abortKnown = false;
    bool abortRequested = false;
    bool statusKnown = false;
    Timestamp lastStatus = 0;
};

// One change of those handed to Java together: its payload and the position that goes with it.
struct BatchChange {
    const char* payload;
    std::size_t length;
    Lsn position;
};

// What a run knows of its status schedule when it hands changes over: the status time it expects
// the context to give back, and how long from now until the next status update is due.
struct StatusSchedule {
    Timestamp knownStatus;
    Timestamp dueInMicroseconds;
};

// The part the delivery helpers share. A helper (a private static method of ChangeReceiver or
// BinaryChangeReceiver, for a StreamContext) makes in one call into the JVM every step of a run of
// changes that the run would otherwise make with a call each: for each change it stores the
// written position, hands the change over, and reads the abort request and the status time for
// the next pass, and it goes on with the next change only where the run's next pass would simply
// have handed that one over (no abort request, the status time the run knows, no status update
// due). It notes the change and its step in a long[] kept for the run, and stops at the first step
// that throws and hands back what was thrown; the run sets it aside and ends, as on the native
// way.
class DeliveryHelper {
public:
    // The most changes handed over in one call.
    static constexpr std::size_t kMaxChanges = 128;

    // Where a helper stopped, for the change it stopped at, as far as the run goes on from there.
    enum class Stop {
        kDone,       // every step made; the reads are known
        kChange,     // the position was stored (its setter may have thrown); the change is to be delivered
        kNoMemory,   // the position was stored; there was no memory for the change's string or view
        kDelivered,  // the change was delivered; the reads are known as far as they were made
    };

    DeliveryHelper() = default;
    DeliveryHelper(const DeliveryHelper&) = delete;
    DeliveryHelper& operator=(const DeliveryHelper&) = delete;
    ~DeliveryHelper();

    // Makes the array and finds the classes; false (nothing pending) when that cannot be done.
    bool prepare(JNIEnv* env);

    jlongArray steps() const noexcept { return steps_; }

    // Puts the changes' positions and lengths and the schedule where the helper reads them; false
    // (nothing pending) if the JVM could not take them.
    bool pack(const BatchChange* changes, std::size_t count, const StatusSchedule& schedule);

    // After a helper's call for `count` changes that returned `answer` (null, Boolean.TRUE, a
    // Throwable, or Boolean.FALSE; the local reference is deleted): sets a throwable aside as the
    // run's failure (StreamJava::keepThrown), stores in `next` what the helper read, and in `index`
    // the change it stopped at (the last one when it made every step), whose every step before it
    // was made; the ones after it were not handed over. An exception left pending (thrown past the
    // helper's own handling, a stack overflow on the way in, say) is set aside too. After a
    // failure the answer is kDelivered: the run makes no further step of the change.
    Stop finish(const StreamJava& java, jobject answer, std::size_t count, const StatusSchedule& schedule,
                ContextReads* next, std::size_t* index);

private:
    JNIEnv* env_ = nullptr;
    jlongArray steps_ = nullptr;
    jclass throwable_ = nullptr;
    jclass boolean_ = nullptr;
    jobject stoppedAfter_ = nullptr;  // Boolean.TRUE
};

// Copies the changes' payloads, one after the other, into `array` (large enough); false, with the
// JVM's exception cleared, if the JVM could not give the array's memory.
bool copyPayloads(JNIEnv* env, jbyteArray array, const BatchChange* changes, std::size_t count);

// The way to a change's string. Making a string in native code (NewStringUTF) scans and converts
// the text inside the JVM and costs several times what the string constructor does in Java; so
// when the receiver is a ChangeReceiver, a change of plain ASCII text is copied into a byte array
// kept for the run and handed to a helper of the interface, which makes the string (Latin-1, which
// is ASCII for these bytes) and calls the same dataReceived. When the stream context is a
// StreamContext as well, the helper makes the change's other steps too, for the changes of plain
// ASCII text that arrived together with it, in the same call (DeliveryHelper). Any other
// receiver or text, and text longer than kMaxBufferedText, goes the native way, and so does a
// change whose string the helper has no memory for (that way reports the failure and ends the
// stream rather than skip the change). Either way the context and the receiver see the same calls
// in the same order, with the same string and position, and their exceptions are treated alike.
class ChangeText {
public:
    static constexpr jsize kMaxBufferedText = 1 << 20;

    // What became of a change offered to deliver().
    enum class Outcome {
        kNative,     // not taken: the position is still to be stored and the change delivered
        kDelivered,  // the position was stored and the change delivered
        kStringLeft  // the position was stored, the change is still to be delivered
    };

    ChangeText() = default;
    ChangeText(const ChangeText&) = delete;
    ChangeText& operator=(const ChangeText&) = delete;
    ~ChangeText();

    // Finds the helpers for `receiver`, the one that makes every step when `helper` is given (the
    // context is a StreamContext); without them every change goes the native way. Leaves no
    // exception pending.
    void prepare(JNIEnv* env, jobject receiver, DeliveryHelper* helper);

    // True when a change of this text can be handed over with others, by the helper that makes
    // every step.
    bool takesTogether(const char* text, std::size_t length) const noexcept;

    // Stores the written position and hands the changes' text to the receiver through the helpers,
    // as far as that way is open for them (see above): more than one change only when each one
    // passes takesTogether. `acted` is set to how many changes the run has acted upon, the last of
    // them the one the outcome is about (the first, when the outcome is kNative); what the helper
    // read for the next pass goes to `next`.
    Outcome deliver(const StreamJava& java, const BatchChange* changes, std::size_t count,
                    const StatusSchedule& schedule, ContextReads* next, std::size_t* acted);

private:
    jclass findClass(const char* name);
    jmethodID staticMethod(jclass owner, const char* name, const char* signature);
    Outcome toReceiver(const StreamJava& java, jsize offset, jsize size, Lsn position);
    bool grow(jsize size);

    JNIEnv* env_ = nullptr;
    DeliveryHelper* helper_ = nullptr;
    jclass interface_ = nullptr;
    jmethodID deliverId_ = nullptr;
    jmethodID deliverAtId_ = nullptr;
    jbyteArray buffer_ = nullptr;
    jsize capacity_ = 0;
};

// The way to a change's bytes, for a receiver with changeReceived. The payload is copied into a
// byte array on the Java heap that the run keeps (growing it for a larger change) and handed over
// as a read-only ByteBuffer of exactly the payload, made anew for each change over that array. A
// receiver that keeps the buffer past its call, or past the run, reads an array the JVM keeps alive
// for it, never freed memory; what it then finds there is whatever later changes put there. A
// BinaryChangeReceiver with a StreamContext gets its changes through the interface's helper
// (DeliveryHelper), which makes the views and every other step of the changes that arrived
// together in one call, their payloads copied into the array one after the other.
class ChangeBytes {
public:
    ChangeBytes() = default;
    ChangeBytes(const ChangeBytes&) = delete;
    ChangeBytes& operator=(const ChangeBytes&) = delete;
    ~ChangeBytes();

    // Finds the helper for `receiver` when `helper` is given (the context is a StreamContext).
    // Leaves no exception pending.
    void prepare(JNIEnv* env, jobject receiver, DeliveryHelper* helper);

    // True when changes can be handed over together, by the helper that makes every step.
    bool takesTogether() const noexcept { return helper_ != nullptr; }

    // Stores the written position and hands each change's payload to changeReceived (more than
    // one change only when takesTogether); `acted` is set to how many changes the run has acted
    // upon, and what a helper read for the next pass goes to `next`. Returns false, having
    // described the JVM's exception, when the JVM had no memory for the buffer or the last change
    // acted upon's view; that change was then not delivered.
    bool deliver(const StreamJava& java, const BatchChange* changes, std::size_t count,
                 const StatusSchedule& schedule, ContextReads* next, std::size_t* acted);

private:
    bool grow(JNIEnv* env, jsize size);
    bool toReceiver(const StreamJava& java, jsize offset, jsize size, Lsn position);

    JNIEnv* env_ = nullptr;
    DeliveryHelper* helper_ = nullptr;
    jclass interface_ = nullptr;
    jmethodID deliverId_ = nullptr;
    jbyteArray array_ = nullptr;
    jobject view_ = nullptr;  // a read-only ByteBuffer over the whole array
    jsize capacity_ = 0;
    jmethodID sliceId_ = nullptr;
};

// Both ways to Java for one run, and what the last change's helper read for the next pass.
struct ChangeWays {
    DeliveryHelper helper;
    ChangeText text;
    ChangeBytes bytes;
    ContextReads next;

    // Finds the helpers for the run's receiver and context. Leaves no exception pending.
    void prepare(const StreamJava& java);

    // True when the change with this payload can be handed over together with others.
    bool takeTogether(const StreamJava& java, const char* payload, std::size_t length) const noexcept {
        return java.changeReceivedId != nullptr ? bytes.takesTogether() : text.takesTogether(payload, length);
    }
};

// Hands the changes to the receiver in order, each as the run's pass would: stores its position
// in the stream context, then hands the change over, its bytes whole to changeReceived or its text
// up to the first zero byte (normally the one libpq puts after the message), decoded from UTF-8
// exactly, to dataReceived. More than one change is given only when each passes takeTogether; the
// helper then goes on from one to the next as far as the run's next pass would have (see
// DeliveryHelper), and the others are left for later passes. Returns how many changes were acted
// upon (at least one), or 0, having reported why, when a change could not be made a Java value (no
// memory). What a helper read from the context for the next pass is in `ways->next`.
std::size_t deliverChanges(const StreamJava& java, ChangeWays* ways, const BatchChange* changes, std::size_t count,
                           const StatusSchedule& schedule, RunEnd* end);

}  // namespace tidewire
