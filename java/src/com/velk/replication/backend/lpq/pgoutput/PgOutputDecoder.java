package com.velk.replication.backend.lpq.pgoutput;

import com.velk.replication.backend.lpq.pgoutput.PgOutputMessage.Relation;
import java.nio.ByteBuffer;
import java.util.ArrayList;
import java.util.HashMap;
import java.util.List;
import java.util.Map;

/**
 * Decodes the messages of one pgoutput stream, protocol versions 1 to 4, into
 * {@link PgOutputMessage} records.
 *
 * <p>A decoder belongs to one stream, from its first message on, because two things carry over
 * from message to message: the relations described so far (an Insert, Update, Delete or Truncate
 * names its table by OID, and the decoder hands over the latest {@link Relation} of that OID), and
 * whether a streamed block is open (between Stream Start and Stream Stop each change is preceded
 * by its transaction's id). A new run, even from the same slot, starts with a new decoder: the
 * server describes every relation again on a new stream.
 *
 * <p>Every field is read within the message's bounds: a message that is cut short, has bytes left
 * over, holds an unknown type or column kind, or names a relation not described before raises
 * {@link PgOutputException}, naming the message type and the offset, and changes nothing of the
 * decoder's state. Not thread-safe: one thread decodes a stream, as the run delivers it.
 */
public final class PgOutputDecoder {
    private final Map<Integer, Relation> relations = new HashMap<>();
    /** Whether a Stream Abort carries its position and time: null when either form is taken. */
    private final Boolean abortPositions;
    /** The relation named last, so that a run of changes to one table skips the map (and a box). */
    private Relation lastRelation;
    private boolean inStreamedBlock;
    private int streamedXid;

    /**
     * A decoder for a new stream, which knows no relations yet. It takes a Stream Abort with its
     * position and time ({@code streaming 'parallel'}) and without them, as its length says.
     */
    public PgOutputDecoder() {
        this.abortPositions = null;
    }

    /**
     * A decoder for a new stream of these options: a Stream Abort must have its position and time
     * exactly when the options ask for {@code streaming 'parallel'}, so that a cut one is refused.
     *
     * @param options the options the stream was started with
     */
    public PgOutputDecoder(PgOutputOptions options) {
        this.abortPositions = options.streaming() == PgOutputOptions.Streaming.PARALLEL;
    }

    /**
     * Decodes one message: the bytes of one change that the run hands to a
     * {@link com.velk.replication.backend.lpq.BinaryChangeReceiver}, from the buffer's position to
     * its limit. The buffer's position, limit and content are left as they were, and the result
     * holds no reference to it.
     *
     * @param message the message, its type byte first
     * @return the decoded message
     * @throws PgOutputException if the message is malformed, truncated or out of place
     */
    public PgOutputMessage decode(ByteBuffer message) {
        if (!message.hasRemaining()) {
            throw new PgOutputException(PgOutputException.NO_TYPE, 0, "pgoutput message of 0 bytes: no type byte at offset 0");
        }
        char type = (char) (message.get(message.position()) & 0xFF);
        MessageReader in = new MessageReader(message, type, name(type));
        PgOutputMessage decoded = switch (type) {
            case 'B' -> new PgOutputMessage.Begin(in.int64("the final position"), in.int64("the commit time"),
                    in.int32("the transaction id"));
            case 'C' -> commit(in);
            case 'O' -> new PgOutputMessage.Origin(in.int64("the origin's commit position"), in.string("the origin name"));
            case 'R' -> relation(in);
            case 'Y' -> typeMessage(in);
            case 'I' -> insert(in);
            case 'U' -> update(in);
            case 'D' -> delete(in);
            case 'T' -> truncate(in);
            case 'M' -> logicalMessage(in);
            case 'S' -> streamStart(in);
            case 'E' -> streamStop(in);
            case 'c' -> streamCommit(in);
            case 'A' -> streamAbort(in);
            case 'b' -> new PgOutputMessage.BeginPrepare(in.int64("the prepare position"), in.int64("the end position"),
                    in.int64("the prepare time"), in.int32("the transaction id"), in.string("the global identifier"));
            case 'P' -> prepare(in);
            case 'K' -> commitPrepared(in);
            case 'r' -> rollbackPrepared(in);
            case 'p' -> streamPrepare(in);
            default -> throw in.fault(0, "the type " + describe(type) + " is no message of protocol versions 1 to 4");
        };
        in.end();
        remember(decoded);
        return decoded;
    }

    /**
     * The latest description of a relation that this stream has sent.
     *
     * @param oid the relation's OID
     * @return its latest Relation message, or null if the stream has sent none for it
     */
    public Relation relation(int oid) {
        return relations.get(oid);
    }

    /**
     * Whether a streamed block is open: a Stream Start has come and its Stream Stop has not.
     *
     * @return true inside a streamed block
     */
    public boolean inStreamedBlock() {
        return inStreamedBlock;
    }

    /**
     * Takes into the decoder's state what a whole, checked message changes; nothing is changed
     * before the message has been read to its end.
     */
    private void remember(PgOutputMessage decoded) {
        if (decoded instanceof Relation relation) {
            relations.put(relation.oid(), relation);
            lastRelation = relation;
        } else if (decoded instanceof PgOutputMessage.StreamStart start) {
            inStreamedBlock = true;
            streamedXid = start.xid();
        } else if (decoded instanceof PgOutputMessage.StreamStop) {
            inStreamedBlock = false;
        }
    }

    private static PgOutputMessage commit(MessageReader in) {
        in.int8("the flags");
        return new PgOutputMessage.Commit(in.int64("the commit position"), in.int64("the end position"),
                in.int64("the commit time"));
    }

    /** The transaction id that precedes a change inside a streamed block; 0 outside one. */
    private int xid(MessageReader in) {
        return inStreamedBlock ? in.int32("the transaction id") : 0;
    }

    private Relation relation(MessageReader in) {
        int xid = xid(in);
        int oid = in.int32("the relation OID");
        String namespace = in.string("the namespace");
        String name = in.string("the relation name");
        int replicaIdentity = in.int8("the replica identity") & 0xFF;
        int identityAt = in.offset() - 1;
        if ("dnfi".indexOf(replicaIdentity) < 0) {
            throw in.fault(identityAt, "unknown replica identity " + describe((char) replicaIdentity));
        }
        int count = in.int16("the column count");
        if (count < 0) throw in.fault(in.offset() - 2, "negative column count " + count);
        List<Relation.Column> columns = new ArrayList<>(Math.min(count, in.remaining()));
        for (int i = 0; i < count; i++) {
            int flags = in.int8("the flags", i + 1);
            String column = in.string("the name", i + 1);
            int typeOid = in.int32("the type OID", i + 1);
            int typeModifier = in.int32("the type modifier", i + 1);
            columns.add(new Relation.Column((flags & 1) != 0, column, typeOid, typeModifier));
        }
        return new Relation(oid, namespace, name, replicaIdentity, columns, xid);
    }

    private PgOutputMessage.Type typeMessage(MessageReader in) {
        int xid = xid(in);
        return new PgOutputMessage.Type(in.int32("the type OID"), in.string("the namespace"), in.string("the type name"), xid);
    }

    /** The relation a change names, which an earlier Relation message must have described. */
    private Relation knownRelation(MessageReader in) {
        int at = in.offset();
        int oid = in.int32("the relation OID");
        Relation relation = lastRelation != null && lastRelation.oid() == oid ? lastRelation : relations.get(oid);
        if (relation != null) lastRelation = relation;
        if (relation == null) {
            throw in.fault(at, "relation OID " + Integer.toUnsignedString(oid) + " has had no Relation message");
        }
        return relation;
    }

    /** A tuple after its marker byte, which must be one of `markers`. */
    private static TupleData tuple(MessageReader in, Relation relation, String markers, String what) {
        int at = in.offset();
        return tuple(in, relation, marker(in, markers, what), at);
    }

    private static byte marker(MessageReader in, String markers, String what) {
        int at = in.offset();
        byte marker = in.int8(what);
        if (markers.indexOf(marker) < 0) {
            throw in.fault(at, what + " is " + describe((char) (marker & 0xFF)) + ", not one of " + markers);
        }
        return marker;
    }

    /** The tuple after a marker read at `markerAt`; no more columns than its relation has. */
    private static TupleData tuple(MessageReader in, Relation relation, byte marker, int markerAt) {
        TupleData tuple = TupleData.read(in, marker == 'K');
        if (tuple.size() > relation.columns().size()) {
            throw in.fault(markerAt + 1, "the tuple has " + tuple.size() + " columns, its relation "
                    + relation.name() + " " + relation.columns().size());
        }
        return tuple;
    }

    private PgOutputMessage.Insert insert(MessageReader in) {
        int xid = xid(in);
        Relation relation = knownRelation(in);
        return new PgOutputMessage.Insert(relation, tuple(in, relation, "N", "the new tuple's marker"), xid);
    }

    /** An old tuple ('K' key or 'O' whole row) comes before the new one ('N') only when sent. */
    private PgOutputMessage.Update update(MessageReader in) {
        int xid = xid(in);
        Relation relation = knownRelation(in);
        int at = in.offset();
        byte marker = marker(in, "KON", "the first tuple's marker");
        TupleData first = tuple(in, relation, marker, at);
        if (marker == 'N') return new PgOutputMessage.Update(relation, null, first, xid);
        return new PgOutputMessage.Update(relation, first, tuple(in, relation, "N", "the new tuple's marker"), xid);
    }

    private PgOutputMessage.Delete delete(MessageReader in) {
        int xid = xid(in);
        Relation relation = knownRelation(in);
        return new PgOutputMessage.Delete(relation, tuple(in, relation, "KO", "the old tuple's marker"), xid);
    }

    private PgOutputMessage.Truncate truncate(MessageReader in) {
        int xid = xid(in);
        int count = in.int32("the relation count");
        if (count < 0) throw in.fault(in.offset() - 4, "negative relation count " + count);
        int options = in.int8("the options");
        List<Relation> truncated = new ArrayList<>(Math.min(count, in.remaining() / 4));
        for (int i = 0; i < count; i++) truncated.add(knownRelation(in));
        return new PgOutputMessage.Truncate(truncated, (options & 1) != 0, (options & 2) != 0, xid);
    }

    private PgOutputMessage.LogicalMessage logicalMessage(MessageReader in) {
        int xid = xid(in);
        int flags = in.int8("the flags");
        long lsn = in.int64("the message position");
        String prefix = in.string("the prefix");
        int length = in.int32("the content length");
        return new PgOutputMessage.LogicalMessage((flags & 1) != 0, lsn, prefix, in.bytes(length, "the content"), xid);
    }

    private PgOutputMessage.StreamStart streamStart(MessageReader in) {
        if (inStreamedBlock) {
            throw in.fault(0, "a Stream Start inside the open streamed block of transaction "
                    + Integer.toUnsignedString(streamedXid));
        }
        int xid = in.int32("the transaction id");
        int first = in.int8("the first-segment flag");
        return new PgOutputMessage.StreamStart(xid, first == 1);
    }

    private PgOutputMessage.StreamStop streamStop(MessageReader in) {
        if (!inStreamedBlock) throw in.fault(0, "a Stream Stop outside a streamed block");
        return new PgOutputMessage.StreamStop();
    }

    private static PgOutputMessage.StreamCommit streamCommit(MessageReader in) {
        int xid = in.int32("the transaction id");
        in.int8("the flags");
        return new PgOutputMessage.StreamCommit(xid, in.int64("the commit position"), in.int64("the end position"),
                in.int64("the commit time"));
    }

    /** The abort's position and time follow the ids only under parallel streaming (version 4). */
    private PgOutputMessage.StreamAbort streamAbort(MessageReader in) {
        int xid = in.int32("the transaction id");
        int subXid = in.int32("the subtransaction id");
        boolean positions = abortPositions == null ? in.remaining() > 0 : abortPositions;
        if (!positions) return new PgOutputMessage.StreamAbort(xid, subXid, 0, 0);
        return new PgOutputMessage.StreamAbort(xid, subXid, in.int64("the abort position"), in.int64("the abort time"));
    }

    private static PgOutputMessage.Prepare prepare(MessageReader in) {
        in.int8("the flags");
        return new PgOutputMessage.Prepare(in.int64("the prepare position"), in.int64("the end position"),
                in.int64("the prepare time"), in.int32("the transaction id"), in.string("the global identifier"));
    }

    private static PgOutputMessage.CommitPrepared commitPrepared(MessageReader in) {
        in.int8("the flags");
        return new PgOutputMessage.CommitPrepared(in.int64("the commit position"), in.int64("the end position"),
                in.int64("the commit time"), in.int32("the transaction id"), in.string("the global identifier"));
    }

    private static PgOutputMessage.RollbackPrepared rollbackPrepared(MessageReader in) {
        in.int8("the flags");
        return new PgOutputMessage.RollbackPrepared(in.int64("the prepare end position"),
                in.int64("the rollback end position"), in.int64("the prepare time"), in.int64("the rollback time"),
                in.int32("the transaction id"), in.string("the global identifier"));
    }

    private static PgOutputMessage.StreamPrepare streamPrepare(MessageReader in) {
        in.int8("the flags");
        return new PgOutputMessage.StreamPrepare(in.int64("the prepare position"), in.int64("the end position"),
                in.int64("the prepare time"), in.int32("the transaction id"), in.string("the global identifier"));
    }

    /** The message's name for the exception's text. */
    static String name(char type) {
        return switch (type) {
            case 'B' -> "Begin";
            case 'C' -> "Commit";
            case 'O' -> "Origin";
            case 'R' -> "Relation";
            case 'Y' -> "Type";
            case 'I' -> "Insert";
            case 'U' -> "Update";
            case 'D' -> "Delete";
            case 'T' -> "Truncate";
            case 'M' -> "Message";
            case 'S' -> "Stream Start";
            case 'E' -> "Stream Stop";
            case 'c' -> "Stream Commit";
            case 'A' -> "Stream Abort";
            case 'b' -> "Begin Prepare";
            case 'P' -> "Prepare";
            case 'K' -> "Commit Prepared";
            case 'r' -> "Rollback Prepared";
            case 'p' -> "Stream Prepare";
            default -> "unknown";
        };
    }

    private static String describe(char type) {
        return type >= 0x20 && type < 0x7F ? "'" + type + "'" : String.format("0x%02X", (int) type);
    }
}
