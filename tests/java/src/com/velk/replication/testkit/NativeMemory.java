package com.velk.replication.testkit;

import java.nio.charset.StandardCharsets;

/**
 * Test-only access to native memory and C streams, from the test kit library (never part of
 * tidewire). Lets tests build parameter arrays, result cells, message cells and string lists for
 * the libpq entry points, and read what libpq wrote there. Addresses are plain longs.
 */
public final class NativeMemory {
    /** System property naming the test kit library file. */
    public static final String LIBRARY_PROPERTY = "tidewire.testkit";

    static {
        String file = System.getProperty(LIBRARY_PROPERTY);
        if (file != null && !file.isEmpty()) {
            System.load(new java.io.File(file).getAbsolutePath());
        } else {
            System.loadLibrary("tidewire_testkit");
        }
    }

    private NativeMemory() {}

    /** Zero-filled block of {@code size} bytes (calloc); 0 if none. */
    public static native long calloc(long size);

    public static native void free(long address);

    public static native int pointerSize();

    public static native byte getByte(long address);

    public static native void putByte(long address, byte value);

    public static native int getInt(long address);

    public static native void putInt(long address, int value);

    public static native long getLong(long address);

    public static native void putLong(long address, long value);

    /** Reads a native pointer (of {@link #pointerSize()} bytes) at {@code address}. */
    public static native long getPointer(long address);

    public static native void putPointer(long address, long value);

    public static native byte[] getBytes(long address, int length);

    public static native void putBytes(long address, byte[] bytes);

    /** The bytes of the NUL-terminated text at {@code address}, without the NUL; null for 0. */
    public static native byte[] getCString(long address);

    /** Opens a C stream (fopen); 0 on failure. */
    public static native long fopen(String path, String mode);

    public static native int fflush(long stream);

    public static native int fclose(long stream);

    /**
     * A long as it reaches native code in a size_t: its low 32 bits, unsigned, where pointers are
     * 32 bits wide; the long itself otherwise.
     */
    public static long asSizeT(long value) {
        return pointerSize() == 4 ? value & 0xFFFF_FFFFL : value;
    }

    /** Tells whether {@code address} was 0 — convenience for readability in tests. */
    public static boolean isNull(long address) {
        return address == 0;
    }

    /** A new NUL-terminated copy of {@code bytes}; free with {@link #free}. */
    public static long newCString(byte[] bytes) {
        long address = calloc(bytes.length + 1L);
        putBytes(address, bytes);
        return address;
    }

    /** A new NUL-terminated copy of the standard UTF-8 form of {@code text}. */
    public static long newCString(String text) {
        return newCString(text.getBytes(StandardCharsets.UTF_8));
    }

    /** The NUL-terminated text at {@code address} decoded as UTF-8; null for 0. */
    public static String getCStringUtf8(long address) {
        byte[] bytes = getCString(address);
        return bytes == null ? null : new String(bytes, StandardCharsets.UTF_8);
    }

    /**
     * A null-terminated array of pointers to new C strings (a null element gives a null pointer).
     * Free with {@link #freePointerArray}.
     */
    public static long newPointerArray(String[] texts) {
        int size = pointerSize();
        long array = calloc((long) size * (texts.length + 1));
        for (int i = 0; i < texts.length; i++) {
            putPointer(array + (long) i * size, texts[i] == null ? 0 : newCString(texts[i]));
        }
        return array;
    }

    /** Frees an array of {@code count} pointers made by {@link #newPointerArray} and its strings. */
    public static void freePointerArray(long array, int count) {
        int size = pointerSize();
        for (int i = 0; i < count; i++) free(getPointer(array + (long) i * size));
        free(array);
    }

    /** A new array of 32-bit integers. */
    public static long newIntArray(int... values) {
        long array = calloc(4L * Math.max(values.length, 1));
        for (int i = 0; i < values.length; i++) putInt(array + 4L * i, values[i]);
        return array;
    }
}
