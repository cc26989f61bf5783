// Test-only native helpers for the Java tests: C streams (native memory comes from the product's
// NativeMemory). Never linked into tidewire; its exports are whatever JNI needs here.
#include <jni.h>

#include <cstdint>
#include <cstdio>

#include "com_velk_replication_testkit_NativeMemory.h"

#define TESTKIT_ENTRY(result, name) \
    extern "C" JNIEXPORT result JNICALL Java_com_velk_replication_testkit_NativeMemory_##name

namespace {

template <typename T>
T* at(jlong address) {
    return reinterpret_cast<T*>(static_cast<std::uintptr_t>(address));
}

template <typename T>
jlong addressOf(T* pointer) {
    return static_cast<jlong>(reinterpret_cast<std::uintptr_t>(pointer));
}

}  // namespace

TESTKIT_ENTRY(jlong, fopen)(JNIEnv* env, jclass, jstring path, jstring mode) {
    const char* p = env->GetStringUTFChars(path, nullptr);
    const char* m = env->GetStringUTFChars(mode, nullptr);
    FILE* stream = (p != nullptr && m != nullptr) ? std::fopen(p, m) : nullptr;
    if (p != nullptr) env->ReleaseStringUTFChars(path, p);
    if (m != nullptr) env->ReleaseStringUTFChars(mode, m);
    return addressOf(stream);
}
TESTKIT_ENTRY(jint, fflush)(JNIEnv*, jclass, jlong stream) { return std::fflush(at<FILE>(stream)); }
TESTKIT_ENTRY(jint, fclose)(JNIEnv*, jclass, jlong stream) { return std::fclose(at<FILE>(stream)); }
