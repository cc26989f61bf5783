/* Hand-written JNI baselines for the call-cost benchmark (CallCost.java): what a forwarder costs
 * when written directly against JNI, and which JNI path makes a Java string fastest. Not part of
 * tidewire. */
#include <jni.h>
#include <libpq-fe.h>
#include <stdint.h>
#include <string.h>

#define BASELINE(result, name) JNIEXPORT result JNICALL Java_com_velk_replication_bench_Baseline_##name

static PGresult *result_of(jlong handle) { return (PGresult *)(uintptr_t)handle; }

BASELINE(void, empty)(JNIEnv *env, jclass cls) {
    (void)env;
    (void)cls;
}

BASELINE(jint, ntuples)(JNIEnv *env, jclass cls, jlong res) {
    (void)env;
    (void)cls;
    return PQntuples(result_of(res));
}

/* PQgetvalue and NewStringUTF, nothing else. */
BASELINE(jstring, getvalueUTF)(JNIEnv *env, jclass cls, jlong res, jint row, jint column) {
    (void)cls;
    const char *text = PQgetvalue(result_of(res), row, column);
    return text != NULL ? (*env)->NewStringUTF(env, text) : NULL;
}

/* ASCII text widened to UTF-16 on the stack and made into a string with NewString (the JVM
 * stores it compactly again); anything else through NewStringUTF. */
BASELINE(jstring, getvalueWide)(JNIEnv *env, jclass cls, jlong res, jint row, jint column) {
    (void)cls;
    const char *text = PQgetvalue(result_of(res), row, column);
    if (text == NULL) return NULL;
    jchar units[512];
    size_t n = 0;
    for (; n < sizeof units / sizeof units[0] && text[n] != '\0'; n++) {
        if ((unsigned char)text[n] >= 0x80) return (*env)->NewStringUTF(env, text);
        units[n] = (unsigned char)text[n];
    }
    if (text[n] != '\0') return (*env)->NewStringUTF(env, text);
    return (*env)->NewString(env, units, (jsize)n);
}

/* The bytes copied into a new byte[] (NewByteArray, SetByteArrayRegion): the cost of the array
 * alone, without the string a Java constructor would still have to make of it. */
BASELINE(jbyteArray, getvalueBytes)(JNIEnv *env, jclass cls, jlong res, jint row, jint column) {
    (void)cls;
    const char *text = PQgetvalue(result_of(res), row, column);
    if (text == NULL) return NULL;
    jsize n = (jsize)strlen(text);
    jbyteArray bytes = (*env)->NewByteArray(env, n);
    if (bytes != NULL) (*env)->SetByteArrayRegion(env, bytes, 0, n, (const jbyte *)text);
    return bytes;
}

/* The bytes copied into a new byte[] and made into a string by the String(byte[], int hibyte,
 * int offset, int count) constructor, which copies ASCII as it is without scanning it: one call
 * into Java per string. The class and constructor are looked up once. */
static jclass string_class;
static jmethodID string_from_ascii;
BASELINE(jstring, getvalueConstructor)(JNIEnv *env, jclass cls, jlong res, jint row, jint column) {
    (void)cls;
    const char *text = PQgetvalue(result_of(res), row, column);
    if (text == NULL) return NULL;
    if (string_class == NULL) {
        jclass local = (*env)->FindClass(env, "java/lang/String");
        string_class = (*env)->NewGlobalRef(env, local);
        string_from_ascii = (*env)->GetMethodID(env, string_class, "<init>", "([BIII)V");
    }
    jsize n = (jsize)strlen(text);
    jbyteArray bytes = (*env)->NewByteArray(env, n);
    if (bytes == NULL) return NULL;
    (*env)->SetByteArrayRegion(env, bytes, 0, n, (const jbyte *)text);
    jstring string = (*env)->NewObject(env, string_class, string_from_ascii, bytes, 0, 0, n);
    (*env)->DeleteLocalRef(env, bytes);
    return string;
}
