// The extended entry points: OUT-parameter, cursor-result and bulk operations that answer with a
// fixed 0 (a 0 handle where the result is a handle). None calls libpq or looks at its arguments,
// so no connection, result or other state changes. Their String arguments are still taken from
// the JVM and given back, in parameter order, as for every entry point.
#include <jni.h>

#include "bridge/export.h"

namespace tidewire {
namespace {

// The characters of one String argument, held from construction to destruction; nothing is
// taken for a null String. The text itself is never read.
class HeldChars {
public:
    HeldChars(JNIEnv* env, jstring string) noexcept
        : env_(env),
          string_(string),
          chars_(string != nullptr ? env->GetStringUTFChars(string, nullptr) : nullptr) {}
    HeldChars(const HeldChars&) = delete;
    HeldChars& operator=(const HeldChars&) = delete;
    ~HeldChars() { release(); }

    void release() noexcept {
        if (chars_ != nullptr) env_->ReleaseStringUTFChars(string_, chars_);
        chars_ = nullptr;
    }

    // False when the JVM could not give the characters (its exception is then pending).
    bool held() const noexcept { return string_ == nullptr || chars_ != nullptr; }

private:
    JNIEnv* env_;
    jstring string_;
    const char* chars_;
};

// Takes the characters of two Strings and gives them back, both in parameter order; the second
// is not taken when the first fails.
void holdTwo(JNIEnv* env, jstring first, jstring second) noexcept {
    HeldChars firstChars(env, first);
    if (!firstChars.held()) return;
    HeldChars secondChars(env, second);
    firstChars.release();
}

}  // namespace
}  // namespace tidewire

using tidewire::HeldChars;

TIDEWIRE_ENTRY(jlong, PQprepareOut)
(JNIEnv* env, jclass, jlong, jstring stmtName, jstring query, jint, jlong, jlong) {
    tidewire::holdTwo(env, stmtName, query);
    return 0;
}
TIDEWIRE_ENTRY(jint, PQsendPrepareOut)
(JNIEnv* env, jclass, jlong, jstring stmtName, jstring query, jint, jlong, jlong) {
    tidewire::holdTwo(env, stmtName, query);
    return 0;
}
TIDEWIRE_ENTRY(jint, PQsendQueryPreparedOut)
(JNIEnv* env, jclass, jlong, jstring stmtName, jint, jlong, jlong, jlong, jint) {
    HeldChars chars(env, stmtName);
    return 0;
}
TIDEWIRE_ENTRY(jlong, PQgetOutResult)(JNIEnv*, jclass, jlong) { return 0; }
TIDEWIRE_ENTRY(jlong, PQgetCursorResult)(JNIEnv*, jclass, jlong, jint, jint) { return 0; }
TIDEWIRE_ENTRY(jint, PQsendBulkStart)(JNIEnv* env, jclass, jlong, jstring query, jlong, jlong) {
    HeldChars chars(env, query);
    return 0;
}
TIDEWIRE_ENTRY(jint, PQsendBulk)(JNIEnv*, jclass, jlong, jlong, jlong, jlong) { return 0; }
TIDEWIRE_ENTRY(jint, PQsendBulkFinish)(JNIEnv*, jclass, jlong) { return 0; }
TIDEWIRE_ENTRY(jlong, PQBulkStart)(JNIEnv* env, jclass, jlong, jstring query, jlong, jlong) {
    HeldChars chars(env, query);
    return 0;
}
TIDEWIRE_ENTRY(jlong, PQexecBulk)(JNIEnv*, jclass, jlong, jlong, jlong, jlong) { return 0; }
TIDEWIRE_ENTRY(jlong, PQBulkFinish)(JNIEnv*, jclass, jlong) { return 0; }
TIDEWIRE_ENTRY(jlong, PQexecBulkPrepared)
(JNIEnv* env, jclass, jlong, jstring stmtName, jlong, jlong, jlong, jlong, jlong) {
    HeldChars chars(env, stmtName);
    return 0;
}
TIDEWIRE_ENTRY(jint, PQCursorResult)(JNIEnv*, jclass, jlong, jlong) { return 0; }
TIDEWIRE_ENTRY(jint, PQnCursor)(JNIEnv*, jclass, jlong) { return 0; }
