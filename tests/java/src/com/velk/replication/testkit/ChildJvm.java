package com.velk.replication.testkit;

import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.io.InputStream;
import java.io.UncheckedIOException;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.TimeUnit;
import java.util.regex.Pattern;

/**
 * Runs a main class in a child JVM with this JVM's class path, library properties and
 * -Xcheck:jni, so that a test can read exactly what the library wrote to standard error. The
 * environment (the database settings, a sanitizer preload) is inherited. A JNI warning or a
 * sanitizer report in the child's standard error fails the call.
 */
public final class ChildJvm {
    /** What the child printed and how it ended. */
    public record Result(int exitCode, String stdout, String stderr) {}

    private static final Pattern JVM_OR_SANITIZER_REPORT = Pattern.compile(
            "WARNING in native method|FATAL ERROR in native method|WARNING: JNI|AddressSanitizer|runtime error:");

    private ChildJvm() {}

    public static Result run(Class<?> mainClass, String... args) {
        List<String> command = new ArrayList<>();
        command.add(ProcessHandle.current().info().command().orElse("java"));
        command.add("-Xcheck:jni");
        for (String property : new String[] {"tidewire.library", "tidewire.memory.library", "tidewire.testkit"}) {
            String value = System.getProperty(property);
            if (value != null) command.add("-D" + property + "=" + value);
        }
        command.add("-cp");
        command.add(System.getProperty("java.class.path"));
        command.add(mainClass.getName());
        command.addAll(List.of(args));
        try {
            Process process = new ProcessBuilder(command).start();
            process.getOutputStream().close();
            CompletableFuture<String> out = drain(process.getInputStream());
            CompletableFuture<String> err = drain(process.getErrorStream());
            if (!process.waitFor(120, TimeUnit.SECONDS)) {
                process.destroyForcibly();
                throw new IllegalStateException("child JVM did not finish: " + command);
            }
            Result result = new Result(process.exitValue(), out.join(), err.join());
            // The parent's run fails on these in its own output; a child's are caught here.
            if (JVM_OR_SANITIZER_REPORT.matcher(result.stderr()).find()) {
                throw new AssertionError("child JVM reported a problem:\n" + result.stderr());
            }
            return result;
        } catch (IOException e) {
            throw new UncheckedIOException(e);
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
            throw new IllegalStateException(e);
        }
    }

    private static CompletableFuture<String> drain(InputStream stream) {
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
