package com.velk.replication.testkit;

/**
 * A direct libpq call from the test kit library, independent of tidewire: proves the database
 * fixture works on its own.
 */
public final class LibpqProbe {
    static {
        NativeMemory.pointerSize(); // loads the test kit library
    }

    private LibpqProbe() {}

    /** Connects with {@code conninfo}, runs {@code sql} and returns the first value, or throws. */
    public static native String firstValue(String conninfo, String sql);
}
