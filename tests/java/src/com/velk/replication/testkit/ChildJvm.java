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
import java.util.regex.Pattern;

/**
 * Runs a main class in a child JVM with this JVM's class path, library properties and
 * -Xcheck:jni, so that a test can read exactly what the library wrote to standard error. The
 * environment (the database settings, a sanitizer preload) is inherited. A JNI warning or a
 * sanitizer report in the child's standard error fails the call. The child is started through
 * {@link Program}: its limit covers its start, and where a {@link HostLauncher} is named, the
 * launcher starts it (and the child is told of the launcher too).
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
                new String[] {"tidewire.library", "tidewire.memory.library", "tidewire.testkit", LAUNCHER_PROPERTY,
                    HostLauncher.PROPERTY}) {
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
        Duration limit = Duration.ofSeconds(Long.getLong(TIMEOUT_PROPERTY, 120));
        try {
            Program.Outcome outcome = Program.execute(command, System.getenv(), null, false, limit, true);
            if (!outcome.finished()) {
                throw new IllegalStateException("child JVM did not finish (" + outcome.note() + "): " + command + "\n"
                        + tail("standard output, with its threads", outcome.stdoutText())
                        + tail("standard error", outcome.stderrText()));
            }
            String stdout = outcome.stdoutText().replace(System.lineSeparator(), "\n");
            Result result = new Result(outcome.exitCode(), stdout, outcome.stderrText());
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

    /** The end of what a child that did not finish wrote to one of its streams, headed by `what`. */
    private static String tail(String what, String text) {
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
