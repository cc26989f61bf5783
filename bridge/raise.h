// The exception raiser: the only way the library throws Java exceptions.
#pragma once

#include <jni.h>

namespace tidewire {

// Exception codes of the table in raise.cpp that the library raises.
constexpr jint kOutOfMemoryCode = 1;
constexpr jint kIndexOutOfBoundsCode = 4;
constexpr jint kIllegalArgumentCode = 6;
constexpr jint kNullPointerCode = 7;
constexpr jint kMethodNotFoundCode = 9;

// The slash-separated Java class name that the table gives for `code`; a code the table lacks
// gives the class of the end row.
const char* exceptionClassName(jint code) noexcept;

// Writes "exception  is <class>" (no line end) where diagnostic lines go (diag.h), clears any
// pending exception after describing it, and throws the class of `code` with `message`. If the class cannot be
// found, the JVM's own lookup error stays pending instead. The caller returns next.
void raise(JNIEnv* env, jint code, const char* message) noexcept;

}  // namespace tidewire
