package com.velk.replication.bench;

/**
 * The bytes that the C allocator of this process has handed out and not taken back, over all its
 * arenas: the JVM's own, libpq's and tidewire's. Comes from a small probe library of the
 * benchmark (bench/native/native_heap.c), named by the system property {@code bench.nativeheap};
 * without it every answer is -1.
 */
final class NativeHeap {
    private static final boolean LOADED = load();

    private NativeHeap() {}

    private static boolean load() {
        String file = System.getProperty("bench.nativeheap");
        if (file == null || file.isEmpty()) return false;
        try {
            System.load(new java.io.File(file).getAbsolutePath());
            return true;
        } catch (UnsatisfiedLinkError e) {
            System.err.println("native heap probe not loaded: " + e.getMessage());
            return false;
        }
    }

    /** Bytes in use by malloc, or -1 without the probe. */
    static long inUse() {
        return LOADED ? mallocInUse() : -1;
    }

    private static native long mallocInUse();
}
