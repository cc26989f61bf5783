package com.velk.replication.backend.lpq.pgoutput;

import java.nio.ByteBuffer;
import java.nio.charset.StandardCharsets;

/**
 * Reads the fields of one pgoutput message in order, big-endian, each read checked against the
 * message's end, so that a short or damaged message raises {@link PgOutputException} at the field
 * that does not fit instead of reading what follows it in the buffer. Absolute reads leave the
 * caller's buffer as it was.
 */
final class MessageReader {
    private final ByteBuffer buffer;
    private final int base;
    private final int length;
    private final char type;
    private final String name;
    private int offset;

    MessageReader(ByteBuffer buffer, char type, String name) {
        this.buffer = buffer;
        this.base = buffer.position();
        this.length = buffer.remaining();
        this.type = type;
        this.name = name;
        this.offset = 1;
    }

    int offset() {
        return offset;
    }

    int length() {
        return length;
    }

    int remaining() {
        return length - offset;
    }

    byte int8(String field) {
        require(1, field);
        return buffer.get(base + offset++);
    }

    short int16(String field) {
        require(2, field);
        short value = buffer.getShort(base + offset);
        offset += 2;
        return value;
    }

    int int32(String field) {
        require(4, field);
        int value = buffer.getInt(base + offset);
        offset += 4;
        return value;
    }

    long int64(String field) {
        require(8, field);
        long value = buffer.getLong(base + offset);
        offset += 8;
        return value;
    }

    /** A zero-terminated string, decoded from UTF-8; the zero must lie inside the message. */
    String string(String field) {
        int start = offset;
        int end = start;
        while (end < length && buffer.get(base + end) != 0) end++;
        if (end >= length) throw fault(start, field + " has no terminating zero byte before the message ends");
        byte[] bytes = new byte[end - start];
        buffer.get(base + start, bytes);
        offset = end + 1;
        return new String(bytes, StandardCharsets.UTF_8);
    }

    /** The next `count` bytes, copied. */
    byte[] bytes(int count, String field) {
        if (count < 0) throw fault(offset, field + " has a negative length " + count);
        require(count, field);
        byte[] bytes = new byte[count];
        buffer.get(base + offset, bytes);
        offset += count;
        return bytes;
    }

    /** Copies `count` bytes starting at `from` (an offset of this message) into `into` at 0. */
    void copy(int from, int count, byte[] into) {
        buffer.get(base + from, into, 0, count);
    }

    /** Moves past `count` bytes, which must lie inside the message. */
    void skip(int count, String field) {
        if (count < 0) throw fault(offset, field + " has a negative length " + count);
        require(count, field);
        offset += count;
    }

    /** The message must end here: a byte left over means a field this decoder did not read. */
    void end() {
        if (offset != length) {
            throw fault(offset, (length - offset) + " bytes left over after the last field");
        }
    }

    PgOutputException fault(String what) {
        return fault(offset, what);
    }

    PgOutputException fault(int at, String what) {
        return new PgOutputException(type, at,
                "pgoutput " + name + " message ('" + type + "') of " + length + " bytes: " + what + " at offset " + at);
    }

    private void require(int count, String field) {
        if (count > length - offset) {
            throw fault(offset, field + " (" + count + " bytes) runs past the end of the message");
        }
    }
}
