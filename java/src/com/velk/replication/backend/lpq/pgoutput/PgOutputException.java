package com.velk.replication.backend.lpq.pgoutput;

/**
 * A pgoutput message that cannot be decoded: cut short, with a field out of its range, with bytes
 * left over after its last field, of an unknown type, naming a relation no Relation message has
 * described, or out of place (a Stream Stop outside a streamed block). The decoder reads nothing
 * past the message and returns nothing of it: a message either decodes whole or raises this.
 *
 * <p>{@link #messageType} and {@link #offset} say where: the message's type byte and the offset,
 * from the start of the message (its type byte is offset 0), of the field that could not be read.
 */
public final class PgOutputException extends RuntimeException {
    private static final long serialVersionUID = 1L;

    /** The type byte of an empty message, which has none. */
    public static final char NO_TYPE = '\0';

    /** The failing message's type byte. */
    private final char messageType;
    /** Where in the message the failing field starts. */
    private final int offset;

    /**
     * A decoding failure.
     *
     * @param messageType the message's type byte, or {@link #NO_TYPE} for an empty message
     * @param offset where in the message the failing field starts
     * @param message the whole text, naming the message and the field
     */
    PgOutputException(char messageType, int offset, String message) {
        super(message);
        this.messageType = messageType;
        this.offset = offset;
    }

    /**
     * The type byte of the message that failed ({@code 'I'} for Insert ...), or {@link #NO_TYPE}.
     *
     * @return the type byte
     */
    public char messageType() {
        return messageType;
    }

    /**
     * The offset of the field that failed, counted from the message's type byte.
     *
     * @return the offset, 0 to the message's length
     */
    public int offset() {
        return offset;
    }
}
