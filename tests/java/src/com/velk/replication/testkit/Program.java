package com.velk.replication.testkit;

import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.io.InputStream;
import java.io.UncheckedIOException;
import java.nio.charset.StandardCharsets;
import java.time.Duration;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.TimeUnit;

/** Runs a program of the machine to its end, within a time limit, and keeps what it wrote. */
public final class Program {
    /**
     * How a program ended.
     *
     * @param finished whether it ended within the time limit (a program that did not was killed)
     * @param exitCode its exit code, -1 if it did not finish
     * @param output what it wrote on standard output and standard error, as UTF-8
     */
    public record Output(boolean finished, int exitCode, String output) {}

    private Program() {}

    /**
     * Starts `builder` with standard input closed and standard error joined to standard output,
     * reads that output while the program runs, and waits at most `limit` for its end.
     */
    public static Output run(ProcessBuilder builder, Duration limit) throws IOException, InterruptedException {
        Process process = builder.redirectErrorStream(true).start();
        process.getOutputStream().close();
        CompletableFuture<String> output = drain(process.getInputStream());
        if (!process.waitFor(limit.toMillis(), TimeUnit.MILLISECONDS)) {
            process.destroyForcibly();
            return new Output(false, -1, "");
        }
        return new Output(true, process.exitValue(), output.join());
    }

    /** Reads `stream` to its end on a thread of its own, so that a full pipe never holds up its writer. */
    static CompletableFuture<String> drain(InputStream stream) {
        return CompletableFuture.supplyAsync(() -> {
            try (stream) {
                ByteArrayOutputStream bytes = new ByteArrayOutputStream();
                stream.transferTo(bytes);
                return bytes.toString(StandardCharsets.UTF_8);
            } catch (IOException e) {
                throw new UncheckedIOException(e);
            }
        });
    }
}
