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

    private final byte[] kinds;
    private final int[] offsets;
    private final int[] lengths;
    private final byte[] data;
    private final boolean key;

    private TupleData(byte[] kinds, int[] offsets, int[] lengths, byte[] data, boolean key) {
        this.kinds = kinds;
        this.offsets = offsets;
        this.lengths = lengths;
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
        byte[] kinds = new byte[count];
        int[] offsets = new int[count];
        int[] lengths = new int[count];
        int start = in.offset();
        for (int i = 0; i < count; i++) {
            int at = in.offset();
            byte kind = in.int8("the kind of column " + (i + 1));
            kinds[i] = kind;
            switch (kind) {
                case 'n', 'u' -> offsets[i] = -1;
                case 't', 'b' -> {
                    lengths[i] = in.int32("the length of column " + (i + 1));
                    offsets[i] = in.offset() - start;
                    in.skip(lengths[i], "the value of column " + (i + 1));
                }
                default -> throw in.fault(at, "column " + (i + 1) + " has the unknown kind " + describe(kind));
            }
        }
        byte[] data = new byte[in.offset() - start];
        in.copy(start, data.length, data);
        return new TupleData(kinds, offsets, lengths, data, key);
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
        return kinds.length;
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
        return (char) kinds[Objects.checkIndex(column, kinds.length)];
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
        if (offsets[column] < 0) return null;
        return new String(data, offsets[column], lengths[column], StandardCharsets.UTF_8);
    }

    /**
     * A value's bytes: the UTF-8 of a text value or the binary form of a binary one, copied.
     *
     * @param column the column's index, from 0
     * @return the bytes, or null for a NULL or an unchanged TOAST value
     * @throws IndexOutOfBoundsException if there is no such column
     */
    public byte[] bytes(int column) {
        Objects.checkIndex(column, kinds.length);
        if (offsets[column] < 0) return null;
        return Arrays.copyOfRange(data, offsets[column], offsets[column] + lengths[column]);
    }

    /**
     * A value's bytes without a copy: a read-only buffer over them.
     *
     * @param column the column's index, from 0
     * @return the buffer, or null for a NULL or an unchanged TOAST value
     * @throws IndexOutOfBoundsException if there is no such column
     */
    public ByteBuffer buffer(int column) {
        Objects.checkIndex(column, kinds.length);
        if (offsets[column] < 0) return null;
        return ByteBuffer.wrap(data, offsets[column], lengths[column]).slice().asReadOnlyBuffer();
    }

    @Override
    public boolean equals(Object other) {
        if (this == other) return true;
        if (!(other instanceof TupleData that)) return false;
        if (key != that.key || !Arrays.equals(kinds, that.kinds)) return false;
        for (int i = 0; i < kinds.length; i++) {
            if (offsets[i] < 0) continue;
            if (!Arrays.equals(data, offsets[i], offsets[i] + lengths[i],
                    that.data, that.offsets[i], that.offsets[i] + that.lengths[i])) {
                return false;
            }
        }
        return true;
    }

    @Override
    public int hashCode() {
        int hash = Arrays.hashCode(kinds) * 31 + Boolean.hashCode(key);
        for (int i = 0; i < kinds.length; i++) {
            for (int j = 0; offsets[i] >= 0 && j < lengths[i]; j++) hash = hash * 31 + data[offsets[i] + j];
        }
        return hash;
    }

    /** The values as {@code [t:'1', n, u, b:0x00000001]}, with a key marked {@code key}. */
    @Override
    public String toString() {
        StringBuilder text = new StringBuilder(key ? "key[" : "[");
        for (int i = 0; i < kinds.length; i++) {
            if (i > 0) text.append(", ");
            char kind = (char) kinds[i];
            text.append(kind);
            if (kind == TEXT) text.append(":'").append(text(i)).append('\'');
            if (kind == BINARY) {
                text.append(":0x");
                for (int j = 0; j < lengths[i]; j++) text.append(String.format("%02x", data[offsets[i] + j] & 0xFF));
            }
        }
        return text.append(']').toString();
    }
}
