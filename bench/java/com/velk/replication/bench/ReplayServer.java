package com.velk.replication.bench;

import java.io.BufferedInputStream;
import java.io.BufferedOutputStream;
import java.io.ByteArrayOutputStream;
import java.io.DataInputStream;
import java.io.DataOutputStream;
import java.io.EOFException;
import java.io.IOException;
import java.net.InetAddress;
import java.net.InetSocketAddress;
import java.net.ServerSocket;
import java.net.Socket;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.StandardCopyOption;
import java.util.ArrayList;
import java.util.List;
import java.util.Locale;

/**
 * A stand-in replication server that replays a recorded change stream from memory, as fast as
 * the client takes it, so that the client and not the server's decoding sets the pace.
 *
 * <pre>ReplayServer --stream FILE --port-file FILE [--loops L]</pre>
 *
 * The stream file holds one change a line, "LSN&lt;tab&gt;text", as COPY writes the rows of
 * pg_logical_slot_get_changes. The server listens on 127.0.0.1 and, once it listens, writes "PORT
 * LAST_LSN" to the port file: its port and the position of the last change it sends. It speaks just enough of the PostgreSQL protocol (version 3.0) for
 * libpq, pg_recvlogical and pgjdbc to connect without a password in replication mode, run
 * IDENTIFY_SYSTEM and the small queries they make, and start a logical stream. Every
 * START_REPLICATION gets the whole recording L times over (default 1) as XLogData messages, each
 * time at positions past the previous time's, then a keepalive at the last position; the slot name, the start position and the client's status updates are ignored. A
 * client's CopyDone ends the stream as a real server would. Connections are served concurrently,
 * each from the start of the recording, until the process is killed.
 */
public final class ReplayServer {
    private static final int PROTOCOL_3 = 196608;
    private static final int SSL_REQUEST = 80877103;
    private static final int GSS_REQUEST = 80877104;
    private static final int CHUNK = 1 << 16;
    private static final int TEXT_OID = 25;
    private static final int INT4_OID = 23;

    private final Recording recording;
    private final String firstLsn;

    private ReplayServer(Recording recording, String firstLsn) {
        this.recording = recording;
        this.firstLsn = firstLsn;
    }

    /**
     * The framed messages, and the ends of the pieces they are written in: every piece ends at the
     * end of a message, so a stream that stops between pieces never leaves half a message behind.
     */
    private record Recording(byte[] bytes, int[] pieceEnds, long lastLsn) {}

    public static void main(String[] args) throws IOException {
        Path streamFile = null;
        Path portFile = null;
        int loops = 1;
        for (int i = 0; i + 1 < args.length; i += 2) {
            switch (args[i]) {
                case "--stream" -> streamFile = Path.of(args[i + 1]);
                case "--port-file" -> portFile = Path.of(args[i + 1]);
                case "--loops" -> loops = Integer.parseInt(args[i + 1]);
                default -> portFile = null;
            }
        }
        if (streamFile == null || portFile == null || loops < 1) {
            System.err.println("usage: ReplayServer --stream FILE --port-file FILE [--loops L]");
            System.exit(2);
        }
        List<String> lines = Files.readAllLines(streamFile, StandardCharsets.UTF_8);
        if (lines.isEmpty()) throw new IOException("the recorded stream is empty: " + streamFile);
        Recording recording = frame(lines, loops);
        ReplayServer server = new ReplayServer(recording, lines.get(0).substring(0, lines.get(0).indexOf('\t')));

        try (ServerSocket listener = new ServerSocket()) {
            listener.bind(new InetSocketAddress(InetAddress.getLoopbackAddress(), 0));
            Path temporary = Path.of(portFile + ".tmp");
            Files.writeString(temporary, listener.getLocalPort() + " " + formatLsn(recording.lastLsn()) + "\n");
            Files.move(temporary, portFile, StandardCopyOption.ATOMIC_MOVE);
            for (;;) {
                Socket socket = listener.accept();
                Thread session = new Thread(() -> server.serve(socket), "replay-session");
                session.setDaemon(true);
                session.start();
            }
        }
    }

    /**
     * The recording, {@code loops} times over, as CopyData messages each holding one XLogData
     * message, and a keepalive at the end. Each time over is shifted past the previous one.
     */
    private static Recording frame(List<String> lines, int loops) throws IOException {
        ByteArrayOutputStream bytes = new ByteArrayOutputStream(lines.size() * 160);
        DataOutputStream out = new DataOutputStream(bytes);
        List<Integer> pieceEnds = new ArrayList<>();
        long sendTime = (System.currentTimeMillis() - 946684800000L) * 1000;
        long[] positions = new long[lines.size()];
        byte[][] payloads = new byte[lines.size()][];
        for (int i = 0; i < lines.size(); i++) {
            String line = lines.get(i);
            int tab = line.indexOf('\t');
            positions[i] = parseLsn(line.substring(0, tab));
            payloads[i] = line.substring(tab + 1).getBytes(StandardCharsets.UTF_8);
        }
        long span = positions[positions.length - 1] - positions[0] + 0x1000;
        long lsn = 0;
        for (int loop = 0; loop < loops; loop++) {
            for (int i = 0; i < positions.length; i++) {
                lsn = positions[i] + loop * span;
                byte[] payload = payloads[i];
                out.writeByte('d');
                out.writeInt(4 + 25 + payload.length);
                out.writeByte('w');
                out.writeLong(lsn); // data start
                out.writeLong(lsn); // WAL end
                out.writeLong(sendTime);
                out.write(payload);
                if (out.size() - (pieceEnds.isEmpty() ? 0 : pieceEnds.get(pieceEnds.size() - 1)) >= CHUNK) {
                    pieceEnds.add(out.size());
                }
            }
        }
        out.writeByte('d');
        out.writeInt(4 + 18);
        out.writeByte('k');
        out.writeLong(lsn);
        out.writeLong(sendTime);
        out.writeByte(0); // no reply requested
        out.flush();
        pieceEnds.add(out.size());
        return new Recording(bytes.toByteArray(), pieceEnds.stream().mapToInt(Integer::intValue).toArray(), lsn);
    }

    /** One client connection, from the startup packet to its end. */
    private void serve(Socket socket) {
        try (socket) {
            socket.setTcpNoDelay(true);
            DataInputStream in = new DataInputStream(new BufferedInputStream(socket.getInputStream(), CHUNK));
            DataOutputStream out = new DataOutputStream(new BufferedOutputStream(socket.getOutputStream(), CHUNK));
            if (!startUp(in, out)) return;
            Streamer streamer = null;
            for (;;) {
                int type = in.read();
                if (type < 0) break;
                byte[] body = new byte[in.readInt() - 4];
                in.readFully(body);
                if (type == 'X') break;
                if (type == 'd') continue; // standby status updates
                if (type == 'c' && streamer != null) {
                    streamer.finish();
                    synchronized (out) {
                        out.writeByte('c');
                        out.writeInt(4);
                        commandComplete(out, "START_REPLICATION");
                        readyForQuery(out);
                        out.flush();
                    }
                    streamer = null;
                    continue;
                }
                if (type != 'Q') throw new IOException("unexpected message '" + (char) type + "'");
                String query = new String(body, 0, body.length - 1, StandardCharsets.UTF_8).trim();
                if (query.toUpperCase(Locale.ROOT).startsWith("START_REPLICATION")) {
                    synchronized (out) {
                        out.writeByte('W');
                        out.writeInt(4 + 1 + 2);
                        out.writeByte(0);
                        out.writeShort(0);
                        out.flush();
                    }
                    streamer = new Streamer(out);
                    streamer.start();
                } else {
                    synchronized (out) {
                        answer(out, query);
                        out.flush();
                    }
                }
            }
            if (streamer != null) streamer.finish();
        } catch (EOFException e) {
            // The client went away.
        } catch (IOException | InterruptedException e) {
            System.err.println("replay session: " + e);
        }
    }

    /** Reads the startup packet (declining encryption) and accepts the client without a password. */
    private static boolean startUp(DataInputStream in, DataOutputStream out) throws IOException {
        for (;;) {
            int length = in.readInt();
            int code = in.readInt();
            in.readFully(new byte[length - 8]);
            if (code == SSL_REQUEST || code == GSS_REQUEST) {
                out.writeByte('N');
                out.flush();
                continue;
            }
            if (code != PROTOCOL_3) return false;
            break;
        }
        out.writeByte('R');
        out.writeInt(8);
        out.writeInt(0); // AuthenticationOk
        String[][] parameters = {
            {"server_version", "15.20"}, {"server_encoding", "UTF8"}, {"client_encoding", "UTF8"},
            {"DateStyle", "ISO, MDY"}, {"integer_datetimes", "on"}, {"standard_conforming_strings", "on"},
            {"TimeZone", "UTC"}, {"IntervalStyle", "postgres"}, {"is_superuser", "off"},
            {"application_name", ""},
        };
        for (String[] parameter : parameters) {
            byte[] name = cString(parameter[0]);
            byte[] value = cString(parameter[1]);
            out.writeByte('S');
            out.writeInt(4 + name.length + value.length);
            out.write(name);
            out.write(value);
        }
        out.writeByte('K');
        out.writeInt(12);
        out.writeInt((int) ProcessHandle.current().pid());
        out.writeInt(0x5eed);
        readyForQuery(out);
        out.flush();
        return true;
    }

    /** Answers a query other than START_REPLICATION. */
    private void answer(DataOutputStream out, String query) throws IOException {
        String upper = query.toUpperCase(Locale.ROOT);
        if (upper.startsWith("IDENTIFY_SYSTEM")) {
            rowDescription(out, new String[] {"systemid", "timeline", "xlogpos", "dbname"},
                    new int[] {TEXT_OID, INT4_OID, TEXT_OID, TEXT_OID});
            dataRow(out, "7000000000000000001", "1", firstLsn, "postgres");
            commandComplete(out, "IDENTIFY_SYSTEM");
        } else if (upper.startsWith("SHOW ")) {
            String name = query.substring(5).trim().replace(";", "");
            rowDescription(out, new String[] {name}, new int[] {TEXT_OID});
            dataRow(out, switch (name.toLowerCase(Locale.ROOT)) {
                case "wal_segment_size" -> "16MB";
                case "data_directory_mode" -> "0700";
                default -> "";
            });
            commandComplete(out, "SHOW");
        } else if (upper.startsWith("SELECT")) {
            rowDescription(out, new String[] {"?column?"}, new int[] {TEXT_OID});
            dataRow(out, "");
            commandComplete(out, "SELECT 1");
        } else {
            int blank = upper.indexOf(' ');
            commandComplete(out, blank > 0 ? upper.substring(0, blank) : upper);
        }
        readyForQuery(out);
    }

    /** Writes the recording in large pieces until it is all sent or the client ends the stream. */
    private final class Streamer extends Thread {
        private final DataOutputStream out;
        private volatile boolean stopping;

        Streamer(DataOutputStream out) {
            super("replay-stream");
            setDaemon(true);
            this.out = out;
        }

        @Override
        public void run() {
            try {
                int offset = 0;
                for (int end : recording.pieceEnds()) {
                    if (stopping) break;
                    synchronized (out) {
                        out.write(recording.bytes(), offset, end - offset);
                        out.flush();
                    }
                    offset = end;
                }
            } catch (IOException e) {
                // The client closed the connection.
            }
        }

        void finish() throws InterruptedException {
            stopping = true;
            join();
        }
    }

    private static void rowDescription(DataOutputStream out, String[] names, int[] types) throws IOException {
        ByteArrayOutputStream body = new ByteArrayOutputStream();
        DataOutputStream fields = new DataOutputStream(body);
        fields.writeShort(names.length);
        for (int i = 0; i < names.length; i++) {
            fields.write(cString(names[i]));
            fields.writeInt(0); // table
            fields.writeShort(0); // column
            fields.writeInt(types[i]);
            fields.writeShort(types[i] == INT4_OID ? 4 : -1);
            fields.writeInt(-1); // type modifier
            fields.writeShort(0); // text format
        }
        out.writeByte('T');
        out.writeInt(4 + body.size());
        body.writeTo(out);
    }

    private static void dataRow(DataOutputStream out, String... values) throws IOException {
        ByteArrayOutputStream body = new ByteArrayOutputStream();
        DataOutputStream columns = new DataOutputStream(body);
        columns.writeShort(values.length);
        for (String value : values) {
            byte[] bytes = value.getBytes(StandardCharsets.UTF_8);
            columns.writeInt(bytes.length);
            columns.write(bytes);
        }
        out.writeByte('D');
        out.writeInt(4 + body.size());
        body.writeTo(out);
    }

    private static void commandComplete(DataOutputStream out, String tag) throws IOException {
        byte[] text = cString(tag);
        out.writeByte('C');
        out.writeInt(4 + text.length);
        out.write(text);
    }

    private static void readyForQuery(DataOutputStream out) throws IOException {
        out.writeByte('Z');
        out.writeInt(5);
        out.writeByte('I');
    }

    private static byte[] cString(String text) {
        byte[] bytes = text.getBytes(StandardCharsets.UTF_8);
        byte[] terminated = new byte[bytes.length + 1];
        System.arraycopy(bytes, 0, terminated, 0, bytes.length);
        return terminated;
    }

    private static String formatLsn(long lsn) {
        return String.format(Locale.ROOT, "%X/%X", lsn >>> 32, lsn & 0xFFFFFFFFL);
    }

    /** A position from its text form, "16/B374D848". */
    private static long parseLsn(String text) {
        int slash = text.indexOf('/');
        return (Long.parseLong(text.substring(0, slash), 16) << 32) | Long.parseLong(text.substring(slash + 1), 16);
    }
}
