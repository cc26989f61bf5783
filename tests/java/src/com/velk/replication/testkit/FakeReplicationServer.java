package com.velk.replication.testkit;

import java.io.BufferedInputStream;
import java.io.ByteArrayOutputStream;
import java.io.DataInputStream;
import java.io.EOFException;
import java.io.IOException;
import java.io.UncheckedIOException;
import java.net.InetAddress;
import java.net.InetSocketAddress;
import java.net.ServerSocket;
import java.net.Socket;
import java.nio.ByteBuffer;
import java.nio.charset.StandardCharsets;
import java.time.Duration;
import java.time.Instant;
import java.time.temporal.ChronoUnit;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import java.util.concurrent.BlockingQueue;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.ExecutionException;
import java.util.concurrent.LinkedBlockingQueue;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.TimeoutException;

/**
 * A scripted replication server on 127.0.0.1, for what a real server will not do on demand. It
 * accepts one connection on an ephemeral port and speaks just enough of the version 3 wire
 * protocol for libpq: the startup exchange (refusing SSL and GSS encryption), simple Query, COPY
 * both ways and the end of COPY. Beyond the startup it sends only what the test tells it to, so a
 * test reads like a script:
 *
 * <pre>
 *   server.expectQuery();                  // the client's START_REPLICATION command
 *   server.startCopyBoth();
 *   server.sendXLogData(0x100, "change");
 *   server.endCopy();
 * </pre>
 *
 * A thread of its own completes the startup and then records everything the client sends
 * (queries, CopyData frames with their arrival times, CopyDone, the end of the connection); the
 * test's calls write. Every blocking call waits at most a given time, so a failing test cannot
 * hang.
 */
public final class FakeReplicationServer implements AutoCloseable {
    /** How long the calls that take no time limit wait. */
    public static final Duration DEFAULT_WAIT = Duration.ofSeconds(20);

    /** The contents of one CopyData message from the client and when it arrived (System.nanoTime). */
    public record Frame(byte[] bytes, long arrivalNanos) {
        /** The frame read as a standby status update; fails unless it is one of exactly 34 bytes. */
        public StatusUpdate statusUpdate() {
            if (bytes.length != 34 || bytes[0] != 'r') {
                throw new AssertionError("not a 34-byte standby status update: " + bytes.length + " bytes, type "
                        + (bytes.length > 0 ? (char) bytes[0] : '?'));
            }
            ByteBuffer fields = ByteBuffer.wrap(bytes, 1, 33); // big-endian, as on the wire
            return new StatusUpdate(fields.getLong(), fields.getLong(), fields.getLong(), fields.getLong(), fields.get());
        }
    }

    /** The fields of a standby status update ('r'). */
    public record StatusUpdate(long write, long flush, long apply, long sendTime, byte replyRequested) {}

    private static final int PROTOCOL_3_0 = 3 << 16;
    private static final int SSL_REQUEST = 80877103;
    private static final int GSSENC_REQUEST = 80877104;
    private static final Instant PROTOCOL_EPOCH = Instant.parse("2000-01-01T00:00:00Z");

    private final ServerSocket listener;
    private final Thread reader;
    private final CompletableFuture<Socket> connection = new CompletableFuture<>();
    private volatile Socket accepted;
    private final Map<String, String> startupParameters = new LinkedHashMap<>();
    private final List<String> queries = new ArrayList<>();
    private final BlockingQueue<String> pendingQueries = new LinkedBlockingQueue<>();
    private final BlockingQueue<Frame> copyData = new LinkedBlockingQueue<>();
    private final CountDownLatch clientCopyDone = new CountDownLatch(1);
    private final CountDownLatch clientGone = new CountDownLatch(1);

    /** Set while the connection's thread is to stop reading what the client sends. */
    private volatile CountDownLatch readingPaused;

    public FakeReplicationServer() {
        this(0);
    }

    /**
     * A server whose connection has a receive buffer of about `receiveBufferBytes` (0: the
     * system's default), so that a client's sends fill it soon once the server stops reading.
     */
    public FakeReplicationServer(int receiveBufferBytes) {
        try {
            listener = new ServerSocket();
            if (receiveBufferBytes > 0) listener.setReceiveBufferSize(receiveBufferBytes);
            listener.bind(new InetSocketAddress(InetAddress.getLoopbackAddress(), 0), 1);
        } catch (IOException e) {
            throw new UncheckedIOException(e);
        }
        reader = new Thread(this::serve, "fake-replication-server");
        reader.setDaemon(true);
        reader.start();
    }

    /** The port to connect to, on 127.0.0.1. */
    public int port() {
        return listener.getLocalPort();
    }

    /** The client's startup parameters (user, database, replication ...), once it has connected. */
    public Map<String, String> startupParameters() {
        awaitConnection();
        synchronized (this) {
            return Map.copyOf(startupParameters);
        }
    }

    // --- What the client sent ---------------------------------------------------------------

    /** The text of the client's next simple Query; fails if none arrives in time. */
    public String expectQuery(Duration timeout) {
        try {
            String query = pendingQueries.poll(timeout.toMillis(), TimeUnit.MILLISECONDS);
            if (query == null) throw new AssertionError("no query arrived within " + timeout);
            return query;
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
            throw new AssertionError(e);
        }
    }

    public String expectQuery() {
        return expectQuery(DEFAULT_WAIT);
    }

    /** Every query received so far, in order. */
    public synchronized List<String> queries() {
        return List.copyOf(queries);
    }

    /** The client's next CopyData message, or null if none arrives within the timeout. */
    public Frame receivedCopyData(Duration timeout) {
        try {
            return copyData.poll(timeout.toMillis(), TimeUnit.MILLISECONDS);
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
            throw new AssertionError(e);
        }
    }

    /** True once the client has sent CopyDone, waiting at most the timeout. */
    public boolean awaitClientCopyDone(Duration timeout) {
        return await(clientCopyDone, timeout);
    }

    /** True once the client has ended the connection (Terminate, or the socket closed). */
    public boolean awaitClientGone(Duration timeout) {
        return await(clientGone, timeout);
    }

    // --- What the server sends --------------------------------------------------------------

    // --- Misbehaviour ----------------------------------------------------------------------------

    /**
     * From now on nothing the client sends is read (as a server that hangs), until
     * {@link #resumeReading()}; once the buffers fill, the client's sends can go no further.
     */
    public void stopReading() {
        readingPaused = new CountDownLatch(1);
    }

    public void resumeReading() {
        CountDownLatch paused = readingPaused;
        readingPaused = null;
        if (paused != null) paused.countDown();
    }

    /** The start of a CopyData message holding `contents`: its header and only `sentBytes` of it. */
    public void sendPartialCopyData(byte[] contents, int sentBytes) {
        ByteBuffer whole = ByteBuffer.allocate(5 + contents.length).put((byte) 'd').putInt(4 + contents.length)
                .put(contents);
        writeRaw(Arrays.copyOf(whole.array(), 5 + sentBytes));
    }

    /** CopyBothResponse: the answer to START_REPLICATION that opens the stream. */
    public void startCopyBoth() {
        send('W', new Body().int8(0).int16(0).bytes());
    }

    /** An XLogData message ('w'): data start, WAL end (the same), send time, the payload as is. */
    public void sendXLogData(long dataStart, byte[] payload) {
        sendRaw(new Body().int8('w').int64(dataStart).int64(dataStart).int64(protocolTime(Instant.now()))
                .raw(payload).bytes());
    }

    /** An XLogData message whose payload is the UTF-8 form of the text. */
    public void sendXLogData(long dataStart, String payload) {
        sendXLogData(dataStart, payload.getBytes(StandardCharsets.UTF_8));
    }

    /** A primary keepalive ('k'), 18 bytes. */
    public void sendKeepalive(long walEnd, boolean replyRequested) {
        sendRaw(new Body().int8('k').int64(walEnd).int64(protocolTime(Instant.now())).int8(replyRequested ? 1 : 0)
                .bytes());
    }

    /** A CopyData message holding exactly these bytes, well-formed or not. */
    public void sendRaw(byte... contents) {
        send('d', contents);
    }

    /**
     * Ends the stream as a server does: CopyDone, then, once the client has sent its own CopyDone,
     * CommandComplete and ReadyForQuery.
     */
    public void endCopy() {
        endCopy(null, List.of());
    }

    /**
     * Ends the stream with a result set between the client's CopyDone and the CommandComplete, of
     * any shape (a server sends one of two columns and one row when the timeline ends). Text
     * columns; a null value is sent as SQL NULL.
     */
    public void endCopy(List<String> columns, List<List<String>> rows) {
        send('c', new byte[0]);
        if (!awaitClientCopyDone(DEFAULT_WAIT)) throw new AssertionError("the client did not end its side of the COPY");
        if (columns != null) {
            Body description = new Body().int16(columns.size());
            for (String column : columns) description.cString(column).int32(0).int16(0).int32(25).int16(-1).int32(-1).int16(0);
            send('T', description.bytes());
            for (List<String> row : rows) {
                Body data = new Body().int16(row.size());
                for (String value : row) {
                    if (value == null) {
                        data.int32(-1);
                    } else {
                        byte[] text = value.getBytes(StandardCharsets.UTF_8);
                        data.int32(text.length).raw(text);
                    }
                }
                send('D', data.bytes());
            }
            send('C', new Body().cString("SELECT " + rows.size()).bytes());
        }
        send('C', new Body().cString("START_REPLICATION").bytes());
        sendReadyForQuery();
    }

    /** An ErrorResponse of severity ERROR; libpq shows it as "ERROR:  message". */
    public void sendError(String sqlstate, String message) {
        send('E', new Body().int8('S').cString("ERROR").int8('V').cString("ERROR").int8('C').cString(sqlstate)
                .int8('M').cString(message).int8(0).bytes());
    }

    /** CommandComplete with this tag, then ReadyForQuery: the answer to a query that returns no rows. */
    public void answerQuery(String tag) {
        send('C', new Body().cString(tag).bytes());
        sendReadyForQuery();
    }

    /** ReadyForQuery, idle. */
    public void sendReadyForQuery() {
        send('Z', new byte[] {'I'});
    }

    /** Closes the connection from the server's side, without a word. */
    public void closeConnection() {
        try {
            awaitConnection().close();
        } catch (IOException e) {
            throw new UncheckedIOException(e);
        }
    }

    @Override
    public void close() {
        resumeReading();
        try {
            listener.close();
            Socket socket = accepted;
            if (socket != null) socket.close();
            reader.join(DEFAULT_WAIT.toMillis());
        } catch (IOException e) {
            throw new UncheckedIOException(e);
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
        }
    }

    /** A time in the protocol's unit: microseconds since 2000-01-01 00:00:00 UTC. */
    public static long protocolTime(Instant instant) {
        return ChronoUnit.MICROS.between(PROTOCOL_EPOCH, instant);
    }

    // --- The connection's thread ------------------------------------------------------------

    private void serve() {
        try (Socket socket = listener.accept()) {
            accepted = socket;
            socket.setTcpNoDelay(true);
            DataInputStream in = new DataInputStream(new BufferedInputStream(socket.getInputStream()));
            if (!readStartup(in, socket)) return;
            connection.complete(socket);
            send('R', new Body().int32(0).bytes()); // AuthenticationOk
            String[][] parameters = {{"server_version", "15.6"}, {"server_encoding", "UTF8"},
                {"client_encoding", "UTF8"}, {"DateStyle", "ISO, MDY"}, {"integer_datetimes", "on"},
                {"standard_conforming_strings", "on"}};
            for (String[] parameter : parameters) send('S', new Body().cString(parameter[0]).cString(parameter[1]).bytes());
            send('K', new Body().int32(4242).int32(0x5eed).bytes());
            sendReadyForQuery();
            readMessages(in);
        } catch (IOException | UncheckedIOException e) {
            // The client or close() ended the connection.
        } finally {
            connection.completeExceptionally(new IOException("no client connected"));
            clientGone.countDown();
        }
    }

    /** Reads the startup packet, answering 'N' to encryption requests; false for anything else. */
    private boolean readStartup(DataInputStream in, Socket socket) throws IOException {
        while (true) {
            int length = in.readInt();
            if (length < 8 || length > 10000) return false;
            int code = in.readInt();
            byte[] rest = in.readNBytes(length - 8);
            if (code == SSL_REQUEST || code == GSSENC_REQUEST) {
                socket.getOutputStream().write('N');
                continue;
            }
            if (code != PROTOCOL_3_0) return false;
            String[] strings = new String(rest, StandardCharsets.UTF_8).split("\0");
            synchronized (this) {
                for (int i = 0; i + 1 < strings.length; i += 2) startupParameters.put(strings[i], strings[i + 1]);
            }
            return true;
        }
    }

    private void readMessages(DataInputStream in) throws IOException {
        while (true) {
            CountDownLatch paused = readingPaused;
            if (paused != null) {
                try {
                    paused.await();
                } catch (InterruptedException e) {
                    return;
                }
                continue;
            }
            int type = in.read();
            if (type < 0) return;
            int length = in.readInt();
            byte[] body = in.readNBytes(length - 4);
            if (body.length != length - 4) throw new EOFException();
            switch (type) {
                case 'Q' -> {
                    String query = new String(body, 0, body.length - 1, StandardCharsets.UTF_8);
                    synchronized (this) {
                        queries.add(query);
                    }
                    pendingQueries.add(query);
                }
                case 'd' -> copyData.add(new Frame(body, System.nanoTime()));
                case 'c' -> clientCopyDone.countDown();
                case 'X' -> {
                    return;
                }
                default -> {
                    // Nothing else matters to these scripts.
                }
            }
        }
    }

    private Socket awaitConnection() {
        try {
            return connection.get(DEFAULT_WAIT.toMillis(), TimeUnit.MILLISECONDS);
        } catch (TimeoutException | ExecutionException e) {
            throw new AssertionError("no client connected", e);
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
            throw new AssertionError(e);
        }
    }

    /** Writes one backend message (type, length, body) in a single write. */
    private void send(char type, byte[] body) {
        ByteBuffer message = ByteBuffer.allocate(5 + body.length).put((byte) type).putInt(4 + body.length).put(body);
        writeRaw(message.array());
    }

    private void writeRaw(byte[] bytes) {
        Socket socket = awaitConnection();
        try {
            synchronized (socket) {
                socket.getOutputStream().write(bytes);
            }
        } catch (IOException e) {
            throw new UncheckedIOException(e);
        }
    }

    private static boolean await(CountDownLatch latch, Duration timeout) {
        try {
            return latch.await(timeout.toMillis(), TimeUnit.MILLISECONDS);
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
            return false;
        }
    }

    /** A message body in network byte order. */
    private static final class Body {
        private final ByteArrayOutputStream out = new ByteArrayOutputStream();

        Body int8(int value) {
            out.write(value);
            return this;
        }

        Body int16(int value) {
            return raw(ByteBuffer.allocate(2).putShort((short) value).array());
        }

        Body int32(int value) {
            return raw(ByteBuffer.allocate(4).putInt(value).array());
        }

        Body int64(long value) {
            return raw(ByteBuffer.allocate(8).putLong(value).array());
        }

        Body cString(String value) {
            return raw(value.getBytes(StandardCharsets.UTF_8)).int8(0);
        }

        Body raw(byte[] bytes) {
            out.writeBytes(bytes);
            return this;
        }

        byte[] bytes() {
            return out.toByteArray();
        }
    }
}
