package com.velk.replication.backend.lpq.pgoutput;

import com.velk.replication.backend.lpq.Lsn;
import java.time.Instant;
import java.util.Arrays;
import java.util.List;
import java.util.Objects;

/**
 * One decoded pgoutput message, as {@link PgOutputDecoder#decode} returns it: a record for each
 * message of the protocol's versions 1 to 4. A {@code switch} over the sealed interface covers
 * them all.
 *
 * <p>Positions ({@code ...Lsn}) are unsigned 64-bit server log positions, {@link Lsn#of} makes
 * them printable; times ({@code ...Time}) stay in the protocol's unit, microseconds since
 * 2000-01-01 00:00:00 UTC, which {@link #toInstant} converts. Transaction ids are the server's
 * 32-bit ids, unsigned ({@link Integer#toUnsignedLong} for their value).
 *
 * <p>The messages of a transaction's content are {@link Change}s: between a Stream Start and its
 * Stream Stop they carry the id of the transaction, or subtransaction, they belong to
 * ({@link Change#xid}); elsewhere that id is 0.
 */
public sealed interface PgOutputMessage {
    /** 2000-01-01 00:00:00 UTC in seconds since the Unix epoch: the protocol clock's zero. */
    long PROTOCOL_EPOCH_SECONDS = 946_684_800L;

    /**
     * A protocol time as an {@link Instant}.
     *
     * @param protocolTime microseconds since 2000-01-01 00:00:00 UTC
     * @return the same moment
     */
    static Instant toInstant(long protocolTime) {
        return Instant.ofEpochSecond(PROTOCOL_EPOCH_SECONDS + Math.floorDiv(protocolTime, 1_000_000L),
                Math.floorMod(protocolTime, 1_000_000L) * 1_000L);
    }

    /**
     * The message's type byte in the protocol ({@code 'B'} for Begin ...).
     *
     * @return the type byte
     */
    char type();

    /**
     * A message of a transaction's content: a row change, a truncate, a transactional logical
     * message, or the description of a relation or type that such a message uses.
     */
    sealed interface Change extends PgOutputMessage permits Relation, Type, Insert, Update, Delete, Truncate,
            LogicalMessage {
        /**
         * The id of the transaction or subtransaction this message belongs to, sent only inside a
         * streamed block; 0 elsewhere.
         *
         * @return the transaction id, or 0
         */
        int xid();
    }

    /**
     * The start of a transaction ({@code 'B'}).
     *
     * @param finalLsn the position of the transaction's commit record
     * @param commitTime the commit's time
     * @param xid the transaction's id
     */
    record Begin(long finalLsn, long commitTime, int xid) implements PgOutputMessage {
        @Override
        public char type() {
            return 'B';
        }

        /** The record with its positions as {@code X/X}, its times as instants. */
        @Override
        public String toString() {
            return MessageText.of(this);
        }
    }

    /**
     * The commit of a transaction ({@code 'C'}): what to confirm once it is processed for good is
     * {@code endLsn}.
     *
     * @param commitLsn the position of the commit record
     * @param endLsn the position just past the transaction, to resume from
     * @param commitTime the commit's time
     */
    record Commit(long commitLsn, long endLsn, long commitTime) implements PgOutputMessage {
        @Override
        public char type() {
            return 'C';
        }

        /** The record with its positions as {@code X/X}, its times as instants. */
        @Override
        public String toString() {
            return MessageText.of(this);
        }
    }

    /**
     * The replication origin a transaction was replayed from ({@code 'O'}), sent after its Begin
     * when the transaction did not start on this server.
     *
     * @param commitLsn the transaction's commit position on the origin server
     * @param name the origin's name
     */
    record Origin(long commitLsn, String name) implements PgOutputMessage {
        @Override
        public char type() {
            return 'O';
        }

        /** The record with its positions as {@code X/X}, its times as instants. */
        @Override
        public String toString() {
            return MessageText.of(this);
        }
    }

    /**
     * The description of a table ({@code 'R'}), sent before the first change of it in a stream and
     * again after its definition changed; the decoder keeps the latest one of each OID.
     *
     * @param oid the relation's OID
     * @param namespace its schema, empty for {@code pg_catalog}
     * @param name its name
     * @param replicaIdentity {@code 'd'} (default: the primary key), {@code 'n'} (nothing),
     *     {@code 'f'} (full: the whole old row) or {@code 'i'} (using an index)
     * @param columns its published columns, in the order of the tuples
     * @param xid the transaction id inside a streamed block, else 0
     */
    record Relation(int oid, String namespace, String name, int replicaIdentity, List<Relation.Column> columns, int xid)
            implements Change {
        /** Replica identity DEFAULT: the old row's primary key. */
        public static final int IDENTITY_DEFAULT = 'd';
        /** Replica identity NOTHING: no old row. */
        public static final int IDENTITY_NOTHING = 'n';
        /** Replica identity FULL: the whole old row. */
        public static final int IDENTITY_FULL = 'f';
        /** Replica identity USING INDEX: the old row's columns of that index. */
        public static final int IDENTITY_INDEX = 'i';

        /**
         * Keeps an unmodifiable copy of the columns.
         *
         * @param oid the relation's OID
         * @param namespace its schema
         * @param name its name
         * @param replicaIdentity its replica identity
         * @param columns its columns
         * @param xid the transaction id, or 0
         */
        public Relation {
            columns = List.copyOf(columns);
        }

        /**
         * One column of a {@link Relation}.
         *
         * @param key whether the column is part of the replica identity's key
         * @param name its name
         * @param typeOid the OID of its type
         * @param typeModifier its type modifier ({@code atttypmod}), -1 for none
         */
        public record Column(boolean key, String name, int typeOid, int typeModifier) {}

        /**
         * The index of the column of this name, for {@link TupleData}'s methods.
         *
         * @param columnName the column's name, exactly
         * @return its index, or -1 if the relation has no such column
         */
        public int columnIndex(String columnName) {
            for (int i = 0; i < columns.size(); i++) {
                if (columns.get(i).name().equals(columnName)) return i;
            }
            return -1;
        }

        @Override
        public char type() {
            return 'R';
        }
    }

    /**
     * The name of a type that is not built in ({@code 'Y'}), sent before the first Relation that
     * uses it.
     *
     * @param oid the type's OID
     * @param namespace its schema, empty for {@code pg_catalog}
     * @param name its name
     * @param xid the transaction id inside a streamed block, else 0
     */
    record Type(int oid, String namespace, String name, int xid) implements Change {
        @Override
        public char type() {
            return 'Y';
        }
    }

    /**
     * An inserted row ({@code 'I'}).
     *
     * @param relation the row's table, as its latest Relation message described it
     * @param newTuple the row
     * @param xid the transaction id inside a streamed block, else 0
     */
    record Insert(Relation relation, TupleData newTuple, int xid) implements Change {
        @Override
        public char type() {
            return 'I';
        }
    }

    /**
     * An updated row ({@code 'U'}).
     *
     * @param relation the row's table
     * @param oldTuple the old row's key ({@link TupleData#isKey}: when the update changed it, under
     *     replica identity DEFAULT or USING INDEX) or the whole old row (replica identity FULL);
     *     null when the server sent neither
     * @param newTuple the new row; a large value left as it was is {@code 'u'}, not sent
     * @param xid the transaction id inside a streamed block, else 0
     */
    record Update(Relation relation, TupleData oldTuple, TupleData newTuple, int xid) implements Change {
        @Override
        public char type() {
            return 'U';
        }
    }

    /**
     * A deleted row ({@code 'D'}).
     *
     * @param relation the row's table
     * @param oldTuple the old row's key ({@link TupleData#isKey}) or, under replica identity FULL,
     *     the whole old row
     * @param xid the transaction id inside a streamed block, else 0
     */
    record Delete(Relation relation, TupleData oldTuple, int xid) implements Change {
        @Override
        public char type() {
            return 'D';
        }
    }

    /**
     * A truncate of one or more tables ({@code 'T'}).
     *
     * @param relations the tables, those a CASCADE reached included
     * @param cascade whether CASCADE was given
     * @param restartIdentity whether RESTART IDENTITY was given
     * @param xid the transaction id inside a streamed block, else 0
     */
    record Truncate(List<Relation> relations, boolean cascade, boolean restartIdentity, int xid) implements Change {
        /**
         * Keeps an unmodifiable copy of the relations.
         *
         * @param relations the tables
         * @param cascade whether CASCADE was given
         * @param restartIdentity whether RESTART IDENTITY was given
         * @param xid the transaction id, or 0
         */
        public Truncate {
            relations = List.copyOf(relations);
        }

        @Override
        public char type() {
            return 'T';
        }
    }

    /**
     * A message of {@code pg_logical_emit_message} ({@code 'M'}, with the {@code messages} option).
     * A transactional one comes inside its transaction; another comes at once, outside any.
     *
     * @param transactional whether it was emitted as part of its transaction
     * @param lsn its position
     * @param prefix its prefix
     * @param content its content (the accessor returns a copy)
     * @param xid the transaction id inside a streamed block, else 0
     */
    record LogicalMessage(boolean transactional, long lsn, String prefix, byte[] content, int xid) implements Change {
        /**
         * Keeps a copy of the content.
         *
         * @param transactional whether it was transactional
         * @param lsn its position
         * @param prefix its prefix
         * @param content its content
         * @param xid the transaction id, or 0
         */
        public LogicalMessage {
            content = content.clone();
        }

        /**
         * The content, copied.
         *
         * @return the message's bytes
         */
        @Override
        public byte[] content() {
            return content.clone();
        }

        @Override
        public boolean equals(Object other) {
            return other instanceof LogicalMessage that && transactional == that.transactional && lsn == that.lsn
                    && prefix.equals(that.prefix) && Arrays.equals(content, that.content) && xid == that.xid;
        }

        @Override
        public int hashCode() {
            return Objects.hash(transactional, lsn, prefix, Arrays.hashCode(content), xid);
        }

        @Override
        public String toString() {
            return "LogicalMessage[transactional=" + transactional + ", lsn=" + Lsn.format(lsn) + ", prefix=" + prefix
                    + ", content=" + content.length + " bytes, xid=" + Integer.toUnsignedString(xid) + "]";
        }

        @Override
        public char type() {
            return 'M';
        }
    }

    /**
     * The start of a block of a streamed (in-progress) transaction's changes ({@code 'S'}, with
     * the {@code streaming} option); each change until the Stream Stop carries its xid.
     *
     * @param xid the top-level transaction's id
     * @param firstSegment whether this is the transaction's first block
     */
    record StreamStart(int xid, boolean firstSegment) implements PgOutputMessage {
        @Override
        public char type() {
            return 'S';
        }

        /** The record with its positions as {@code X/X}, its times as instants. */
        @Override
        public String toString() {
            return MessageText.of(this);
        }
    }

    /** The end of a streamed block ({@code 'E'}). */
    record StreamStop() implements PgOutputMessage {
        @Override
        public char type() {
            return 'E';
        }
    }

    /**
     * The commit of a streamed transaction ({@code 'c'}).
     *
     * @param xid the transaction's id
     * @param commitLsn the position of its commit record
     * @param endLsn the position just past it, to confirm
     * @param commitTime the commit's time
     */
    record StreamCommit(int xid, long commitLsn, long endLsn, long commitTime) implements PgOutputMessage {
        @Override
        public char type() {
            return 'c';
        }

        /** The record with its positions as {@code X/X}, its times as instants. */
        @Override
        public String toString() {
            return MessageText.of(this);
        }
    }

    /**
     * The abort of a streamed transaction or of one of its subtransactions ({@code 'A'}): the
     * changes of {@code subXid} are void, and the whole transaction's when it equals {@code xid}.
     *
     * @param xid the top-level transaction's id
     * @param subXid the aborted subtransaction's id, or {@code xid}
     * @param abortLsn the abort's position, sent with {@code streaming 'parallel'} only; else 0
     * @param abortTime the abort's time, sent with {@code streaming 'parallel'} only; else 0
     */
    record StreamAbort(int xid, int subXid, long abortLsn, long abortTime) implements PgOutputMessage {
        @Override
        public char type() {
            return 'A';
        }

        /** The record with its positions as {@code X/X}, its times as instants. */
        @Override
        public String toString() {
            return MessageText.of(this);
        }
    }

    /**
     * The start of a prepared transaction ({@code 'b'}, with the {@code two_phase} option).
     *
     * @param prepareLsn the position of the PREPARE record
     * @param endLsn the position just past it
     * @param prepareTime the time of the PREPARE
     * @param xid the transaction's id
     * @param gid its global identifier, as PREPARE TRANSACTION named it
     */
    record BeginPrepare(long prepareLsn, long endLsn, long prepareTime, int xid, String gid)
            implements PgOutputMessage {
        @Override
        public char type() {
            return 'b';
        }

        /** The record with its positions as {@code X/X}, its times as instants. */
        @Override
        public String toString() {
            return MessageText.of(this);
        }
    }

    /**
     * The end of a prepared transaction ({@code 'P'}): it is prepared, not yet committed.
     *
     * @param prepareLsn the position of the PREPARE record
     * @param endLsn the position just past it
     * @param prepareTime the time of the PREPARE
     * @param xid the transaction's id
     * @param gid its global identifier
     */
    record Prepare(long prepareLsn, long endLsn, long prepareTime, int xid, String gid) implements PgOutputMessage {
        @Override
        public char type() {
            return 'P';
        }

        /** The record with its positions as {@code X/X}, its times as instants. */
        @Override
        public String toString() {
            return MessageText.of(this);
        }
    }

    /**
     * The COMMIT PREPARED of a prepared transaction ({@code 'K'}).
     *
     * @param commitLsn the position of the commit record
     * @param endLsn the position just past it, to confirm
     * @param commitTime the commit's time
     * @param xid the transaction's id
     * @param gid its global identifier
     */
    record CommitPrepared(long commitLsn, long endLsn, long commitTime, int xid, String gid)
            implements PgOutputMessage {
        @Override
        public char type() {
            return 'K';
        }

        /** The record with its positions as {@code X/X}, its times as instants. */
        @Override
        public String toString() {
            return MessageText.of(this);
        }
    }

    /**
     * The ROLLBACK PREPARED of a prepared transaction ({@code 'r'}).
     *
     * @param prepareEndLsn the end of the PREPARE
     * @param rollbackEndLsn the end of the rollback, to confirm
     * @param prepareTime the time of the PREPARE
     * @param rollbackTime the time of the rollback
     * @param xid the transaction's id
     * @param gid its global identifier
     */
    record RollbackPrepared(long prepareEndLsn, long rollbackEndLsn, long prepareTime, long rollbackTime, int xid,
            String gid) implements PgOutputMessage {
        @Override
        public char type() {
            return 'r';
        }

        /** The record with its positions as {@code X/X}, its times as instants. */
        @Override
        public String toString() {
            return MessageText.of(this);
        }
    }

    /**
     * The PREPARE of a streamed transaction ({@code 'p'}, with {@code streaming} and
     * {@code two_phase}).
     *
     * @param prepareLsn the position of the PREPARE record
     * @param endLsn the position just past it
     * @param prepareTime the time of the PREPARE
     * @param xid the transaction's id
     * @param gid its global identifier
     */
    record StreamPrepare(long prepareLsn, long endLsn, long prepareTime, int xid, String gid)
            implements PgOutputMessage {
        @Override
        public char type() {
            return 'p';
        }

        /** The record with its positions as {@code X/X}, its times as instants. */
        @Override
        public String toString() {
            return MessageText.of(this);
        }
    }
}
