package com.velk.replication.backend.lpq;

import java.io.File;
import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.net.URL;
import java.nio.file.FileSystems;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.LinkOption;
import java.nio.file.StandardOpenOption;
import java.nio.file.attribute.FileAttribute;
import java.nio.file.attribute.PosixFilePermissions;
import java.util.ArrayList;
import java.util.List;
import java.util.Locale;

/**
 * Finds and loads a native library of this package, in this order:
 *
 * <ol>
 *   <li>the file that a system property names, if it is set; then nothing else is tried, so a
 *       misnamed file is reported rather than silently replaced by another copy;
 *   <li>the library's platform file name ({@code libtidewire.so}, {@code tidewire.dll}) in each
 *       directory of {@code java.library.path}, the first that exists;
 *   <li>the copy inside the jar at {@code /native/<os>-<arch>/<file name>}, extracted to a new
 *       temporary file that only the owner can read and write, loaded with {@code System.load},
 *       and removed: at once where the system keeps a loaded file mapped after its removal; on
 *       Windows, which keeps it in use, by the next JVM that extracts a copy there once no JVM
 *       uses it any more.
 * </ol>
 *
 * When nothing could be loaded, the {@link UnsatisfiedLinkError} says what was tried and why each
 * step failed.
 */
final class NativeLoader {
    /** System property naming the directory for extracted copies; java.io.tmpdir by default. */
    static final String TEMPORARY_DIRECTORY_PROPERTY = "tidewire.tmpdir";

    private NativeLoader() {}

    /**
     * Loads the library {@code name} (as {@code System.loadLibrary} names it) and returns where it
     * came from.
     */
    static String load(String name, String property) {
        String file = System.getProperty(property);
        if (file != null && !file.isEmpty()) {
            String path = new File(file).getAbsolutePath();
            try {
                System.load(path);
                return path + " (from -D" + property + ")";
            } catch (UnsatisfiedLinkError e) {
                throw failure(name, List.of("-D" + property + "=" + file + ": " + e.getMessage()), e);
            }
        }

        List<String> tried = new ArrayList<>();
        tried.add("-D" + property + ": not set");
        String fileName = System.mapLibraryName(name);
        UnsatisfiedLinkError cause = null;
        String libraryPath = System.getProperty("java.library.path", "");
        boolean found = false;
        for (String directory : libraryPath.split(File.pathSeparator)) {
            if (directory.isEmpty()) continue;
            File candidate = new File(directory, fileName);
            if (!candidate.isFile()) continue;
            found = true;
            try {
                System.load(candidate.getAbsolutePath());
                return candidate.getAbsolutePath() + " (from java.library.path)";
            } catch (UnsatisfiedLinkError e) {
                tried.add(candidate.getAbsolutePath() + ": " + e.getMessage());
                cause = e;
            }
        }
        if (!found) tried.add("java.library.path (" + libraryPath + "): no " + fileName);

        String resource = "/native/" + platform() + "/" + fileName;
        URL url = NativeLoader.class.getResource(resource);
        if (url == null) {
            tried.add("jar resource " + resource + ": not in " + codeSource());
        } else {
            try {
                return loadFromJar(url, resource, fileName);
            } catch (IOException e) {
                tried.add(url + ": could not extract it: " + e);
            } catch (UnsatisfiedLinkError e) {
                tried.add(url + ": " + e.getMessage());
                cause = e;
            }
        }
        throw failure(name, tried, cause);
    }

    private static String loadFromJar(URL url, String resource, String fileName) throws IOException {
        String dot = fileName.lastIndexOf('.') >= 0 ? fileName.substring(fileName.lastIndexOf('.')) : "";
        String prefix = fileName.substring(0, fileName.length() - dot.length()) + "-";
        String directory = System.getProperty(TEMPORARY_DIRECTORY_PROPERTY);
        if (directory == null || directory.isEmpty()) directory = System.getProperty("java.io.tmpdir");
        boolean posix = FileSystems.getDefault().supportedFileAttributeViews().contains("posix");
        // Created with owner-only permissions from the start, under a new random name, so that no
        // other user can read, replace or change the copy before it is loaded.
        FileAttribute<?>[] ownerOnly = posix
                ? new FileAttribute<?>[] {PosixFilePermissions.asFileAttribute(PosixFilePermissions.fromString("rwx------"))}
                : new FileAttribute<?>[0];
        if (!posix) removeStaleCopies(Path.of(directory), prefix, dot);
        Path copy = Files.createTempFile(Path.of(directory), prefix, dot, ownerOnly);
        boolean loaded = false;
        try {
            // Written into the file just created: Files.copy with REPLACE_EXISTING would remove it
            // and create another one under the same name with the default, wider permissions.
            try (InputStream in = NativeLoader.class.getResourceAsStream(resource);
                    OutputStream out = Files.newOutputStream(copy, StandardOpenOption.WRITE,
                            StandardOpenOption.TRUNCATE_EXISTING, LinkOption.NOFOLLOW_LINKS)) {
                if (in == null) throw new IOException("resource vanished");
                in.transferTo(out);
            }
            System.load(copy.toAbsolutePath().toString());
            loaded = true;
            return url + " (extracted to " + copy + ")";
        } finally {
            // A loaded library stays mapped after its file is removed, except on Windows, which
            // keeps the file in use until the process has ended, when the JVM can no longer remove
            // it: a marker asks the next JVM that extracts a copy there to remove it.
            if (!loaded || posix) {
                Files.deleteIfExists(copy);
            } else {
                Files.createFile(copy.resolveSibling(copy.getFileName() + STALE_MARKER));
            }
        }
    }

    /** Beside a copy that a JVM has loaded and could not remove: remove it once no JVM uses it. */
    static final String STALE_MARKER = ".loaded";

    /**
     * Removes the copies that earlier JVMs loaded and marked. A copy that a running JVM still uses
     * cannot be removed and stays marked; one that is not marked yet may be about to be loaded
     * and is left alone.
     */
    private static void removeStaleCopies(Path directory, String prefix, String suffix) {
        try (var markers = Files.newDirectoryStream(directory, prefix + "*" + suffix + STALE_MARKER)) {
            for (Path marker : markers) {
                String name = marker.getFileName().toString();
                Path copy = marker.resolveSibling(name.substring(0, name.length() - STALE_MARKER.length()));
                try {
                    Files.deleteIfExists(copy);
                    Files.deleteIfExists(marker);
                } catch (IOException stillInUse) {
                    // Loaded by a JVM that is still running; a later one removes it.
                }
            }
        } catch (IOException | RuntimeException e) {
            // Only housekeeping: extracting the new copy does not depend on it.
        }
    }

    /** The platform directory of the jar's native copies: {@code linux-x86_64}, {@code windows-x86}... */
    static String platform() {
        String os = System.getProperty("os.name", "").toLowerCase(Locale.ROOT);
        if (os.startsWith("windows")) {
            os = "windows";
        } else if (os.startsWith("mac") || os.startsWith("darwin")) {
            os = "macos";
        } else {
            os = os.replaceAll("[^a-z0-9]+", "");
        }
        String arch = System.getProperty("os.arch", "").toLowerCase(Locale.ROOT);
        switch (arch) {
            case "amd64":
            case "x86_64":
            case "x86-64":
                arch = "x86_64";
                break;
            case "x86":
            case "i386":
            case "i486":
            case "i586":
            case "i686":
                arch = "x86";
                break;
            case "aarch64":
            case "arm64":
                arch = "aarch64";
                break;
            default:
                arch = arch.replaceAll("[^a-z0-9_]+", "");
        }
        return os + "-" + arch;
    }

    private static String codeSource() {
        var source = NativeLoader.class.getProtectionDomain().getCodeSource();
        return source != null && source.getLocation() != null ? source.getLocation().toString() : "the class path";
    }

    private static UnsatisfiedLinkError failure(String name, List<String> tried, Throwable cause) {
        UnsatisfiedLinkError error = new UnsatisfiedLinkError(
                "could not load the " + name + " library; tried: " + String.join("; ", tried));
        if (cause != null) error.initCause(cause);
        return error;
    }
}
