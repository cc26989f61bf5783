package com.velk.replication.testkit;

/** Test-only native memory access. */
public final class NativeMemory {
    private NativeMemory() {}
}
