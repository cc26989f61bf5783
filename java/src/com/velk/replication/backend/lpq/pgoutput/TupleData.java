package com.velk.replication.backend.lpq.pgoutput;

import java.nio.ByteBuffer;
import java.nio.charset.StandardCharsets;
import java.util.Arrays;
import java.util.Objects;

/**
 * The column values of one row as pgoutput sends them: for each column of the row's
 * {@link PgOutputMessage.Relation} (in its order), its kind and, for text and binary values, its
 * bytes.
 *
 * <table class="striped">
 * <caption>Column kinds</caption>
 * <thead><tr><th>{@link #kind}</th><th>Value</th><th>{@link #text}</th><th>{@link #bytes}</th></tr></thead>
 * <tbody>
 * <tr><td>{@code 'n'}</td><td>SQL NULL</td><td>null</td><td>null</td></tr>
 * <tr><td>{@code 'u'}</td><td>an unchanged TOAST value that the server did not send (an Update
 *     that left a large column as it was)</td><td>null</td><td>null</td></tr>
 * <tr><td>{@code 't'}</td><td>the type's text output, as {@code col::text} gives it</td>
 *     <td>the text</td><td>its UTF-8 bytes</td></tr>
 * <tr><td>{@code 'b'}</td><td>the type's binary send form (the {@code binary} option)</td>
 *     <td>refused: {@link IllegalStateException}</td><td>the bytes</td></tr>
 * </tbody>
 * </table>
 *
 * <p>A tuple keeps its own copy of the bytes, so it outlives the buffer of the message it came
 * from. Text is decoded from UTF-8 on each call of {@link #text} (characters beyond U+FFFF
 * included), which presumes a database or client encoding of UTF-8. Tuples are equal when their
 * kinds, bytes and {@link #isKey} are.
 */
public final class TupleData {
    /** SQL NULL. */
    public static final char NULL = 'n';
    /** An unchanged TOAST value, not sent. */
    public static final char UNCHANGED_TOAST = 'u';
    /** A value in the type's text form. */
    public static final char TEXT = 't';
    /** A value in the type's binary form. */
    public static final char BINARY = 'b';

    /**
     * Three ints per column: its kind, the offset of its value in {@link #data} (-1 for none) and
     * the value's length. One array and one copy of the bytes per row keep the decoding of a row
     * to two allocations beside the tuple itself.
     */
    private final int[] columns;
    private final byte[] data;
    private final boolean key;

    private TupleData(int[] columns, byte[] data, boolean key) {
        this.columns = columns;
        this.data = data;
        this.key = key;
    }

    /**
     * Reads a TupleData structure at the reader's offset: the column count, then each column's
     * kind byte and, for text and binary values, a length and that many bytes. Every column is
     * checked before one copy of the whole structure is made.
     */
    static TupleData read(MessageReader in, boolean key) {
        int count = Short.toUnsignedInt(in.int16("the column count"));
        // At least one byte per column: a count beyond the message's end allocates nothing.
        if (count > in.remaining()) {
            throw in.fault(in.offset() - 2, "the column count " + count + " exceeds the " + in.remaining()
                    + " bytes left");
        }
        int[] columns = new int[3 * count];
        int start = in.offset();
        for (int i = 0; i < count; i++) {
            int at = in.offset();
            byte kind = in.int8("the kind", i + 1);
            columns[3 * i] = kind;
            switch (kind) {
                case 'n', 'u' -> columns[3 * i + 1] = -1;
                case 't', 'b' -> {
                    int length = in.int32("the length", i + 1);
                    columns[3 * i + 1] = in.offset() - start;
                    columns[3 * i + 2] = length;
                    in.skip(length, "the value", i + 1);
                }
                default -> throw in.fault(at, "column " + (i + 1) + " has the unknown kind " + describe(kind));
            }
        }
        byte[] data = new byte[in.offset() - start];
        in.copy(start, data.length, data);
        return new TupleData(columns, data, key);
    }

    private static String describe(byte kind) {
        return kind >= 0x20 && kind < 0x7F ? "'" + (char) kind + "'" : String.format("0x%02X", kind & 0xFF);
    }

    /**
     * The number of columns: the relation's columns when the row was written (a column added
     * later is not in rows written before it).
     *
     * @return the number of columns
     */
    public int size() {
        return columns.length / 3;
    }

    /**
     * Whether the server sent only the replica identity's key columns (an old row marked 'K'),
     * with every other column NULL, rather than the whole row (an old row marked 'O' under
     * {@code REPLICA IDENTITY FULL}, or any new row).
     *
     * @return true for a key
     */
    public boolean isKey() {
        return key;
    }

    /**
     * The kind of a column's value: {@link #NULL}, {@link #UNCHANGED_TOAST}, {@link #TEXT} or
     * {@link #BINARY}.
     *
     * @param column the column's index, from 0
     * @return its kind
     * @throws IndexOutOfBoundsException if there is no such column
     */
    public char kind(int column) {
        return (char) columns[3 * Objects.checkIndex(column, size())];
    }

    private int offset(int column) {
        return columns[3 * column + 1];
    }

    private int length(int column) {
        return columns[3 * column + 2];
    }

    /**
     * Whether a column is SQL NULL.
     *
     * @param column the column's index, from 0
     * @return true for {@code 'n'}
     * @throws IndexOutOfBoundsException if there is no such column
     */
    public boolean isNull(int column) {
        return kind(column) == NULL;
    }

    /**
     * Whether a column is an unchanged TOAST value that the server did not send.
     *
     * @param column the column's index, from 0
     * @return true for {@code 'u'}
     * @throws IndexOutOfBoundsException if there is no such column
     */
    public boolean isUnchangedToast(int column) {
        return kind(column) == UNCHANGED_TOAST;
    }

    /**
     * A text value, decoded exactly from the server's UTF-8.
     *
     * @param column the column's index, from 0
     * @return the text, or null for a NULL or an unchanged TOAST value
     * @throws IndexOutOfBoundsException if there is no such column
     * @throws IllegalStateException if the value is binary (use {@link #bytes})
     */
    public String text(int column) {
        char kind = kind(column);
        if (kind == BINARY) throw new IllegalStateException("column " + column + " is binary; read it with bytes()");
        if (offset(column) < 0) return null;
        return new String(data, offset(column), length(column), StandardCharsets.UTF_8);
    }

    /**
     * A value's bytes: the UTF-8 of a text value or the binary form of a binary one, copied.
     *
     * @param column the column's index, from 0
     * @return the bytes, or null for a NULL or an unchanged TOAST value
     * @throws IndexOutOfBoundsException if there is no such column
     */
    public byte[] bytes(int column) {
        Objects.checkIndex(column, size());
        if (offset(column) < 0) return null;
        return Arrays.copyOfRange(data, offset(column), offset(column) + length(column));
    }

    /**
     * A value's bytes without a copy: a read-only buffer over them.
     *
     * @param column the column's index, from 0
     * @return the buffer, or null for a NULL or an unchanged TOAST value
     * @throws IndexOutOfBoundsException if there is no such column
     */
    public ByteBuffer buffer(int column) {
        Objects.checkIndex(column, size());
        if (offset(column) < 0) return null;
        return ByteBuffer.wrap(data, offset(column), length(column)).slice().asReadOnlyBuffer();
    }

    @Override
    public boolean equals(Object other) {
        if (this == other) return true;
        if (!(other instanceof TupleData that)) return false;
        if (key != that.key || size() != that.size()) return false;
        for (int i = 0; i < size(); i++) {
            if (kind(i) != that.kind(i)) return false;
            if (offset(i) < 0) continue;
            if (!Arrays.equals(data, offset(i), offset(i) + length(i), that.data, that.offset(i),
                    that.offset(i) + that.length(i))) {
                return false;
            }
        }
        return true;
    }

    @Override
    public int hashCode() {
        int hash = Boolean.hashCode(key);
        for (int i = 0; i < size(); i++) {
            hash = hash * 31 + kind(i);
            for (int j = 0; offset(i) >= 0 && j < length(i); j++) hash = hash * 31 + data[offset(i) + j];
        }
        return hash;
    }

    /** The values as {@code [t:'1', n, u, b:0x00000001]}, with a key marked {@code key}. */
    @Override
    public String toString() {
        StringBuilder text = new StringBuilder(key ? "key[" : "[");
        for (int i = 0; i < size(); i++) {
            if (i > 0) text.append(", ");
            char kind = kind(i);
            text.append(kind);
            if (kind == TEXT) text.append(":'").append(text(i)).append('\'');
            if (kind == BINARY) {
                text.append(":0x");
                for (int j = 0; j < length(i); j++) text.append(String.format("%02x", data[offset(i) + j] & 0xFF));
            }
        }
        return text.append(']').toString();
    }
}
