package com.velk.replication.backend.lpq.pgoutput;

import com.velk.replication.backend.lpq.BinaryChangeReceiver;
import java.nio.ByteBuffer;

/**
 * A change receiver for {@link com.velk.replication.backend.lpq.LTideWire#logstream} on a
 * pgoutput slot: it decodes each change with its own {@link PgOutputDecoder} and hands the typed
 * message to a {@link PgOutputHandler}, such as a {@link TransactionAssembler}.
 *
 * <p>A message that does not decode raises {@link PgOutputException} out of
 * {@link #changeReceived}, and an exception of the handler leaves it the same way: the run treats
 * either as it treats any exception of a receiver (see {@link BinaryChangeReceiver}). Nothing of
 * a message that does not decode reaches the handler.
 *
 * <p>One receiver serves one run: the decoder knows the relations of its stream only. Start each
 * run with a new receiver (or {@link #PgOutputReceiver(PgOutputDecoder, PgOutputHandler)} with a
 * new decoder).
 */
public final class PgOutputReceiver implements BinaryChangeReceiver {
    private final PgOutputDecoder decoder;
    private final PgOutputHandler handler;

    /**
     * A receiver with a new decoder.
     *
     * @param handler what takes the decoded messages
     */
    public PgOutputReceiver(PgOutputHandler handler) {
        this(new PgOutputDecoder(), handler);
    }

    /**
     * A receiver with this decoder.
     *
     * @param decoder the stream's decoder, new for this run
     * @param handler what takes the decoded messages
     */
    public PgOutputReceiver(PgOutputDecoder decoder, PgOutputHandler handler) {
        if (decoder == null || handler == null) throw new NullPointerException("decoder and handler are required");
        this.decoder = decoder;
        this.handler = handler;
    }

    /**
     * The decoder, for the relations of the stream ({@link PgOutputDecoder#relation}).
     *
     * @return the decoder
     */
    public PgOutputDecoder decoder() {
        return decoder;
    }

    /**
     * Decodes one change and hands it to the handler.
     *
     * @param change the change's bytes, as the run hands them over
     * @param lsn the run's written position
     * @throws PgOutputException if the change does not decode
     */
    @Override
    public void changeReceived(ByteBuffer change, long lsn) {
        handler.handle(decoder.decode(change), lsn);
    }
}
