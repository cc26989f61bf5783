package com.velk.replication.backend.lpq;

/**
 * Native memory made and read from Java, for the {@link LTideWire} methods that take native arrays
 * or write into native cells: parameter arrays of {@code PQexecParams} and {@code PQexecPrepared},
 * the buffer cell of {@code PQgetCopyData}, the byte buffers of the escaping methods, value boxes.
 * JDK 17 has no supported way to do this (its foreign memory interface is final only from JDK 22),
 * so this class comes with a small native library of its own, {@code tidewire_memory}, shipped and
 * loaded like {@code tidewire} itself (see {@link LTideWire}; the system property is
 * {@link #LIBRARY_PROPERTY}).
 *
 * <p>Addresses are {@code long}s, as the handles of {@code LTideWire} are; 0 is the null pointer.
 * Every method that reads or writes at an address throws {@link NullPointerException} for 0
 * rather than crash the JVM; any other address must be valid for the access, exactly as in C.
 *
 * <h2 id="ownership">Ownership</h2>
 * What {@link #allocate}, {@link #newString}, {@link #newStringArray} and
 * {@link #newIntArray} return belongs to the caller until it is given to {@link #free}, once;
 * so do the value boxes of {@code LTideWire}, which this class frees on every platform, as it shares
 * the library's C runtime. Memory that libpq made (a {@code PQgetCopyData} row, an escaped byte
 * buffer) is freed with {@link LTideWire#PQfreemem} instead.
 *
 * <h2 id="text">Text</h2>
 * Text follows the rules of {@code LTideWire}: a string becomes its standard UTF-8
 * bytes (a character beyond U+FFFF its four-byte form, an unpaired surrogate U+FFFD, U+0000 the
 * two bytes C0 80) with a zero byte after them, and bytes read as text are decoded from standard
 * UTF-8 exactly (each invalid sequence one U+FFFD, C0 80 as U+0000).
 *
 * <h2 id="example">Example</h2>
 * A parameterised query and its object id:
 * <pre>{@code
 * long values = NativeMemory.newStringArray("42", "hello");
 * try {
 *     long res = LTideWire.PQexecParams(conn, "SELECT $1::int + 1, $2::text", 2, 0, values, 0, 0, 0);
 *     String sum = LTideWire.PQgetvalue(res, 0, 0);                // "43"
 *     long typeBox = LTideWire.PQftype(res, 1);
 *     long type = NativeMemory.getOid(typeBox);                     // 25, text
 *     NativeMemory.free(typeBox);
 *     LTideWire.PQclear(res);
 * } finally {
 *     NativeMemory.free(values);
 * }
 * }</pre>
 *
 * <h2 id="waiting-for-a-connection">Waiting for a connection</h2>
 * {@link #waitForSocket} waits until the socket of a connection
 * ({@link LTideWire#PQsocket}) can be read or written, with a timeout, as a C program waits with
 * {@code poll} or {@code select}: a program that {@code LISTEN}s, or that runs queries
 * asynchronously ({@link LTideWire#PQsendQuery}, {@link LTideWire#PQconnectStart}), waits there
 * instead of polling libpq in a sleep loop. The wait takes no lock of {@code LTideWire}'s, so
 * other connections and streams go on meanwhile:
 * <pre>{@code
 * LTideWire.PQclear(LTideWire.PQexec(conn, "LISTEN jobs"));
 * int socket = LTideWire.PQsocket(conn);
 * while (running) {
 *     // Back at least once a second to see whether to go on.
 *     if (NativeMemory.waitForSocket(socket, NativeMemory.SOCKET_READABLE, 1000) == 0) continue;
 *     if (LTideWire.PQconsumeInput(conn) == 0) throw new IllegalStateException(LTideWire.PQerrorMessage(conn));
 *     for (long n = LTideWire.PQnotifies(conn); n != 0; n = LTideWire.PQnotifies(conn)) {
 *         handle(LTideWire.PGnotify_relname_get(n, null), LTideWire.PGnotify_extra_get(n, null));
 *         LTideWire.PQfreemem(n);
 *     }
 * }
 * }</pre>
 *
 * <h2 id="threads">Threads</h2>
 * All methods are thread-safe in themselves; memory shared between threads needs the same care
 * as in C.
 */
public final class NativeMemory {
    /** System property that names the companion library file to load instead of searching for it. */
    public static final String LIBRARY_PROPERTY = "tidewire.memory.library";

    private static final String ORIGIN = NativeLoader.load("tidewire_memory", LIBRARY_PROPERTY, LTideWire.LIBRARY_PROPERTY);

    /** The size of a native pointer in bytes: 8 on 64-bit platforms, 4 on 32-bit ones. */
    public static final int POINTER_SIZE = pointerSize();

    private NativeMemory() {}

    /**
     * Where the companion library was loaded from, as {@link LTideWire#libraryOrigin} tells it.
     *
     * @return a one-line description of the loaded companion library's origin
     */
    public static String libraryOrigin() {
        return ORIGIN;
    }

    private static native int pointerSize();

    /**
     * Allocates a zero-filled block (C {@code calloc}).
     *
     * @param size the block's size in bytes; 0 gives a block of one byte
     * @return the block's address, never 0; give it to {@link #free} once
     * @throws OutOfMemoryError if the C heap has no such block
     * @throws IllegalArgumentException if {@code size} is negative
     */
    public static native long allocate(long size);

    /**
     * Frees a block of this class or a value box of {@code LTideWire} (C {@code free}). 0 is
     * ignored.
     *
     * @param address what {@link #allocate}, {@link #newString}, {@link #newStringArray} or
     *     {@link #newIntArray} returned, or a value box
     */
    public static native void free(long address);

    /**
     * Reads a byte.
     *
     * @param address where
     * @return the byte
     */
    public static native byte getByte(long address);

    /**
     * Writes a byte.
     *
     * @param address where
     * @param value the byte
     */
    public static native void putByte(long address, byte value);

    /**
     * Reads a 32-bit integer in native byte order (a C {@code int}).
     *
     * @param address where
     * @return the integer
     */
    public static native int getInt(long address);

    /**
     * Writes a 32-bit integer in native byte order.
     *
     * @param address where
     * @param value the integer
     */
    public static native void putInt(long address, int value);

    /**
     * Reads a 64-bit integer in native byte order: the value of a {@code pg_int64} box.
     *
     * @param address where
     * @return the integer
     */
    public static native long getLong(long address);

    /**
     * Writes a 64-bit integer in native byte order.
     *
     * @param address where
     * @param value the integer
     */
    public static native void putLong(long address, long value);

    /**
     * Reads a pointer of {@link #POINTER_SIZE} bytes, for example the row that
     * {@code PQgetCopyData} stored into its buffer cell.
     *
     * @param address where
     * @return the pointer as an address
     */
    public static native long getPointer(long address);

    /**
     * Writes a pointer of {@link #POINTER_SIZE} bytes.
     *
     * @param address where
     * @param value the address to store
     */
    public static native void putPointer(long address, long value);

    /**
     * Reads an object id, an unsigned 32-bit value: the value of an Oid box (what
     * {@code PQftype}, {@code PQftable}, {@code PQoidValue}, {@code lo_creat} ... return) or an
     * element of an Oid array.
     *
     * @param address where
     * @return the object id, 0 to 4294967295
     */
    public static long getOid(long address) {
        return Integer.toUnsignedLong(getInt(address));
    }

    /**
     * Copies bytes out of native memory.
     *
     * @param address where they start; may be 0 when {@code length} is 0
     * @param length how many
     * @return a new array of {@code length} bytes
     * @throws IllegalArgumentException if {@code length} is negative
     */
    public static native byte[] getBytes(long address, int length);

    /**
     * Copies all of {@code bytes} into native memory.
     *
     * @param address where they go; room for {@code bytes.length} bytes
     * @param bytes the bytes
     */
    public static native void putBytes(long address, byte[] bytes);

    /**
     * Reads the zero-terminated text at {@code address} as standard UTF-8.
     *
     * @param address where the text starts; 0 gives null
     * @return the text, or null for address 0
     */
    public static native String getString(long address);

    /**
     * Reads exactly {@code length} bytes at {@code address} as standard UTF-8, for text that
     * comes with a byte count (a {@code PQgetCopyData} row, a {@code PQgetlength} value). A zero
     * byte among them becomes U+0000; nothing beyond them is read.
     *
     * @param address where the text starts
     * @param length its length in bytes
     * @return the text
     * @throws IllegalArgumentException if {@code length} is negative
     */
    public static native String getString(long address, int length);

    /**
     * The number of bytes {@link #newString} writes for {@code text}, without the zero byte: the
     * byte count that {@code PQputCopyData}, {@code lo_write} and the escaping methods take
     * alongside a string.
     *
     * @param text the text
     * @return its length in bytes in the library's UTF-8 form
     */
    public static native int utf8Length(String text);

    /**
     * A new zero-terminated copy of {@code text} in the library's UTF-8 form.
     *
     * @param text the text; null gives 0
     * @return the copy's address; give it to {@link #free}
     */
    public static native long newString(String text);

    /**
     * A new C array of strings ({@code char**}), such as {@code PQexecParams} takes for its
     * parameter values: one pointer per element (a null element gives a null pointer, an SQL
     * NULL for libpq), followed by one more null pointer, and the texts themselves, all in one
     * block.
     *
     * @param texts the elements
     * @return the array's address; one {@link #free} releases the array and its texts
     */
    public static native long newStringArray(String... texts);

    /**
     * A new C array of 32-bit integers, such as {@code PQexecParams} takes for parameter types
     * (Oids), lengths and formats.
     *
     * @param values the elements
     * @return the array's address (of a one-element block when there are none); give it to
     *     {@link #free}
     */
    public static long newIntArray(int... values) {
        long array = allocate(4L * Math.max(values.length, 1));
        for (int i = 0; i < values.length; i++) putInt(array + 4L * i, values[i]);
        return array;
    }

    /** {@link #waitForSocket}: the socket has something to read. */
    public static final int SOCKET_READABLE = 1;

    /** {@link #waitForSocket}: the socket can take more to write. */
    public static final int SOCKET_WRITABLE = 2;

    /**
     * Waits until a connection's socket is ready for reading, writing or either, or until the
     * timeout has passed, whichever comes first ({@code poll} on Linux, {@code WSAPoll} on
     * Windows). An error or the end of the connection on the socket wakes every wait: the libpq
     * call that follows ({@code PQconsumeInput}, {@code PQflush}, {@code PQconnectPoll}) reports
     * it. The thread waits in native code, where {@link Thread#interrupt} does not reach it, so
     * choose a timeout within which the thread should look whether to go on.
     *
     * @param socket the connection's socket, as {@link LTideWire#PQsocket} returns it
     * @param events {@link #SOCKET_READABLE}, {@link #SOCKET_WRITABLE}, or both or-ed together
     * @param timeoutMillis the longest wait in milliseconds; 0 looks without waiting. Waits longer
     *     than {@link Integer#MAX_VALUE} milliseconds are cut to that
     * @return those of {@code events} that are ready, or 0 if the timeout passed first
     * @throws IllegalArgumentException if {@code socket} is negative (the {@code PQsocket} of a
     *     connection without one) or no open socket, {@code events} asks for neither or for
     *     something else, or {@code timeoutMillis} is negative
     * @throws java.io.UncheckedIOException if the system could not wait
     */
    public static int waitForSocket(int socket, int events, long timeoutMillis) {
        if (socket < 0) throw new IllegalArgumentException("socket " + socket + ": the connection has no socket");
        if (events == 0 || (events & ~(SOCKET_READABLE | SOCKET_WRITABLE)) != 0) {
            throw new IllegalArgumentException("events " + events + " must be SOCKET_READABLE, SOCKET_WRITABLE or both");
        }
        if (timeoutMillis < 0) throw new IllegalArgumentException("timeout " + timeoutMillis + " ms is negative");
        int result = pollSocket(socket, events, (int) Math.min(timeoutMillis, Integer.MAX_VALUE));
        if (result == -1) throw new IllegalArgumentException("socket " + socket + " is not open");
        if (result < 0) {
            throw new java.io.UncheckedIOException(new java.io.IOException(
                    "could not wait for socket " + socket + ": system error " + (-2 - result)));
        }
        return result;
    }

    private static native int pollSocket(int socket, int events, int timeoutMillis);
}
