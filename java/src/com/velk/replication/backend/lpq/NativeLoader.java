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
 *       misnamed file is reported rather than silently replaced by another copy. For the companion
 *       library {@code tidewire_memory}, when its own property is not set, the file beside the one
 *       that {@code tidewire.library} names ({@code libtidewire_memory.so} beside
 *       {@code libtidewire.so}) if there is one;
 *   <li>the copy inside the jar at {@code /native/<os>-<arch>/<file name>}, extracted to a new
 *       temporary file that only the owner can read and write, loaded with {@code System.load},
 *       and removed: at once where the system keeps a loaded file mapped after its removal; on
 *       Windows, which keeps it in use, by the next JVM that extracts a copy there once no JVM
 *       uses it any more;
 *   <li>only when the jar carries nothing for this platform (a jar of the classes alone, as a
 *       system package installs it beside its libraries), the library's platform file name
 *       ({@code libtidewire.so}, {@code tidewire.dll}) in each directory of
 *       {@code java.library.path}, the first that loads.
 * </ol>
 *
 * A library of another version than these classes is never loaded, whichever step finds it: its
 * version is read from the file first (the SONAME of an ELF library, the version resource of a
 * DLL; see {@link LibraryVersion}) and a library whose version differs, or that carries none, is
 * refused. When nothing could be loaded, the {@link UnsatisfiedLinkError} says what was tried and
 * why each step failed, with both versions for a refused library.
 */
final class NativeLoader {
    /** System property naming the directory for extracted copies; java.io.tmpdir by default. */
    static final String TEMPORARY_DIRECTORY_PROPERTY = "tidewire.tmpdir";

    private NativeLoader() {}

    /**
     * Loads the library {@code name} (as {@code System.loadLibrary} names it) and returns where it
     * came from.
     *
     * @param property the system property that names the file to load
     * @param besideProperty when {@code property} is not set, a system property naming another
     *     library of this package, beside which this one is loaded; null for none
     */
    static String load(String name, String property, String besideProperty) {
        String file = System.getProperty(property);
        if (file != null && !file.isEmpty()) {
            return loadNamed(name, new File(file).getAbsoluteFile(), "-D" + property + "=" + file, "from -D" + property);
        }
        List<String> tried = new ArrayList<>();
        tried.add("-D" + property + ": not set");
        String other = besideProperty == null ? null : System.getProperty(besideProperty);
        if (other != null && !other.isEmpty()) {
            // A file there is the one meant: it loads or is reported. Without one the search
            // goes on, and its version check keeps a copy of another version out.
            File beside = besideFile(new File(other).getAbsoluteFile(), name);
            if (beside.exists()) {
                return loadNamed(name, beside, "-D" + property + " not set, so " + beside + " beside -D" + besideProperty,
                        "beside -D" + besideProperty);
            }
            tried.add(beside + " beside -D" + besideProperty + ": no such file");
        }

        String fileName = System.mapLibraryName(name);
        String resource = "/native/" + platform() + "/" + fileName;
        URL url = NativeLoader.class.getResource(resource);
        if (url != null) {
            // The jar's own copy is what these classes were packed with: a failure to load it is
            // reported, not covered up by some other copy on the library path.
            try {
                return loadFromJar(url, resource, fileName);
            } catch (IOException e) {
                tried.add(url + ": could not extract it: " + e);
                throw failure(name, tried, null);
            } catch (UnsatisfiedLinkError e) {
                tried.add(url + ": " + e.getMessage());
                throw failure(name, tried, e);
            }
        }
        tried.add("jar resource " + resource + ": not in " + codeSource());

        UnsatisfiedLinkError cause = null;
        String libraryPath = System.getProperty("java.library.path", "");
        boolean found = false;
        for (String directory : libraryPath.split(File.pathSeparator)) {
            if (directory.isEmpty()) continue;
            File candidate = new File(directory, fileName);
            if (!candidate.isFile()) continue;
            found = true;
            try {
                loadChecked(candidate.toPath());
                return candidate.getAbsolutePath() + " (from java.library.path)";
            } catch (UnsatisfiedLinkError e) {
                tried.add(candidate.getAbsolutePath() + ": " + e.getMessage());
                cause = e;
            }
        }
        if (!found) tried.add("java.library.path (" + libraryPath + "): no " + fileName);
        throw failure(name, tried, cause);
    }

    private static String loadNamed(String name, File file, String what, String how) {
        try {
            loadChecked(file.toPath());
            return file.getPath() + " (" + how + ")";
        } catch (UnsatisfiedLinkError e) {
            throw failure(name, List.of(what + ": " + e.getMessage()), e);
        }
    }

    /**
     * The file of library {@code name} beside {@code other}, a library of this package: its name
     * with {@code name} in place of the last "tidewire" ({@code libtidewire.so.0.1.0} gives
     * {@code libtidewire_memory.so.0.1.0}), or the platform name of {@code name} if there is none.
     */
    static File besideFile(File other, String name) {
        String otherName = other.getName();
        int at = otherName.lastIndexOf("tidewire");
        String fileName = at < 0 ? System.mapLibraryName(name)
                : otherName.substring(0, at) + name + otherName.substring(at + "tidewire".length());
        return new File(other.getParentFile(), fileName);
    }

    /**
     * Loads {@code file} if it carries the version of these classes.
     *
     * @throws UnsatisfiedLinkError if it does not, or if it could not be loaded
     */
    private static void loadChecked(Path file) {
        String version;
        try {
            version = LibraryVersion.of(file);
        } catch (IOException e) {
            throw new UnsatisfiedLinkError("could not read it: " + e);
        } catch (LibraryVersion.Unreadable e) {
            throw new UnsatisfiedLinkError("refused: it carries no tidewire version (" + e.getMessage()
                    + "), and the classes are version " + BuildVersion.VERSION);
        }
        if (!version.equals(BuildVersion.VERSION)) {
            throw new UnsatisfiedLinkError("refused: the library is version " + version + ", the classes are version "
                    + BuildVersion.VERSION + "; a library works only with the classes of its own version");
        }
        System.load(file.toAbsolutePath().toString());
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
            loadChecked(copy);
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
