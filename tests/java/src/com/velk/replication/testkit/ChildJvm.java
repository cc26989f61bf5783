package com.velk.replication.testkit;

import java.io.File;
import java.io.IOException;
import java.io.UncheckedIOException;
import java.lang.reflect.InvocationTargetException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Path;
import java.time.Duration;
import java.util.ArrayList;
import java.util.Base64;
import java.util.List;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.ExecutionException;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.TimeoutException;
import java.util.regex.Pattern;

/**
 * Runs a main class in a child JVM with this JVM's class path, library properties and
 * -Xcheck:jni, so that a test can read exactly what the library wrote to standard error. The
 * environment (the database settings, a sanitizer preload) is inherited. A JNI warning or a
 * sanitizer report in the child's standard error fails the call.
 *
 * <p>The arguments travel Base64-encoded through {@link #main}, which decodes them before it calls
 * the main class: Windows hands a process one command line that its C runtime splits again, and
 * quotes or semicolons inside an argument would not survive that. The child's standard output
 * comes back with the platform's line separator written as "\n"; standard error, which is the
 * library's, comes back byte for byte.
 */
public final class ChildJvm {
    /** What the child printed and how it ended. */
    public record Result(int exitCode, String stdout, String stderr) {}

    private static final Pattern JVM_OR_SANITIZER_REPORT = Pattern.compile(
            "WARNING in native method|FATAL ERROR in native method|WARNING: JNI|AddressSanitizer|runtime error:");

    /**
     * The one warning of the JDK's own that -Xcheck:jni gives under wine, with the frame that
     * causes it: java.net.NetworkInterface.getAll overruns its local reference capacity by one.
     */
    private static final Pattern ALLOWED_JDK_WARNING = Pattern.compile(
            "WARNING: JNI local refs: 33, exceeds capacity: 32\\r?\\n\\s+at java\\.net\\.NetworkInterface\\.getAll\\(");

    /**
     * System property naming the program that starts a JVM like this one, taking java's arguments:
     * a script that runs the JVM under an emulator, whose executable this machine cannot start
     * by itself. Unset, this JVM's own executable is started.
     */
    public static final String LAUNCHER_PROPERTY = "tidewire.java";

    /** System property: the seconds a child JVM is given to finish, 120 unless set. */
    public static final String TIMEOUT_PROPERTY = "tidewire.test.child-timeout-seconds";

    /** How much of a child's output that did not finish is shown, from its end. */
    private static final int SHOWN_CHARS = 20000;

    private ChildJvm() {}

    /** The program that starts a JVM like this one (see {@link #LAUNCHER_PROPERTY}). */
    public static String launcher() {
        String launcher = System.getProperty(LAUNCHER_PROPERTY);
        if (launcher != null && !launcher.isEmpty()) return launcher;
        return ProcessHandle.current().info().command().orElse("java");
    }

    public static Result run(Class<?> mainClass, String... args) {
        return run(List.of(), List.of(), mainClass, args);
    }

    /**
     * As {@link #run(Class, String...)}, with `jvmOptions` (such as -D properties) given to the
     * child JVM after this JVM's own, and the directories or jars of `classPathAhead` put before
     * this JVM's class path (where a test's own service providers are found first).
     */
    public static Result run(List<String> jvmOptions, List<Path> classPathAhead, Class<?> mainClass, String... args) {
        List<String> command = new ArrayList<>();
        command.add(launcher());
        command.add("-Xcheck:jni");
        for (String property :
                new String[] {"tidewire.library", "tidewire.memory.library", "tidewire.testkit", LAUNCHER_PROPERTY}) {
            String value = System.getProperty(property);
            if (value != null) command.add("-D" + property + "=" + value);
        }
        command.addAll(jvmOptions);
        StringBuilder classPath = new StringBuilder();
        for (Path entry : classPathAhead) classPath.append(entry).append(File.pathSeparatorChar);
        command.add("-cp");
        command.add(classPath + System.getProperty("java.class.path"));
        command.add(ChildJvm.class.getName());
        command.add(mainClass.getName());
        Base64.Encoder encoder = Base64.getEncoder();
        for (String arg : args) command.add(encoder.encodeToString(arg.getBytes(StandardCharsets.UTF_8)));
        try {
            Process process = new ProcessBuilder(command).start();
            process.getOutputStream().close();
            CompletableFuture<String> out = Program.drain(process.getInputStream());
            CompletableFuture<String> err = Program.drain(process.getErrorStream());
            if (!process.waitFor(Long.getLong(TIMEOUT_PROPERTY, 120), TimeUnit.SECONDS)) {
                askForThreadDump(process);
                process.destroyForcibly();
                process.waitFor(10, TimeUnit.SECONDS);
                throw new IllegalStateException("child JVM did not finish: " + command + "\n"
                        + tail("standard output, with its threads", out) + tail("standard error", err));
            }
            String stdout = out.join().replace(System.lineSeparator(), "\n");
            Result result = new Result(process.exitValue(), stdout, err.join());
            // The parent's run fails on these in its own output; a child's are caught here.
            if (JVM_OR_SANITIZER_REPORT.matcher(ALLOWED_JDK_WARNING.matcher(result.stderr()).replaceAll("")).find()) {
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

    /**
     * Asks a child JVM that has not finished to print its threads (SIGQUIT makes a JVM write them
     * to its standard output and go on) and gives it a moment to do so. Not on Windows, which has
     * no such signal; an emulator (qemu's user mode) hands the signal on to the JVM it runs.
     */
    private static void askForThreadDump(Process process) throws InterruptedException {
        if (System.getProperty("os.name", "").startsWith("Windows")) return;
        try {
            Program.Output kill = Program.run(new ProcessBuilder("kill", "-QUIT", Long.toString(process.pid())),
                    Duration.ofSeconds(10));
            if (kill.finished() && kill.exitCode() == 0) Thread.sleep(3000);
        } catch (IOException e) {
            // No dump then; the output so far is still shown.
        }
    }

    /** The end of what a child that did not finish wrote to one of its streams, headed by `what`. */
    private static String tail(String what, CompletableFuture<String> stream) {
        String text;
        try {
            text = stream.get(10, TimeUnit.SECONDS);
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
            text = "(not read)";
        } catch (ExecutionException | TimeoutException e) {
            text = "(not read: " + e + ")";
        }
        if (text.length() > SHOWN_CHARS) text = "..." + text.substring(text.length() - SHOWN_CHARS);
        return "--- its " + what + " ---\n" + text + (text.endsWith("\n") ? "" : "\n");
    }

    /** In the child: decodes the arguments and calls the main method of the class named first. */
    public static void main(String[] encoded) throws Throwable {
        Base64.Decoder decoder = Base64.getDecoder();
        String[] args = new String[encoded.length - 1];
        for (int i = 1; i < encoded.length; i++) {
            args[i - 1] = new String(decoder.decode(encoded[i]), StandardCharsets.UTF_8);
        }
        try {
            Class.forName(encoded[0]).getMethod("main", String[].class).invoke(null, (Object) args);
        } catch (InvocationTargetException e) {
            throw e.getCause();
        }
    }
}
