/* The benchmark's probe of the C allocator: the bytes in use over all of glibc's arenas, small
 * blocks and mmap'ed blocks alike, for NativeHeap.inUse(). Not part of tidewire. */
#include <jni.h>
#include <malloc.h>

JNIEXPORT jlong JNICALL Java_com_velk_replication_bench_NativeHeap_mallocInUse(JNIEnv *env, jclass cls) {
    (void)env;
    (void)cls;
    struct mallinfo2 info = mallinfo2();
    return (jlong)(info.uordblks + info.hblkhd);
}
