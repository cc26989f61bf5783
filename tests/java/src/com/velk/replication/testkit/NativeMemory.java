package com.velk.replication.testkit;

import java.nio.charset.StandardCharsets;

/**
 * The tests' access to native memory and C streams. Memory goes through the product's
 * {@link com.velk.replication.backend.lpq.NativeMemory} (its companion library, named by
 * {@code -Dtidewire.memory.library} in test runs); C streams come from the test kit library
 * (never part of tidewire). Lets tests build parameter arrays, result cells, message cells and
 * string lists for the libpq entry points, and read what libpq wrote there. Addresses are plain
 * longs.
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

    /** Zero-filled block of {@code size} bytes (calloc). */
    public static long calloc(long size) {
        return com.velk.replication.backend.lpq.NativeMemory.allocate(size);
    }

    public static void free(long address) {
        com.velk.replication.backend.lpq.NativeMemory.free(address);
    }

    public static int pointerSize() {
        return com.velk.replication.backend.lpq.NativeMemory.POINTER_SIZE;
    }

    public static byte getByte(long address) {
        return com.velk.replication.backend.lpq.NativeMemory.getByte(address);
    }

    public static void putByte(long address, byte value) {
        com.velk.replication.backend.lpq.NativeMemory.putByte(address, value);
    }

    public static int getInt(long address) {
        return com.velk.replication.backend.lpq.NativeMemory.getInt(address);
    }

    public static void putInt(long address, int value) {
        com.velk.replication.backend.lpq.NativeMemory.putInt(address, value);
    }

    public static long getLong(long address) {
        return com.velk.replication.backend.lpq.NativeMemory.getLong(address);
    }

    public static void putLong(long address, long value) {
        com.velk.replication.backend.lpq.NativeMemory.putLong(address, value);
    }

    /** Reads a native pointer (of {@link #pointerSize()} bytes) at {@code address}. */
    public static long getPointer(long address) {
        return com.velk.replication.backend.lpq.NativeMemory.getPointer(address);
    }

    public static void putPointer(long address, long value) {
        com.velk.replication.backend.lpq.NativeMemory.putPointer(address, value);
    }

    public static byte[] getBytes(long address, int length) {
        return com.velk.replication.backend.lpq.NativeMemory.getBytes(address, length);
    }

    public static void putBytes(long address, byte[] bytes) {
        com.velk.replication.backend.lpq.NativeMemory.putBytes(address, bytes);
    }

    /** The bytes of the NUL-terminated text at {@code address}, without the NUL; null for 0. */
    public static byte[] getCString(long address) {
        if (address == 0) return null;
        int length = 0;
        while (getByte(address + length) != 0) length++;
        return getBytes(address, length);
    }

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
        return com.velk.replication.backend.lpq.NativeMemory.newIntArray(values);
    }
}
