package com.velk.replication.backend.lpq;

import java.util.Locale;

/**
 * A position in the server's write-ahead log: an unsigned 64-bit value, printed and parsed in the
 * server's text form {@code X/X} (the upper and lower 32 bits in hexadecimal, as {@code pg_lsn}
 * prints them).
 *
 * <p>The library's own methods take and give positions as {@code long}; this type is for the
 * places where positions are compared, kept or shown. Comparison is unsigned, so a position at
 * or above {@code 8000000/0} still sorts after every lower one.
 *
 * @param value the position's 64 bits, unsigned
 */
public record Lsn(long value) implements Comparable<Lsn> {
    /** The invalid position, {@code 0/0}: "none" wherever the server sends a position. */
    public static final Lsn INVALID = new Lsn(0);

    /**
     * The position of these 64 bits.
     *
     * @param value an unsigned 64-bit position
     * @return the position
     */
    public static Lsn of(long value) {
        return value == 0 ? INVALID : new Lsn(value);
    }

    /**
     * A position from its text form. Each half is 1 to 8 hexadecimal digits, in either case, with
     * leading zeros or without (PostgreSQL 19 pads the lower half to 8 digits); a sign, a space, a
     * missing half or a ninth digit is refused.
     *
     * @param text the text form, such as {@code "16/B374D848"}
     * @return the position
     * @throws IllegalArgumentException if the text is no position
     * @throws NullPointerException if the text is null
     */
    public static Lsn parse(String text) {
        int slash = text.indexOf('/');
        if (slash < 1 || slash > 8 || text.length() - slash - 1 < 1 || text.length() - slash - 1 > 8) {
            throw new IllegalArgumentException("not a position: " + text);
        }
        return of((half(text, 0, slash) << 32) | half(text, slash + 1, text.length()));
    }

    /** One half of the text form, refusing what Long.parseLong would take beside digits (a sign). */
    private static long half(String text, int from, int to) {
        long value = 0;
        for (int i = from; i < to; i++) {
            int digit = Character.digit(text.charAt(i), 16);
            if (digit < 0) throw new IllegalArgumentException("not a position: " + text);
            value = (value << 4) | digit;
        }
        return value;
    }

    /**
     * The text form of a position given as a {@code long}, as {@link #toString} prints it.
     *
     * @param value an unsigned 64-bit position
     * @return the text form, such as {@code "16/B374D848"}
     */
    public static String format(long value) {
        return (Long.toHexString(value >>> 32) + "/" + Long.toHexString(value & 0xFFFFFFFFL)).toUpperCase(Locale.ROOT);
    }

    /**
     * The 64 bits of the position, for the library's methods that take a {@code long}.
     *
     * @return the position, unsigned
     */
    public long asLong() {
        return value;
    }

    /**
     * Whether this is a real position, not {@link #INVALID}.
     *
     * @return false for {@code 0/0}
     */
    public boolean isValid() {
        return value != 0;
    }

    /**
     * Compares unsigned, as the server orders positions.
     *
     * @param other the other position
     * @return below 0, 0 or above 0 as this position is before, at or after the other
     */
    @Override
    public int compareTo(Lsn other) {
        return Long.compareUnsigned(value, other.value);
    }

    /**
     * Whether this position lies after the other.
     *
     * @param other the other position
     * @return true if this one is greater, unsigned
     */
    public boolean isAfter(Lsn other) {
        return compareTo(other) > 0;
    }

    /**
     * The server's text form, upper-case hexadecimal without padding: {@code "16/B374D848"}.
     *
     * @return the text form
     */
    @Override
    public String toString() {
        return format(value);
    }
}
