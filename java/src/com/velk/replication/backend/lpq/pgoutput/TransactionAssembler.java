package com.velk.replication.backend.lpq.pgoutput;

import com.velk.replication.backend.lpq.Lsn;
import java.util.ArrayList;
import java.util.HashMap;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;

/**
 * Turns a pgoutput stream into whole committed transactions, in commit order, whatever way the
 * server sent them: a plain transaction (Begin ... Commit), a streamed one (blocks of changes
 * between Stream Start and Stream Stop, possibly interleaved with other transactions, then Stream
 * Commit), or a prepared one (Begin Prepare ... Prepare or a streamed block ... Stream Prepare,
 * then Commit Prepared).
 *
 * <p>What never committed is never delivered: the changes of a subtransaction that a Stream Abort
 * names (a {@code ROLLBACK TO SAVEPOINT} inside a streamed transaction) are dropped from it, a
 * streamed transaction aborted whole is dropped, and so is a prepared one rolled back. The
 * changes of each transaction are held in memory until its commit arrives.
 *
 * <p>Non-transactional logical messages, and a Commit Prepared or Rollback Prepared of a
 * transaction whose PREPARE came before this assembler's stream began, go to
 * {@link Handler#outsideTransaction} as they come.
 *
 * <pre>{@code
 * TransactionAssembler assembler = new TransactionAssembler((transaction, lsn) -> {
 *     apply(transaction.changes());
 *     confirm(transaction.endLsn());
 * });
 * LTideWire.logstream(conn, slot, new PgOutputReceiver(assembler), context);
 * }</pre>
 *
 * <p>Used on the stream's thread only, as the receiver calls it.
 */
public final class TransactionAssembler implements PgOutputHandler {
    /** Takes what the assembler puts together. */
    @FunctionalInterface
    public interface Handler {
        /**
         * Takes one committed transaction.
         *
         * @param transaction the transaction, whole
         * @param lsn the run's written position when its commit arrived
         */
        void committed(Transaction transaction, long lsn);

        /**
         * Takes a message that belongs to no transaction this assembler holds: a
         * non-transactional {@link PgOutputMessage.LogicalMessage}, or the
         * {@link PgOutputMessage.CommitPrepared} or {@link PgOutputMessage.RollbackPrepared} of a
         * transaction prepared before this stream began. Does nothing unless overridden.
         *
         * @param message the message
         * @param lsn the run's written position
         */
        default void outsideTransaction(PgOutputMessage message, long lsn) {}
    }

    /**
     * A committed transaction.
     *
     * @param xid the top-level transaction's id
     * @param commitLsn the position of its commit record
     * @param endLsn the position just past the commit: confirm it once the transaction is
     *     processed for good
     * @param commitTime its commit time, microseconds since 2000-01-01 00:00:00 UTC
     * @param origin its replication origin, or null when it started on this server
     * @param gid its global identifier when it was prepared (two-phase), else null
     * @param changes its row changes, truncates, transactional messages and the Relation and Type
     *     messages among them, in order, those of aborted subtransactions left out
     */
    public record Transaction(int xid, long commitLsn, long endLsn, long commitTime, String origin, String gid,
            List<PgOutputMessage.Change> changes) {
        /**
         * Keeps an unmodifiable copy of the changes.
         *
         * @param xid the transaction's id
         * @param commitLsn its commit position
         * @param endLsn its end position
         * @param commitTime its commit time
         * @param origin its origin, or null
         * @param gid its global identifier, or null
         * @param changes its changes
         */
        public Transaction {
            changes = List.copyOf(changes);
        }

        /** The transaction with its positions in the server's text form. */
        @Override
        public String toString() {
            return "Transaction[xid=" + Integer.toUnsignedString(xid) + ", commitLsn=" + Lsn.format(commitLsn)
                    + ", endLsn=" + Lsn.format(endLsn) + ", commitTime=" + PgOutputMessage.toInstant(commitTime)
                    + (origin == null ? "" : ", origin=" + origin) + (gid == null ? "" : ", gid=" + gid)
                    + ", " + changes.size() + " changes]";
        }
    }

    /** A transaction whose commit has not come yet. */
    private static final class Open {
        final int xid;
        final List<PgOutputMessage.Change> changes = new ArrayList<>();
        String origin;

        Open(int xid) {
            this.xid = xid;
        }
    }

    private final Handler handler;
    private Open plain;
    /** Streamed transactions by their top-level xid, in the order they began. */
    private final Map<Integer, Open> streamed = new LinkedHashMap<>();
    /** The streamed transaction whose block is open, or null. */
    private Open block;
    /** Prepared transactions by global identifier, waiting for COMMIT or ROLLBACK PREPARED. */
    private final Map<String, Open> prepared = new HashMap<>();

    /**
     * An assembler that hands committed transactions to this handler.
     *
     * @param handler what takes them
     */
    public TransactionAssembler(Handler handler) {
        if (handler == null) throw new NullPointerException("handler");
        this.handler = handler;
    }

    /**
     * The number of streamed transactions begun and neither committed, prepared nor aborted.
     *
     * @return the number of open streamed transactions
     */
    public int openStreamedTransactions() {
        return streamed.size();
    }

    /**
     * The number of prepared transactions waiting for their COMMIT or ROLLBACK PREPARED.
     *
     * @return the number of prepared transactions held
     */
    public int preparedTransactions() {
        return prepared.size();
    }

    /**
     * Takes the stream's next message.
     *
     * @param message the decoded message
     * @param lsn the run's written position
     * @throws IllegalStateException if the message does not fit the stream so far (a change
     *     outside any transaction, a commit of a transaction never begun)
     */
    @Override
    public void handle(PgOutputMessage message, long lsn) {
        if (message instanceof PgOutputMessage.Begin begin) {
            plain = new Open(begin.xid());
        } else if (message instanceof PgOutputMessage.BeginPrepare begin) {
            plain = new Open(begin.xid());
        } else if (message instanceof PgOutputMessage.Origin origin) {
            current(message).origin = origin.name();
        } else if (message instanceof PgOutputMessage.LogicalMessage logical && !logical.transactional()) {
            handler.outsideTransaction(logical, lsn);
        } else if (message instanceof PgOutputMessage.Change change) {
            current(message).changes.add(change);
        } else if (message instanceof PgOutputMessage.Commit commit) {
            Open done = takePlain(message);
            handler.committed(new Transaction(done.xid, commit.commitLsn(), commit.endLsn(), commit.commitTime(),
                    done.origin, null, done.changes), lsn);
        } else if (message instanceof PgOutputMessage.Prepare prepare) {
            prepared.put(prepare.gid(), takePlain(message));
        } else if (message instanceof PgOutputMessage.StreamStart start) {
            block = streamed.computeIfAbsent(start.xid(), Open::new);
        } else if (message instanceof PgOutputMessage.StreamStop) {
            block = null;
        } else if (message instanceof PgOutputMessage.StreamCommit commit) {
            Open done = takeStreamed(commit.xid(), message);
            handler.committed(new Transaction(done.xid, commit.commitLsn(), commit.endLsn(), commit.commitTime(),
                    done.origin, null, done.changes), lsn);
        } else if (message instanceof PgOutputMessage.StreamAbort abort) {
            abort(abort);
        } else if (message instanceof PgOutputMessage.StreamPrepare prepare) {
            prepared.put(prepare.gid(), takeStreamed(prepare.xid(), message));
        } else if (message instanceof PgOutputMessage.CommitPrepared commit) {
            Open done = prepared.remove(commit.gid());
            if (done == null) {
                handler.outsideTransaction(commit, lsn);
            } else {
                handler.committed(new Transaction(done.xid, commit.commitLsn(), commit.endLsn(), commit.commitTime(),
                        done.origin, commit.gid(), done.changes), lsn);
            }
        } else if (message instanceof PgOutputMessage.RollbackPrepared rollback) {
            if (prepared.remove(rollback.gid()) == null) handler.outsideTransaction(rollback, lsn);
        }
    }

    /**
     * Drops what a Stream Abort names. A subtransaction's changes carry its own xid, so the
     * changes of one rolled back to its savepoint are told apart from the rest of the
     * transaction; the server sends an abort for each subtransaction that had changes streamed.
     */
    private void abort(PgOutputMessage.StreamAbort abort) {
        if (abort.xid() == abort.subXid()) {
            streamed.remove(abort.xid());
            return;
        }
        Open open = streamed.get(abort.xid());
        if (open != null) open.changes.removeIf(change -> change.xid() == abort.subXid());
    }

    /** The transaction a change or an Origin belongs to: the open block's, else the plain one. */
    private Open current(PgOutputMessage message) {
        if (block != null) return block;
        if (plain != null) return plain;
        throw new IllegalStateException("a " + PgOutputDecoder.name(message.type()) + " message outside any transaction");
    }

    private Open takePlain(PgOutputMessage message) {
        Open done = plain;
        if (done == null) {
            throw new IllegalStateException("a " + PgOutputDecoder.name(message.type()) + " message without its Begin");
        }
        plain = null;
        return done;
    }

    private Open takeStreamed(int xid, PgOutputMessage message) {
        Open done = streamed.remove(xid);
        if (done == null) {
            throw new IllegalStateException("a " + PgOutputDecoder.name(message.type()) + " message for transaction "
                    + Integer.toUnsignedString(xid) + ", which was never streamed");
        }
        return done;
    }
}
