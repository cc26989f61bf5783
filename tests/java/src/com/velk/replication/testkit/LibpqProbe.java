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

    /**
     * What {@code psql -X -q -At -v ON_ERROR_STOP=1 -c} prints for {@code sql} (UTF-8 bytes both
     * ways), run with libpq in this process against the cluster of the libpq environment
     * variables; throws IllegalStateException with libpq's message on an error.
     */
    public static native byte[] psql(byte[] sql);
}
