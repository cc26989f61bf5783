/**
 * pgoutput, the output plugin built into every PostgreSQL from 10 on, decoded into typed Java
 * messages: a program streams rows, not bytes.
 *
 * <p>The pieces, each usable alone:
 * <ul>
 * <li>{@link com.velk.replication.backend.lpq.pgoutput.PgOutputOptions}: the plugin options of a
 *     run, checked against the server's version before anything is sent;</li>
 * <li>{@link com.velk.replication.backend.lpq.pgoutput.PgOutputDecoder}: one stream's messages,
 *     from bytes to {@link com.velk.replication.backend.lpq.pgoutput.PgOutputMessage} records,
 *     with the relations it has described; a malformed message raises
 *     {@link com.velk.replication.backend.lpq.pgoutput.PgOutputException};</li>
 * <li>{@link com.velk.replication.backend.lpq.pgoutput.PgOutputReceiver}: the change receiver of
 *     {@link com.velk.replication.backend.lpq.LTideWire#logstream} that decodes each change and
 *     hands it to a {@link com.velk.replication.backend.lpq.pgoutput.PgOutputHandler};</li>
 * <li>{@link com.velk.replication.backend.lpq.pgoutput.TransactionAssembler}: a handler that
 *     hands on whole committed transactions in commit order, streamed and prepared ones
 *     included.</li>
 * </ul>
 *
 * <h2 id="program">A pgoutput program</h2>
 *
 * <p>In SQL, once: a publication of the tables, and a slot of the plugin (for two-phase, made with
 * {@code two_phase} true).
 *
 * <pre>{@code
 * CREATE PUBLICATION orders_pub FOR TABLE orders, order_lines;
 * SELECT pg_create_logical_replication_slot('orders', 'pgoutput');
 * }</pre>
 *
 * <p>Then each run: a replication connection, the options for its server, a receiver with an
 * assembler, and each committed transaction applied, then its end position recorded and
 * confirmed. The stream runs on a thread of its own; the handler is called on it.
 *
 * <pre>{@code
 * long conn = LTideWire.PQconnectdbParams(new String[] {"dbname", "replication"},
 *         new String[] {conninfo, "database"}, 1);
 * StreamContext context = new StreamContext("orders", loadPosition());   // 0: the slot's own
 * context.setAnswerReplyRequests(true);
 * PgOutputOptions.builder("orders_pub")
 *         .streaming(PgOutputOptions.Streaming.ON)      // large transactions while in progress
 *         .buildFor(conn)                               // refuses what this server cannot take
 *         .applyTo(context);
 * TransactionAssembler assembler = new TransactionAssembler((transaction, lsn) -> {
 *     for (PgOutputMessage.Change change : transaction.changes()) {
 *         if (change instanceof PgOutputMessage.Insert insert) {
 *             Relation table = insert.relation();
 *             TupleData row = insert.newTuple();
 *             String id = row.text(table.columnIndex("id"));
 *             // ... write the row to the target
 *         } else if (change instanceof PgOutputMessage.Update update) {
 *             // update.oldTuple(): the old key or row, or null; 'u' columns kept their value
 *         } else if (change instanceof PgOutputMessage.Delete delete) {
 *             // delete.oldTuple(): the old key (or whole row under REPLICA IDENTITY FULL)
 *         } else if (change instanceof PgOutputMessage.Truncate truncate) {
 *             // truncate.relations()
 *         }
 *     }
 *     savePosition(transaction.endLsn());                        // the program's record first,
 *     LTideWire.sendFeedback(conn, transaction.endLsn(), context);   // then the server's
 * });
 * LTideWire.logstream(conn, "orders", new PgOutputReceiver(assembler), context);
 * LTideWire.PQfinish(conn);            // then act on context.getEndReason(), as for any run
 * }</pre>
 *
 * <p>Confirm only a transaction's {@code endLsn}, once it is applied for good: the server resumes
 * after the last transaction that ends at or before the confirmed position. A long transaction
 * holds the stream until it is applied; a program that applies on another thread hands the
 * transactions over through a bounded queue instead, and confirms from that thread (as
 * <a href="../LTideWire.html#streaming-program">A streaming program</a> shows for text plugins).
 * Text values are decoded as UTF-8: a database whose encoding is not UTF-8 is read with
 * {@code client_encoding=UTF8} in the connection's options.
 *
 * <h2 id="messages">Messages</h2>
 *
 * <table class="striped">
 * <caption>pgoutput messages, their records and the protocol version that brought them</caption>
 * <thead><tr><th>Type byte</th><th>Record</th><th>Version</th><th>What it says</th></tr></thead>
 * <tbody>
 * <tr><td>{@code B}</td><td>{@link com.velk.replication.backend.lpq.pgoutput.PgOutputMessage.Begin}</td>
 *     <td>1</td><td>a transaction starts</td></tr>
 * <tr><td>{@code C}</td><td>{@link com.velk.replication.backend.lpq.pgoutput.PgOutputMessage.Commit}</td>
 *     <td>1</td><td>it committed; confirm {@code endLsn}</td></tr>
 * <tr><td>{@code O}</td><td>{@link com.velk.replication.backend.lpq.pgoutput.PgOutputMessage.Origin}</td>
 *     <td>1</td><td>the transaction was replayed from this replication origin</td></tr>
 * <tr><td>{@code R}</td><td>{@link com.velk.replication.backend.lpq.pgoutput.PgOutputMessage.Relation}</td>
 *     <td>1</td><td>a table's columns and replica identity, before its first change and after
 *     its definition changed</td></tr>
 * <tr><td>{@code Y}</td><td>{@link com.velk.replication.backend.lpq.pgoutput.PgOutputMessage.Type}</td>
 *     <td>1</td><td>the name of a type not built in (a domain is named by its base type)</td></tr>
 * <tr><td>{@code I}</td><td>{@link com.velk.replication.backend.lpq.pgoutput.PgOutputMessage.Insert}</td>
 *     <td>1</td><td>a new row</td></tr>
 * <tr><td>{@code U}</td><td>{@link com.velk.replication.backend.lpq.pgoutput.PgOutputMessage.Update}</td>
 *     <td>1</td><td>a changed row, with its old key or row when the replica identity sends
 *     one</td></tr>
 * <tr><td>{@code D}</td><td>{@link com.velk.replication.backend.lpq.pgoutput.PgOutputMessage.Delete}</td>
 *     <td>1</td><td>a deleted row's key, or whole row</td></tr>
 * <tr><td>{@code T}</td><td>{@link com.velk.replication.backend.lpq.pgoutput.PgOutputMessage.Truncate}</td>
 *     <td>1 (server 11)</td><td>tables truncated, with CASCADE and RESTART IDENTITY</td></tr>
 * <tr><td>{@code M}</td><td>{@link com.velk.replication.backend.lpq.pgoutput.PgOutputMessage.LogicalMessage}</td>
 *     <td>1 (server 14, {@code messages})</td><td>a message of
 *     {@code pg_logical_emit_message}, transactional or not</td></tr>
 * <tr><td>{@code S}</td><td>{@link com.velk.replication.backend.lpq.pgoutput.PgOutputMessage.StreamStart}</td>
 *     <td>2 ({@code streaming})</td><td>a block of an in-progress transaction begins; its changes
 *     carry their xid</td></tr>
 * <tr><td>{@code E}</td><td>{@link com.velk.replication.backend.lpq.pgoutput.PgOutputMessage.StreamStop}</td>
 *     <td>2</td><td>the block ends</td></tr>
 * <tr><td>{@code c}</td><td>{@link com.velk.replication.backend.lpq.pgoutput.PgOutputMessage.StreamCommit}</td>
 *     <td>2</td><td>the streamed transaction committed</td></tr>
 * <tr><td>{@code A}</td><td>{@link com.velk.replication.backend.lpq.pgoutput.PgOutputMessage.StreamAbort}</td>
 *     <td>2 (position and time: 4, {@code streaming 'parallel'})</td><td>it, or one of its
 *     subtransactions, aborted</td></tr>
 * <tr><td>{@code b}</td><td>{@link com.velk.replication.backend.lpq.pgoutput.PgOutputMessage.BeginPrepare}</td>
 *     <td>3 ({@code two_phase})</td><td>a transaction to be prepared starts</td></tr>
 * <tr><td>{@code P}</td><td>{@link com.velk.replication.backend.lpq.pgoutput.PgOutputMessage.Prepare}</td>
 *     <td>3</td><td>it is prepared</td></tr>
 * <tr><td>{@code K}</td><td>{@link com.velk.replication.backend.lpq.pgoutput.PgOutputMessage.CommitPrepared}</td>
 *     <td>3</td><td>COMMIT PREPARED</td></tr>
 * <tr><td>{@code r}</td><td>{@link com.velk.replication.backend.lpq.pgoutput.PgOutputMessage.RollbackPrepared}</td>
 *     <td>3</td><td>ROLLBACK PREPARED</td></tr>
 * <tr><td>{@code p}</td><td>{@link com.velk.replication.backend.lpq.pgoutput.PgOutputMessage.StreamPrepare}</td>
 *     <td>3</td><td>a streamed transaction is prepared</td></tr>
 * </tbody>
 * </table>
 *
 * <h2 id="versions">Protocol and server versions</h2>
 *
 * <table class="striped">
 * <caption>What each version of the protocol and of the server adds</caption>
 * <thead><tr><th>Server</th><th>Highest {@code proto_version}</th><th>Adds</th></tr></thead>
 * <tbody>
 * <tr><td>10</td><td>1</td><td>the plugin: Begin, Commit, Origin, Relation, Type, Insert, Update,
 *     Delete</td></tr>
 * <tr><td>11</td><td>1</td><td>Truncate</td></tr>
 * <tr><td>14</td><td>2</td><td>{@code streaming} (version 2: streamed blocks, Stream Commit,
 *     Stream Abort), {@code binary} (values in their types' send form), {@code messages}
 *     (Message)</td></tr>
 * <tr><td>15</td><td>3</td><td>{@code two_phase} (version 3: Begin Prepare, Prepare, Commit
 *     Prepared, Rollback Prepared, Stream Prepare); transactions that touch no published table
 *     are no longer sent as an empty Begin and Commit</td></tr>
 * <tr><td>16</td><td>4</td><td>{@code streaming 'parallel'} (version 4: Stream Abort with its
 *     position and time), {@code origin} ({@code none}: only transactions that did not come from
 *     another server)</td></tr>
 * <tr><td>18</td><td>4</td><td>a transaction known to have aborted before it would be streamed is
 *     not streamed at all</td></tr>
 * </tbody>
 * </table>
 */
package com.velk.replication.backend.lpq.pgoutput;
