package com.velk.replication.bench;

/** The hand-written JNI baselines of {@link CallCost} (bench/native/call_baseline.c). */
final class Baseline {
    private Baseline() {}

    static void load() {
        System.load(System.getProperty("bench.baseline"));
    }

    static native void empty();

    static native int ntuples(long res);

    static native String getvalueUTF(long res, int row, int column);

    static native String getvalueWide(long res, int row, int column);

    static native byte[] getvalueBytes(long res, int row, int column);

    static native String getvalueConstructor(long res, int row, int column);
}
