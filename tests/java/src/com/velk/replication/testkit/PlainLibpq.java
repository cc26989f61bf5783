package com.velk.replication.testkit;

/**
 * libpq called directly from the test kit library, with the bytes and counts a tidewire call
 * hands over and buffers of the sizes libpq asks for: what plain libpq answers, for tests to
 * hold tidewire's answers against. Connection and result handles are tidewire's; the two
 * libraries share one libpq.
 */
public final class PlainLibpq {
    static {
        NativeMemory.pointerSize(); // loads the test kit library
    }

    private PlainLibpq() {}

    /**
     * What an escape into a caller's buffer gave.
     *
     * @param count libpq's count of bytes written
     * @param error libpq's error flag (-1 where none is asked for, as by PQescapeString)
     * @param text the bytes written before the terminator; null if the count went beyond the
     *     buffer, twice the text's bytes plus one
     */
    public record Escaped(long count, int error, byte[] text) {}

    /**
     * PQescapeStringConn of {@code from} (with a terminating zero added) and {@code length},
     * or PQescapeString for {@code conn} 0.
     */
    public static Escaped escapeString(long conn, byte[] from, long length) {
        int[] error = {-1};
        byte[][] text = new byte[1][];
        long count = escapeString(conn, from, length, error, text);
        return new Escaped(count, error[0], text[0]);
    }

    private static native long escapeString(long conn, byte[] from, long length, int[] error, byte[][] text);

    /** PQescapeLiteral of {@code str} (with a terminating zero added); null for libpq's null. */
    public static native byte[] escapeLiteral(long conn, byte[] str, long length);

    /** PQescapeIdentifier of {@code str} (with a terminating zero added); null for libpq's null. */
    public static native byte[] escapeIdentifier(long conn, byte[] str, long length);

    /** PQsetvalue with {@code value} (with a terminating zero added; null passes a null pointer). */
    public static native int setvalue(long res, int tupNum, int fieldNum, byte[] value, int len);

    /** The stored bytes of a field: PQgetlength bytes at PQgetvalue. */
    public static native byte[] value(long res, int tupNum, int fieldNum);

    /** lo_read into a buffer of {@code len} bytes (none for a len libpq refuses as too large). */
    public static native int loRead(long conn, int fd, long len);

    /** PQgetline into a buffer of {@code length} bytes (at least one). */
    public static native int getline(long conn, int length);

    /** PQgetlineAsync into a buffer of {@code bufsize} bytes (at least one); not for a negative size. */
    public static native int getlineAsync(long conn, int bufsize);

    /**
     * Sets the send buffer of the connection's socket (SO_SNDBUF) to {@code bytes}; false if the
     * system refused. A test whose server stops reading then fills it within a few calls.
     */
    public static native boolean limitSendBuffer(long conn, int bytes);
}
