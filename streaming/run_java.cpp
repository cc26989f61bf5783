// The Java side of a streaming run: method lookups, the context's settings, the end report, and
// the two ways a change reaches the receiver.
#include "streaming/run_java.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <new>

#include "bridge/diag.h"
#include "bridge/raise.h"
#include "bridge/text.h"

namespace tidewire {
namespace {

// One row of a lookup table. The pointer to member says which field of StreamJava takes the id, so
// one loop can fill many fields, and a further method needs only a row here.
struct Method {
    const char* name;
    const char* signature;
    jmethodID StreamJava::*id;
};

// The stream context's methods that every context has, in the order they are looked up.
constexpr Method kContextMethods[] = {
    {"setOutputWrittenLSN", "(J)V", &StreamJava::setOutputWrittenLSNId},
    {"setLastSyncLsn", "(J)V", &StreamJava::setLastSyncLsnId},
    {"getLastSyncLsn", "()J", &StreamJava::getLastSyncLsnId},
    {"getLastConsumedLSN", "()J", &StreamJava::getLastConsumedLSNId},
    {"setLastStatus", "(J)V", &StreamJava::setLastStatusId},
    {"getLastStatus", "()J", &StreamJava::getLastStatusId},
    {"isCallToAbortStreaming", "()Z", &StreamJava::isCallToAbortStreamingId},
    {"setCallToAbortStreaming", "(Z)V", &StreamJava::setCallToAbortStreamingId},
    {"isIncludeTimestamp", "()Z", &StreamJava::isIncludeTimestampId},
    {"isOnlyLocal", "()Z", &StreamJava::isOnlyLocalId},
    {"isSkipEmptyXacts", "()Z", &StreamJava::isSkipEmptyXactsId},
    {"setErrorReportedByLPQWrapper", "(Z)V", &StreamJava::setErrorReportedByLPQWrapperId},
};

// The context's optional methods: a context without them gets the plain behaviour.
constexpr Method kOptionalContextMethods[] = {
    {"streamEnded", "(ILjava/lang/String;Ljava/lang/String;)V", &StreamJava::streamEndedId},
    {"getPluginOptions", "()[Ljava/lang/String;", &StreamJava::getPluginOptionsId},
    {"isAnswerReplyRequests", "()Z", &StreamJava::isAnswerReplyRequestsId},
    {"getStatusIntervalMs", "()J", &StreamJava::getStatusIntervalMsId},
    {"getEndLsn", "()J", &StreamJava::getEndLsnId},
    {"getReceiveTimeoutMs", "()J", &StreamJava::getReceiveTimeoutMsId},
};

// GetMethodID for a method that may be missing: its NoSuchMethodError is cleared.
jmethodID optionalMethod(JNIEnv* env, jclass owner, const char* name, const char* signature) {
    jmethodID id = env->GetMethodID(owner, name, signature);
    // GetMethodID leaves its error pending, and hardly any JNI call may be made in that state. The
    // null id itself is kept: callers test for it to learn that the method is absent.
    if (id == nullptr) env->ExceptionClear();
    return id;
}

// The text up to the line end that ends it, if any, as a Java string; an empty string when the
// JVM cannot make it (the message is never null for streamEnded).
jstring endMessageString(JNIEnv* env, const char* text) {
    // Line ends are dropped by shortening the length, so the text itself stays unchanged:
    // "lost\r\n" has length 6 and becomes a string of 4 characters.
    std::size_t length = std::strlen(text);
    while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r')) --length;
    jstring string = toJavaString(env, text, length);
    if (string == nullptr) {
        // The failed conversion may have left an exception pending, which has to go before
        // NewStringUTF may be called.
        env->ExceptionClear();
        string = env->NewStringUTF("");
        if (string == nullptr) env->ExceptionClear();
    }
    return string;
}

}  // namespace

// Fills `java` for the whole run. False means that a Java exception has been raised and the run
// must not start; when a method is missing, the context has also been told through streamEnded.
bool lookUpMethods(JNIEnv* env, jobject receiver, jobject context, StreamJava* java) {
    if (receiver == nullptr || context == nullptr) {
        raise(env, kNullPointerCode, "logstream needs a change receiver and a stream context");
        return false;
    }
    // Set before any lookup, because the failure path below already calls streamEnded, which works
    // through `env` and `context`.
    java->env = env;
    java->receiver = receiver;
    java->context = context;
    jclass receiverClass = env->GetObjectClass(receiver);
    jclass contextClass = env->GetObjectClass(context);
    // The optional methods come first so that streamEnded is known by the time a required method
    // turns out to be missing. Each failed lookup clears its own error, so the required lookups
    // start with nothing pending.
    for (const Method& method : kOptionalContextMethods) {
        java->*method.id = optionalMethod(env, contextClass, method.name, method.signature);
    }
    // On the first method missing the lookups stop, since GetMethodID has left NoSuchMethodError
    // pending and no further lookup may be made.
    const char* missing = nullptr;
    // A receiver that has both methods gets bytes. dataReceived is required only of one without
    // changeReceived, and this id later decides which way ChangeWays prepares and deliverChanges
    // takes.
    java->changeReceivedId = optionalMethod(env, receiverClass, "changeReceived", "(Ljava/nio/ByteBuffer;J)V");
    if (java->changeReceivedId == nullptr) {
        java->dataReceivedId = env->GetMethodID(receiverClass, "dataReceived", "(Ljava/lang/String;J)V");
        if (java->dataReceivedId == nullptr) missing = "dataReceived";
    }
    for (const Method& method : kContextMethods) {
        // Tested before the lookup, not after it, since dataReceived may already be missing when
        // the loop starts.
        if (missing != nullptr) break;
        java->*method.id = env->GetMethodID(contextClass, method.name, method.signature);
        if (java->*method.id == nullptr) missing = method.name;
    }
    // DeleteLocalRef is one of the few calls allowed while an exception is pending. The method ids
    // outlive these references, because the receiver and the context keep their classes loaded.
    env->DeleteLocalRef(contextClass);
    env->DeleteLocalRef(receiverClass);
    if (missing == nullptr) return true;

    // The context hears of the end first, with the lookup's error set aside for the moment; then
    // "method not found" is raised in its place, after the error is described.
    jthrowable lookupError = env->ExceptionOccurred();
    env->ExceptionClear();
    char text[128];
    formatText(text, sizeof text, "method not found: %s", missing);
    RunEnd end;
    end.record(EndReason::kJavaFailure, text);
    java->streamEnded(end);
    if (lookupError != nullptr) {
        // Pending again, so that raise finds the lookup's error. The JVM now holds the throwable
        // itself, and the local reference can go.
        env->Throw(lookupError);
        env->DeleteLocalRef(lookupError);
    }
    raise(env, kMethodNotFoundCode, "method not found");
    return false;
}

void StreamJava::keepThrown() const noexcept {
    if (!env->ExceptionCheck()) return;
    if (thrown != nullptr) {
        describeException(env);
        return;
    }
    thrown = env->ExceptionOccurred();
    env->ExceptionClear();
}

void StreamJava::describeFailure(char* text, std::size_t size) const noexcept {
    text[0] = '\0';
    if (thrown == nullptr) return;
    jclass throwable = env->FindClass("java/lang/Throwable");
    jmethodID toString = throwable != nullptr ? env->GetMethodID(throwable, "toString", "()Ljava/lang/String;") : nullptr;
    jstring description =
        toString != nullptr ? static_cast<jstring>(env->CallObjectMethod(thrown, toString)) : nullptr;
    if (env->ExceptionCheck()) {
        // A toString that throws in turn: the class is all that can be said.
        env->ExceptionClear();
        description = nullptr;
    }
    StringArg converted;
    if (description != nullptr && converted.convert(env, description) && converted.get() != nullptr) {
        formatText(text, size, "%s", converted.get());
    } else {
        env->ExceptionClear();
        formatText(text, size, "%s", "java.lang.Throwable");
    }
    converted.release();
    if (description != nullptr) env->DeleteLocalRef(description);
    if (throwable != nullptr) env->DeleteLocalRef(throwable);
}

void StreamJava::recordFailure(RunEnd* end) const noexcept {
    char text[sizeof end->message.text];
    describeFailure(text, sizeof text);
    diag(translated("%s: %s thrown by the change receiver or the stream context; ending the stream\n"),
         kProgramName, text);
    end->reason = EndReason::kNone;  // a failure is the end's reason whatever was recorded before
    end->sqlState[0] = '\0';
    end->record(EndReason::kJavaFailure, text);
}

RunSettings StreamJava::readSettings() const {
    RunSettings settings;
    settings.includeTimestamp = getBoolean(isIncludeTimestampId);
    settings.onlyLocal = getBoolean(isOnlyLocalId);
    settings.skipEmptyXacts = getBoolean(isSkipEmptyXactsId);
    if (isAnswerReplyRequestsId != nullptr) settings.answerReplyRequests = getBoolean(isAnswerReplyRequestsId);
    if (getStatusIntervalMsId != nullptr) {
        const jlong interval = getLong(getStatusIntervalMsId);
        if (interval >= kMinStatusIntervalMs && interval <= kMaxStatusIntervalMs) {
            settings.statusIntervalMs = static_cast<std::int32_t>(interval);
        }
    }
    if (getEndLsnId != nullptr) settings.endLsn = static_cast<Lsn>(getLong(getEndLsnId));
    if (getReceiveTimeoutMsId != nullptr) {
        const jlong timeout = getLong(getReceiveTimeoutMsId);
        settings.receiveTimeoutMs = timeout > 0 ? timeout : 0;
    }
    return settings;
}

void StreamJava::streamEnded(const RunEnd& end) const {
    if (streamEndedId == nullptr) return;
    jstring sqlState = nullptr;
    if (end.sqlState[0] != '\0') {
        sqlState = env->NewStringUTF(end.sqlState);
        if (sqlState == nullptr) env->ExceptionClear();
    }
    jstring message = endMessageString(env, end.message.c_str());
    env->CallVoidMethod(context, streamEndedId, static_cast<jint>(end.reason), sqlState, message);
    keepThrown();
    if (sqlState != nullptr) env->DeleteLocalRef(sqlState);
    if (message != nullptr) env->DeleteLocalRef(message);
}

bool PluginOptionList::read(const StreamJava& java, RunEnd* end) {
    if (java.getPluginOptionsId == nullptr) return true;
    JNIEnv* env = java.env;
    auto options = static_cast<jobjectArray>(env->CallObjectMethod(java.context, java.getPluginOptionsId));
    java.keepThrown();
    if (options == nullptr) return true;
    const jsize count = env->GetArrayLength(options);
    try {
        texts_.reserve(static_cast<std::size_t>(count));
        present_.reserve(static_cast<std::size_t>(count));
        for (jsize i = 0; i < count; ++i) {
            auto element = static_cast<jstring>(env->GetObjectArrayElement(options, i));
            StringArg text;
            const bool converted = text.convert(env, element);
            if (!converted) describeThrown(env);
            texts_.emplace_back(converted && text.get() != nullptr ? text.get() : "");
            present_.push_back(converted && text.get() != nullptr);
            text.release();
            if (element != nullptr) env->DeleteLocalRef(element);
            if (!converted) {
                env->DeleteLocalRef(options);
                end->report(EndReason::kJavaFailure, translated("%s: could not read plugin option %d\n"),
                            kProgramName, static_cast<int>(i));
                return false;
            }
        }
    } catch (const std::bad_alloc&) {
        env->DeleteLocalRef(options);
        end->report(EndReason::kJavaFailure, translated("%s: out of memory\n"), kProgramName);
        return false;
    }
    env->DeleteLocalRef(options);
    return true;
}

// --- The helpers' steps ---

namespace {
// The layout of the helpers' long[], as in the Java class Delivery (slot 0, the step a helper is
// at, is the helper's own).
constexpr jsize kAbortIndex = 1;
constexpr jsize kStatusIndex = 2;
constexpr jsize kChangeIndex = 3;
constexpr jsize kKnownStatusIndex = 4;
constexpr jsize kStatusDueIndex = 5;
constexpr jsize kChangesIndex = 6;
constexpr jsize kStepsLength = kChangesIndex + 2 * static_cast<jsize>(DeliveryHelper::kMaxChanges);
}  // namespace

// The references are local ones, so the object must be destroyed on the thread and within the
// native call that prepared it. If prepare never ran, all are null and env_ is not touched.
DeliveryHelper::~DeliveryHelper() {
    for (jobject held : {static_cast<jobject>(steps_), static_cast<jobject>(throwable_),
                         static_cast<jobject>(boolean_), stoppedAfter_}) {
        if (held != nullptr) env_->DeleteLocalRef(held);
    }
}

// Each lookup runs only if the one before it succeeded, so steps_ alone tells whether everything
// is there. After a failure nothing is pending, and the references already made wait for the
// destructor.
bool DeliveryHelper::prepare(JNIEnv* env) {
    env_ = env;
    throwable_ = env->FindClass("java/lang/Throwable");
    if (throwable_ != nullptr) boolean_ = env->FindClass("java/lang/Boolean");
    if (boolean_ != nullptr) {
        const jfieldID trueId = env->GetStaticFieldID(boolean_, "TRUE", "Ljava/lang/Boolean;");
        // Boolean.TRUE serves as a marker object: finish recognises it by identity.
        if (trueId != nullptr) stoppedAfter_ = env->GetStaticObjectField(boolean_, trueId);
    }
    if (stoppedAfter_ != nullptr) steps_ = env->NewLongArray(kStepsLength);
    if (steps_ != nullptr) return true;
    env->ExceptionClear();
    return false;
}

// Describes one call to the helper. `count` must not exceed kMaxChanges, which sizes both arrays.
// On false nothing is pending and no Java step has been made, so the caller can still deliver
// another way.
bool DeliveryHelper::pack(const BatchChange* changes, std::size_t count, const StatusSchedule& schedule) {
    // From the change the helper is at (0 before it starts, so that nothing of an earlier call is
    // read back) to the last change's length.
    jlong values[kStepsLength - kChangeIndex];
    // Lets the code below use the slot numbers of the Java array although `values` starts at slot
    // 3: at(6) is values[3].
    auto at = [&values](jsize index) -> jlong& { return values[index - kChangeIndex]; };
    at(kChangeIndex) = 0;
    at(kKnownStatusIndex) = schedule.knownStatus;
    // In nanoseconds for System.nanoTime; a time already past, or one too far to count in them,
    // is held at the ends.
    constexpr Timestamp kMaxMicroseconds = std::numeric_limits<jlong>::max() / 1000;
    // Clamped before the multiplication, which therefore cannot overflow: -5 becomes 0, and 1500
    // microseconds become 1500000 nanoseconds.
    at(kStatusDueIndex) = std::clamp<Timestamp>(schedule.dueInMicroseconds, 0, kMaxMicroseconds) * 1000;
    for (std::size_t i = 0; i < count; ++i) {
        const jsize first = kChangesIndex + 2 * static_cast<jsize>(i);
        at(first) = static_cast<jlong>(changes[i].position);
        at(first + 1) = static_cast<jlong>(changes[i].length);
    }
    // One JNI call writes all of it. Two changes take 3 + 4 = 7 longs, slots 3 to 9; later slots
    // keep old values, which is harmless because the helper is given the count.
    env_->SetLongArrayRegion(steps_, kChangeIndex, kChangesIndex - kChangeIndex + 2 * static_cast<jsize>(count),
                             values);
    if (!env_->ExceptionCheck()) return true;
    env_->ExceptionClear();
    return false;
}

DeliveryHelper::Stop DeliveryHelper::finish(const StreamJava& java, jobject answer, std::size_t count,
                                            const StatusSchedule& schedule, ContextReads* next, std::size_t* index) {
    if (answer == nullptr && !env_->ExceptionCheck()) {
        // Every step of every change made, and nothing read that the run must act upon.
        *index = count - 1;
        *next = ContextReads{true, false, true, schedule.knownStatus};
        return Stop::kDone;
    }
    jlong steps[kKnownStatusIndex];
    if (env_->ExceptionCheck()) {
        // Thrown past the helper's handling: the run's failure, at the change the helper was at.
        java.keepThrown();
        if (answer != nullptr) env_->DeleteLocalRef(answer);
        env_->GetLongArrayRegion(steps_, 0, kKnownStatusIndex, steps);
        *index = static_cast<std::size_t>(std::clamp<jlong>(steps[kChangeIndex], 0, static_cast<jlong>(count) - 1));
        return Stop::kDelivered;
    }
    env_->GetLongArrayRegion(steps_, 0, kKnownStatusIndex, steps);
    *index = static_cast<std::size_t>(std::clamp<jlong>(steps[kChangeIndex], 0, static_cast<jlong>(count) - 1));
    if (env_->IsSameObject(answer, stoppedAfter_)) {
        env_->DeleteLocalRef(answer);
        *next = ContextReads{true, steps[kAbortIndex] != 0, true, steps[kStatusIndex]};
        return Stop::kDone;
    }
    if (!env_->IsInstanceOf(answer, throwable_)) {
        env_->DeleteLocalRef(answer);
        return Stop::kNoMemory;
    }
    // What a method threw, whichever step it was: the run ends there.
    env_->Throw(static_cast<jthrowable>(answer));
    env_->DeleteLocalRef(answer);
    java.keepThrown();
    return Stop::kDelivered;
}

namespace {
// Where change `index` starts in the array that copyPayloads filled.
jsize offsetOf(const BatchChange* changes, std::size_t index) noexcept {
    // Payloads lie back to back without gaps: with lengths 10, 20 and 5, change 2 starts at 30.
    // The sum fits a jsize because the callers limited the batch's total before copying.
    std::size_t offset = 0;
    for (std::size_t i = 0; i < index; ++i) offset += changes[i].length;
    return static_cast<jsize>(offset);
}
}  // namespace

// The array must already hold the sum of the lengths. False is possible only for several changes
// and leaves nothing pending, so a caller can fall back to the first change alone.
bool copyPayloads(JNIEnv* env, jbyteArray array, const BatchChange* changes, std::size_t count) {
    if (count == 1) {
        // One change: a plain copy, which takes no hold of the array.
        env->SetByteArrayRegion(array, 0, static_cast<jsize>(changes[0].length),
                                reinterpret_cast<const jbyte*>(changes[0].payload));
        return true;
    }
    // One hold serves the whole batch instead of a JNI call per change. Until the release no other
    // JNI call may be made and nothing may block, which is why the loop does nothing but memcpy.
    void* const held = env->GetPrimitiveArrayCritical(array, nullptr);
    if (held == nullptr) {
        env->ExceptionClear();
        return false;
    }
    char* at = static_cast<char*>(held);
    for (std::size_t i = 0; i < count; ++i) {
        std::memcpy(at, changes[i].payload, changes[i].length);
        at += changes[i].length;
    }
    // Mode 0 writes the bytes back if the JVM handed out a copy, and ends the hold.
    env->ReleasePrimitiveArrayCritical(array, held, 0);
    return true;
}

// Needs the ids from lookUpMethods. Only one of the two ways is prepared, chosen by the same test
// as in deliverChanges. Without the batch helper, changes still go out, one per call.
void ChangeWays::prepare(const StreamJava& java) {
    JNIEnv* env = java.env;
    DeliveryHelper* forContext = nullptr;
    jclass contextClass = env->FindClass("com/velk/replication/backend/lpq/StreamContext");
    if (contextClass == nullptr) {
        env->ExceptionClear();
    } else {
        // The method lookups matched names only, while the static helpers declare a StreamContext
        // parameter. JNI does not check argument types, so the check has to be made here.
        if (env->IsInstanceOf(java.context, contextClass) && helper.prepare(env)) forContext = &helper;
        env->DeleteLocalRef(contextClass);
    }
    if (java.changeReceivedId != nullptr) {
        bytes.prepare(env, java.receiver, forContext);
    } else {
        text.prepare(env, java.receiver, forContext);
    }
}

// --- The text of a change ---

ChangeText::~ChangeText() {
    for (jobject held : {static_cast<jobject>(buffer_), static_cast<jobject>(interface_)}) {
        if (held != nullptr) env_->DeleteLocalRef(held);
    }
}

// Leaves one of three states: no deliverId_, and deliver declines every change; deliverId_ alone,
// and changes go singly; helper_ as well, and they go in batches.
void ChangeText::prepare(JNIEnv* env, jobject receiver, DeliveryHelper* helper) {
    env_ = env;
    jclass found = findClass("com/velk/replication/backend/lpq/ChangeReceiver");
    if (found == nullptr) return;
    if (env->IsInstanceOf(receiver, found)) {
        deliverId_ = staticMethod(found, "deliver", "(Lcom/velk/replication/backend/lpq/ChangeReceiver;[BIIJ)Z");
    }
    if (deliverId_ == nullptr) {
        env->DeleteLocalRef(found);
        return;
    }
    interface_ = found;
    if (helper != nullptr) {
        deliverAtId_ = staticMethod(interface_, "deliverAll",
                                    "(Lcom/velk/replication/backend/lpq/ChangeReceiver;"
                                    "Lcom/velk/replication/backend/lpq/StreamContext;[BI[J)Ljava/lang/Object;");
        if (deliverAtId_ != nullptr) helper_ = helper;
    }
}

// Says whether a change may share a batch. deliver tests only the first change itself, so the
// caller must have asked this about the others. The byte at text[length] must be readable.
bool ChangeText::takesTogether(const char* text, std::size_t length) const noexcept {
    return helper_ != nullptr && length <= static_cast<std::size_t>(kMaxBufferedText) && text[length] == '\0' &&
           isPlainAscii(text, length);
}

ChangeText::Outcome ChangeText::deliver(const StreamJava& java, const BatchChange* changes, std::size_t count,
                                        const StatusSchedule& schedule, ContextReads* next, std::size_t* acted) {
    *acted = 1;
    const char* text = changes[0].payload;
    const std::size_t length = changes[0].length;
    if (deliverId_ == nullptr || length > static_cast<std::size_t>(kMaxBufferedText)) return Outcome::kNative;
    if (text[length] != '\0' || !isPlainAscii(text, length)) return Outcome::kNative;
    std::size_t total = 0;
    for (std::size_t i = 0; i < count; ++i) total += changes[i].length;
    if (total > static_cast<std::size_t>(kMaxBufferedText)) {
        count = 1;  // the first change alone fits
        total = length;
    }
    const jsize size = static_cast<jsize>(total);
    if (size > capacity_ && !grow(size)) return Outcome::kNative;
    if (!copyPayloads(env_, buffer_, changes, count)) return Outcome::kNative;
    if (helper_ == nullptr) {
        java.setOutputWrittenLSN(changes[0].position);
        return toReceiver(java, 0, static_cast<jsize>(length), changes[0].position);
    }
    if (!helper_->pack(changes, count, schedule)) return Outcome::kNative;
    jobject answer = env_->CallStaticObjectMethod(interface_, deliverAtId_, java.receiver, java.context, buffer_,
                                                  static_cast<jint>(count), helper_->steps());
    std::size_t index = 0;
    const DeliveryHelper::Stop stop = helper_->finish(java, answer, count, schedule, next, &index);
    *acted = index + 1;
    switch (stop) {
        case DeliveryHelper::Stop::kDone:
        case DeliveryHelper::Stop::kDelivered:
            return Outcome::kDelivered;
        case DeliveryHelper::Stop::kNoMemory:
            return Outcome::kStringLeft;
        case DeliveryHelper::Stop::kChange:
            break;
    }
    return toReceiver(java, offsetOf(changes, index), static_cast<jsize>(changes[index].length),
                      changes[index].position);
}

jclass ChangeText::findClass(const char* name) {
    jclass found = env_->FindClass(name);
    if (found == nullptr) env_->ExceptionClear();
    return found;
}

jmethodID ChangeText::staticMethod(jclass owner, const char* name, const char* signature) {
    jmethodID id = env_->GetStaticMethodID(owner, name, signature);
    if (id == nullptr) env_->ExceptionClear();
    return id;
}

// The receiver's helper alone, for the text now in the buffer at `offset`.
ChangeText::Outcome ChangeText::toReceiver(const StreamJava& java, jsize offset, jsize size, Lsn position) {
    const jboolean made = env_->CallStaticBooleanMethod(interface_, deliverId_, java.receiver, buffer_, offset,
                                                        size, static_cast<jlong>(position));
    if (env_->ExceptionCheck()) {
        java.keepThrown();  // thrown by dataReceived
        return Outcome::kDelivered;
    }
    return made != JNI_FALSE ? Outcome::kDelivered : Outcome::kStringLeft;
}

// A buffer of at least `size` bytes, doubling so that a run settles on its largest change soon;
// false (nothing pending) if the JVM has no memory for it.
bool ChangeText::grow(jsize size) {
    // A need of 10000 bytes goes 4096, 8192, 16384. `size` must not exceed kMaxBufferedText, where
    // the doubling stops, or the loop would not end; deliver checks this first.
    jsize capacity = std::max<jsize>(4096, capacity_);
    while (capacity < size) capacity = capacity > kMaxBufferedText / 2 ? kMaxBufferedText : capacity * 2;
    jbyteArray larger = env_->NewByteArray(capacity);
    if (larger == nullptr) {
        env_->ExceptionClear();
        return false;
    }
    // The old buffer goes only once the new one exists, so a failed growth leaves a usable buffer.
    // Its contents are not carried over, because each delivery copies its payloads afresh.
    if (buffer_ != nullptr) env_->DeleteLocalRef(buffer_);
    buffer_ = larger;
    capacity_ = capacity;
    return true;
}

// --- The bytes of a change ---

ChangeBytes::~ChangeBytes() {
    for (jobject held : {static_cast<jobject>(array_), view_, static_cast<jobject>(interface_)}) {
        if (held != nullptr) env_->DeleteLocalRef(held);
    }
}

void ChangeBytes::prepare(JNIEnv* env, jobject receiver, DeliveryHelper* helper) {
    env_ = env;
    // Batches need the helper's array. Without it deliver still works, through toReceiver and a
    // slice for one change at a time.
    if (helper == nullptr) return;
    jclass found = env->FindClass("com/velk/replication/backend/lpq/BinaryChangeReceiver");
    if (found == nullptr) {
        env->ExceptionClear();
        return;
    }
    if (env->IsInstanceOf(receiver, found)) {
        deliverId_ = env->GetStaticMethodID(found, "deliverAll",
                                            "(Lcom/velk/replication/backend/lpq/BinaryChangeReceiver;"
                                            "Lcom/velk/replication/backend/lpq/StreamContext;Ljava/nio/ByteBuffer;I[J)"
                                            "Ljava/lang/Object;");
        if (deliverId_ == nullptr) env->ExceptionClear();
    }
    if (deliverId_ == nullptr) {
        env->DeleteLocalRef(found);
        return;
    }
    interface_ = found;
    helper_ = helper;
}

// Makes a larger array together with its read-only view. Unlike the text's grow, it may return
// false with an exception pending, which the caller must clear or describe.
bool ChangeBytes::grow(JNIEnv* env, jsize size) {
    env_ = env;
    jsize capacity = std::max<jsize>(4096, capacity_);
    while (capacity < size) capacity = capacity > INT_MAX / 2 ? size : capacity * 2;
    jbyteArray larger = env->NewByteArray(capacity);
    if (larger == nullptr) return false;
    jclass byteBuffer = env->FindClass("java/nio/ByteBuffer");
    if (byteBuffer == nullptr) {
        env->DeleteLocalRef(larger);
        return false;
    }
    jobject view = nullptr;
    jmethodID wrap = env->GetStaticMethodID(byteBuffer, "wrap", "([B)Ljava/nio/ByteBuffer;");
    jmethodID readOnly = wrap != nullptr ? env->GetMethodID(byteBuffer, "asReadOnlyBuffer", "()Ljava/nio/ByteBuffer;")
                                         : nullptr;
    // Kept for toReceiver and looked up only while still unknown. It is skipped after a failed
    // lookup, whose error would still be pending.
    if (sliceId_ == nullptr && readOnly != nullptr) {
        sliceId_ = env->GetMethodID(byteBuffer, "slice", "(II)Ljava/nio/ByteBuffer;");
    }
    if (readOnly != nullptr && sliceId_ != nullptr) {
        // wrap shares the array instead of copying it, so the read-only view shows whatever
        // copyPayloads later writes, and one view serves until the next growth.
        jobject writable = env->CallStaticObjectMethod(byteBuffer, wrap, larger);
        if (!env->ExceptionCheck() && writable != nullptr) {
            view = env->CallObjectMethod(writable, readOnly);
            if (env->ExceptionCheck()) view = nullptr;
        }
        if (writable != nullptr) env->DeleteLocalRef(writable);
    }
    env->DeleteLocalRef(byteBuffer);
    if (view == nullptr) {
        env->DeleteLocalRef(larger);
        return false;
    }
    // Array, view and capacity change together, and only after every step has succeeded; a view of
    // the old array would show stale bytes.
    if (array_ != nullptr) env->DeleteLocalRef(array_);
    if (view_ != nullptr) env->DeleteLocalRef(view_);
    array_ = larger;
    view_ = view;
    capacity_ = capacity;
    return true;
}

bool ChangeBytes::deliver(const StreamJava& java, const BatchChange* changes, std::size_t count,
                          const StatusSchedule& schedule, ContextReads* next, std::size_t* acted) {
    JNIEnv* env = java.env;
    *acted = 1;
    std::size_t total = 0;
    for (std::size_t i = 0; i < count; ++i) total += changes[i].length;
    if (total > static_cast<std::size_t>(INT_MAX - 8)) {
        count = 1;  // a message's length is an int
        total = changes[0].length;
    }
    if (static_cast<jsize>(total) > capacity_ && count > 1 && !grow(env, static_cast<jsize>(total))) {
        env->ExceptionClear();  // the first change alone may still fit
        count = 1;
        total = changes[0].length;
    }
    const jsize size = static_cast<jsize>(total);
    if (size > capacity_ && !grow(env, size)) {
        describeThrown(env);
        return false;
    }
    if (!copyPayloads(env, array_, changes, count)) {
        count = 1;  // a plain copy of the first one never fails
        copyPayloads(env, array_, changes, count);
    }
    const jsize first = static_cast<jsize>(changes[0].length);
    if (helper_ == nullptr) {
        java.setOutputWrittenLSN(changes[0].position);
        return toReceiver(java, 0, first, changes[0].position);
    }
    if (!helper_->pack(changes, count, schedule)) {
        java.setOutputWrittenLSN(changes[0].position);
        return toReceiver(java, 0, first, changes[0].position);
    }
    jobject answer = env->CallStaticObjectMethod(interface_, deliverId_, java.receiver, java.context, view_,
                                                 static_cast<jint>(count), helper_->steps());
    std::size_t index = 0;
    const DeliveryHelper::Stop stop = helper_->finish(java, answer, count, schedule, next, &index);
    *acted = index + 1;
    switch (stop) {
        case DeliveryHelper::Stop::kDone:
        case DeliveryHelper::Stop::kDelivered:
            return true;
        case DeliveryHelper::Stop::kNoMemory:
        case DeliveryHelper::Stop::kChange:
            break;
    }
    return toReceiver(java, offsetOf(changes, index), static_cast<jsize>(changes[index].length),
                      changes[index].position);
}

// The change now in the array at `offset`, handed to changeReceived in a view of its own: position
// 0, limit at the payload's end, read-only; what the receiver does with it cannot move the next
// change's view.
bool ChangeBytes::toReceiver(const StreamJava& java, jsize offset, jsize size, Lsn position) {
    JNIEnv* env = java.env;
    jobject change = env->CallObjectMethod(view_, sliceId_, offset, size);
    if (env->ExceptionCheck() || change == nullptr) {
        describeThrown(env);
        if (change != nullptr) env->DeleteLocalRef(change);
        return false;
    }
    java.changeReceived(change, position);
    // The run stays inside one native call, so a reference kept for each change would pile up
    // until it returned.
    env->DeleteLocalRef(change);
    return true;
}

std::size_t deliverChanges(const StreamJava& java, ChangeWays* ways, const BatchChange* changes, std::size_t count,
                           const StatusSchedule& schedule, RunEnd* end) {
    std::size_t acted = 1;
    if (java.changeReceivedId != nullptr) {
        if (ways->bytes.deliver(java, changes, count, schedule, &ways->next, &acted)) return acted;
        end->report(EndReason::kJavaFailure, translated("%s: could not make a Java buffer of the change at %s\n"),
                    kProgramName, formatLsn(changes[acted - 1].position).c_str());
        return 0;
    }
    switch (ways->text.deliver(java, changes, count, schedule, &ways->next, &acted)) {
        case ChangeText::Outcome::kDelivered:
            return acted;
        case ChangeText::Outcome::kNative:
            java.setOutputWrittenLSN(changes[0].position);
            if (java.failed()) return acted;  // the run ends before the change
            break;
        case ChangeText::Outcome::kStringLeft:
            break;
    }
    const BatchChange& change = changes[acted - 1];
    jstring text = toJavaStringUpToZero(java.env, change.payload, change.length);
    if (text == nullptr) {
        describeThrown(java.env);
        end->report(EndReason::kJavaFailure, translated("%s: could not make a Java string of the change at %s\n"),
                    kProgramName, formatLsn(change.position).c_str());
        return 0;
    }
    java.dataReceived(text, change.position);
    java.env->DeleteLocalRef(text);
    return acted;
}

}  // namespace tidewire
