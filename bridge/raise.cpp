// Exception table and raiser. The table is searched from the top; its last row (code 0) stands
// for every code that no earlier row has.
#include "bridge/raise.h"

#include "bridge/diag.h"

namespace tidewire {
namespace {

struct ExceptionRow {
    jint code;
    const char* className;
};

constexpr ExceptionRow kExceptionTable[] = {
    {1, "java/lang/OutOfMemoryError"},
    {2, "java/io/IOException"},
    {3, "java/lang/RuntimeException"},
    {4, "java/lang/IndexOutOfBoundsException"},
    {5, "java/lang/ArithmeticException"},
    {6, "java/lang/IllegalArgumentException"},
    {7, "java/lang/NullPointerException"},
    {8, "java/lang/RuntimeException"},
    {9, "java/lang/Exception"},
    {10, "java/lang/UnknownError"},
    {0, "java/lang/UnknownError"},
};

}  // namespace

const char* exceptionClassName(jint code) noexcept {
    const ExceptionRow* row = kExceptionTable;
    while (row->code != code && row->code != 0) ++row;
    return row->className;
}

void raise(JNIEnv* env, jint code, const char* message) noexcept {
    const char* className = exceptionClassName(code);
    // An exception already pending is taken aside while the route looks up where lines go, and
    // described after the line.
    jthrowable pending = env->ExceptionOccurred();
    if (pending != nullptr) env->ExceptionClear();
    {
        DiagnosticsRoute route(env);
        diag("exception  is %s", className);
        if (pending != nullptr) {
            env->Throw(pending);
            env->DeleteLocalRef(pending);
            describeException(env);
        }
    }
    env->ExceptionClear();
    // Looked up on every raise: raises happen only on failure paths, and nothing is cached.
    jclass exceptionClass = env->FindClass(className);
    if (exceptionClass != nullptr) env->ThrowNew(exceptionClass, message);
}

}  // namespace tidewire
