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
        require(1, field, 0);
        return buffer.get(base + offset++);
    }

    /**
     * The same for a field of column `column` (from 1): the field's name is joined with the
     * column's number only when the read fails, so a read that succeeds builds no text.
     */
    byte int8(String field, int column) {
        require(1, field, column);
        return buffer.get(base + offset++);
    }

    short int16(String field) {
        require(2, field, 0);
        short value = buffer.getShort(base + offset);
        offset += 2;
        return value;
    }

    int int32(String field) {
        return int32(field, 0);
    }

    int int32(String field, int column) {
        require(4, field, column);
        int value = buffer.getInt(base + offset);
        offset += 4;
        return value;
    }

    long int64(String field) {
        require(8, field, 0);
        long value = buffer.getLong(base + offset);
        offset += 8;
        return value;
    }

    /** A zero-terminated string, decoded from UTF-8; the zero must lie inside the message. */
    String string(String field) {
        return string(field, 0);
    }

    String string(String field, int column) {
        int start = offset;
        int end = start;
        while (end < length && buffer.get(base + end) != 0) end++;
        if (end >= length) throw fault(start, name(field, column) + " has no terminating zero byte before the message ends");
        byte[] bytes = new byte[end - start];
        buffer.get(base + start, bytes);
        offset = end + 1;
        return new String(bytes, StandardCharsets.UTF_8);
    }

    /** The next `count` bytes, copied. */
    byte[] bytes(int count, String field) {
        if (count < 0) throw fault(offset, field + " has a negative length " + count);
        require(count, field, 0);
        byte[] bytes = new byte[count];
        buffer.get(base + offset, bytes);
        offset += count;
        return bytes;
    }

    /** Copies `count` bytes starting at `from` (an offset of this message) into `into` at 0. */
    void copy(int from, int count, byte[] into) {
        buffer.get(base + from, into, 0, count);
    }

    /** Moves past `count` bytes of column `column`'s field, which must lie inside the message. */
    void skip(int count, String field, int column) {
        if (count < 0) throw fault(offset, name(field, column) + " has a negative length " + count);
        require(count, field, column);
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

    private void require(int count, String field, int column) {
        if (count > length - offset) {
            throw fault(offset, name(field, column) + " (" + count + " bytes) runs past the end of the message");
        }
    }

    /** A field's name for a fault's text: "the length of column 2", or the field alone for 0. */
    private static String name(String field, int column) {
        return column == 0 ? field : field + " of column " + column;
    }
}
