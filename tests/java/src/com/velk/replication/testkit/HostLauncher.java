package com.velk.replication.testkit;

import java.io.BufferedInputStream;
import java.io.BufferedOutputStream;
import java.io.DataInputStream;
import java.io.DataOutputStream;
import java.io.EOFException;
import java.io.IOException;
import java.net.StandardProtocolFamily;
import java.net.UnixDomainSocketAddress;
import java.nio.ByteBuffer;
import java.nio.channels.AsynchronousCloseException;
import java.nio.channels.Channels;
import java.nio.channels.ServerSocketChannel;
import java.nio.channels.SocketChannel;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.time.Duration;
import java.util.ArrayList;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import java.util.concurrent.Executors;
import java.util.concurrent.ScheduledExecutorService;
import java.util.concurrent.ScheduledFuture;
import java.util.concurrent.TimeUnit;

/**
 * Starts programs for a JVM that should start none itself, and hands back how they ended: it
 * runs in a JVM of its own on the host, and {@link Program} in the tests' JVM asks it over a Unix
 * socket. An arm64 JVM under qemu's user mode forks by copying the whole emulator, which can
 * deadlock in the copy before it reaches exec; here the fork is the host's own.
 *
 * <pre>
 *   java -cp TEST_CLASSES com.velk.replication.testkit.HostLauncher SOCKET
 * </pre>
 *
 * <p>Each connection carries one program: the command, its whole environment, its directory,
 * whether standard error joins standard output, its time limit and whether a SIGQUIT precedes
 * the kill of one that outlives it. The launcher starts it under that limit (the start
 * included), as {@link Program} would, and writes back its end, exit code, pid, output and a
 * note; a client that goes away first has its program killed. The launcher ends with the process
 * that started it.
 */
public final class HostLauncher implements AutoCloseable {
    /** System property naming a launcher's socket; where set, {@link Program} starts nothing itself. */
    public static final String PROPERTY = "tidewire.test.launcher";

    /** Beyond a program's limit, how long a client waits for the launcher's answer. */
    private static final long ANSWER_MARGIN_MILLIS = 60_000;

    private static final int MAGIC = 0x74776c31;
    private static final int ANSWER_OUTCOME = 0;
    private static final int ANSWER_FAILED_START = 1;

    private final ServerSocketChannel server;
    private final Path socket;

    private HostLauncher(Path socket) throws IOException {
        this.socket = socket;
        Files.deleteIfExists(socket);
        server = ServerSocketChannel.open(StandardProtocolFamily.UNIX);
        server.bind(UnixDomainSocketAddress.of(socket));
        Thread acceptor = new Thread(this::accept, "launcher " + socket);
        acceptor.setDaemon(true);
        acceptor.start();
    }

    /** A launcher serving on `socket` from this JVM until closed. */
    public static HostLauncher serve(Path socket) throws IOException {
        return new HostLauncher(socket);
    }

    @Override
    public void close() throws IOException {
        server.close();
        Files.deleteIfExists(socket);
    }

    public static void main(String[] args) throws Exception {
        if (args.length != 1) {
            System.err.println("usage: HostLauncher SOCKET");
            System.exit(2);
        }
        HostLauncher launcher = serve(Path.of(args[0]));
        ProcessHandle parent = ProcessHandle.current().parent().orElseThrow();
        parent.onExit().join();
        launcher.close();
        System.exit(0);
    }

    private void accept() {
        while (server.isOpen()) {
            SocketChannel client;
            try {
                client = server.accept();
            } catch (IOException e) {
                if (server.isOpen()) Program.log("launcher: " + e);
                return;
            }
            Thread handler = new Thread(() -> handle(client), "launcher connection");
            handler.setDaemon(true);
            handler.start();
        }
    }

    private static void handle(SocketChannel client) {
        try (client) {
            DataInputStream in = new DataInputStream(new BufferedInputStream(Channels.newInputStream(client)));
            if (in.readInt() != MAGIC) throw new IOException("not a launcher request");
            List<String> command = new ArrayList<>();
            for (int n = in.readInt(); n > 0; n--) command.add(readString(in));
            Map<String, String> environment = new LinkedHashMap<>();
            for (int n = in.readInt(); n > 0; n--) environment.put(readString(in), readString(in));
            Path directory = Path.of(readString(in));
            boolean joinStderr = in.readBoolean();
            Duration limit = Duration.ofMillis(in.readLong());
            boolean quitFirst = in.readBoolean();

            // The request is whole; the client sends nothing more, so a read that ends is its leaving.
            // Straight from the channel: its streams hold one lock for reads and writes alike. Only
            // while the program runs: the client leaves as soon as it has its answer, and an
            // interrupt then would break the end of that answer's write.
            Thread handler = Thread.currentThread();
            boolean[] answering = {false};
            Thread watcher = new Thread(() -> {
                try {
                    if (client.read(ByteBuffer.allocate(1)) < 0) {
                        synchronized (answering) {
                            if (!answering[0]) handler.interrupt();
                        }
                    }
                } catch (IOException e) {
                    // The connection is closing anyway.
                }
            }, "launcher client watcher");
            watcher.setDaemon(true);
            watcher.start();

            DataOutputStream out = new DataOutputStream(new BufferedOutputStream(Channels.newOutputStream(client)));
            Program.Outcome outcome = null;
            IOException failedStart = null;
            try {
                outcome = Program.executeHere(command, environment, directory, joinStderr, limit, quitFirst);
            } catch (InterruptedException e) {
                Program.log("launcher: the client left before its program ended; the program was killed: " + command);
                return;
            } catch (IOException e) {
                failedStart = e;
            }
            synchronized (answering) {
                answering[0] = true;
            }
            // The program ended just as the client left: there is no one to answer.
            if (Thread.interrupted()) return;
            if (failedStart != null) {
                out.writeInt(ANSWER_FAILED_START);
                writeString(out, String.valueOf(failedStart.getMessage()));
                out.flush();
                return;
            }
            out.writeInt(ANSWER_OUTCOME);
            out.writeBoolean(outcome.finished());
            out.writeInt(outcome.exitCode());
            out.writeLong(outcome.pid());
            writeBytes(out, outcome.stdout());
            writeBytes(out, outcome.stderr());
            writeString(out, outcome.note());
            out.flush();
        } catch (IOException e) {
            Program.log("launcher: " + e);
        }
    }

    /** {@link Program#execute} through the launcher at `socket`. */
    public static Program.Outcome request(Path socket, List<String> command, Map<String, String> environment,
            Path directory, boolean joinStderr, Duration limit, boolean quitFirst)
            throws IOException, InterruptedException {
        ScheduledExecutorService timer = Executors.newSingleThreadScheduledExecutor(task -> {
            Thread thread = new Thread(task, "launcher answer timer");
            thread.setDaemon(true);
            return thread;
        });
        try (SocketChannel channel = SocketChannel.open(UnixDomainSocketAddress.of(socket))) {
            // The launcher bounds the program; this bounds the launcher, should it never answer.
            ScheduledFuture<?> giveUp = timer.schedule(() -> closeQuietly(channel),
                    limit.toMillis() + ANSWER_MARGIN_MILLIS, TimeUnit.MILLISECONDS);
            DataOutputStream out = new DataOutputStream(new BufferedOutputStream(Channels.newOutputStream(channel)));
            out.writeInt(MAGIC);
            out.writeInt(command.size());
            for (String word : command) writeString(out, word);
            out.writeInt(environment.size());
            for (Map.Entry<String, String> entry : environment.entrySet()) {
                writeString(out, entry.getKey());
                writeString(out, entry.getValue());
            }
            writeString(out, (directory != null ? directory : Path.of(System.getProperty("user.dir"))).toString());
            out.writeBoolean(joinStderr);
            out.writeLong(limit.toMillis());
            out.writeBoolean(quitFirst);
            out.flush();
            DataInputStream in = new DataInputStream(new BufferedInputStream(Channels.newInputStream(channel)));
            try {
                if (in.readInt() == ANSWER_FAILED_START) throw new IOException(readString(in));
                boolean finished = in.readBoolean();
                int exitCode = in.readInt();
                long pid = in.readLong();
                byte[] stdout = readBytes(in);
                byte[] stderr = readBytes(in);
                String note = readString(in);
                giveUp.cancel(false);
                if (!note.isEmpty()) Program.log("pid " + pid + " (through the launcher) " + note);
                return new Program.Outcome(finished, exitCode, pid, stdout, stderr, note);
            } catch (AsynchronousCloseException | EOFException e) {
                if (Thread.interrupted()) throw new InterruptedException();
                String note = "the launcher at " + socket + " gave no answer within the limit of " + limit.toSeconds()
                        + " s and " + ANSWER_MARGIN_MILLIS / 1000 + " s more: " + command;
                Program.log(note);
                return new Program.Outcome(false, -1, -1, new byte[0], new byte[0], note);
            }
        } finally {
            timer.shutdownNow();
        }
    }

    private static void closeQuietly(SocketChannel channel) {
        try {
            channel.close();
        } catch (IOException e) {
            // Closed either way.
        }
    }

    private static void writeString(DataOutputStream out, String text) throws IOException {
        writeBytes(out, text.getBytes(StandardCharsets.UTF_8));
    }

    private static void writeBytes(DataOutputStream out, byte[] bytes) throws IOException {
        out.writeInt(bytes.length);
        out.write(bytes);
    }

    private static String readString(DataInputStream in) throws IOException {
        return new String(readBytes(in), StandardCharsets.UTF_8);
    }

    private static byte[] readBytes(DataInputStream in) throws IOException {
        byte[] bytes = new byte[in.readInt()];
        in.readFully(bytes);
        return bytes;
    }
}
