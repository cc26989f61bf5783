package com.velk.replication.tests;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.velk.replication.testkit.ChildJvm;
import com.velk.replication.testkit.Program;
import java.io.IOException;
import java.io.InputStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.time.Duration;
import java.util.ArrayList;
import java.util.List;
import java.util.jar.JarEntry;
import java.util.jar.JarFile;
import java.util.jar.JarOutputStream;
import java.util.stream.Collectors;
import java.util.stream.Stream;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

/**
 * How LTideWire and NativeMemory find their libraries, in child JVMs whose class path holds the
 * built jar (or only its classes) and this test's classes: the named file, then the jar's copy,
 * then java.library.path only for a jar without libraries; the refusal of a library of another
 * version at every step (the build makes both libraries once more as version 99.0.0); and the
 * error that lists what was tried. A system-wide install is a temporary java.library.path folder,
 * so what the machine has installed plays no part.
 */
class LoadingTest {
    /** The jar's directory for this JVM's platform, as the loader names it. */
    private static final String PLATFORM = platform();
    private static final String LIBRARY = System.mapLibraryName("tidewire");
    private static final String MEMORY_LIBRARY = System.mapLibraryName("tidewire_memory");

    private static String platform() {
        String os = System.getProperty("os.name").toLowerCase(java.util.Locale.ROOT);
        String arch = System.getProperty("os.arch");
        return (os.startsWith("windows") ? "windows" : os) + "-"
                + (arch.equals("amd64") || arch.equals("x86_64") ? "x86_64" : arch.matches("i.86|x86") ? "x86" : arch);
    }

    @TempDir
    Path temporary;

    private static Path builtJar() {
        for (String entry : System.getProperty("java.class.path").split(java.io.File.pathSeparator)) {
            if (entry.endsWith("tidewire.jar")) return Path.of(entry).toAbsolutePath();
        }
        throw new IllegalStateException("tidewire.jar is not on the class path");
    }

    private static String testClasses() throws Exception {
        return Path.of(LoadProbe.class.getProtectionDomain().getCodeSource().getLocation().toURI()).toString();
    }

    /** Runs LoadProbe with the given class path entry besides the test classes and options. */
    private String probe(Path bindingClassPath, String... options) throws Exception {
        Path tmp = Files.createDirectories(temporary.resolve("tmp"));
        List<String> command = new ArrayList<>();
        command.add(ChildJvm.launcher());
        command.add("-Djava.io.tmpdir=" + tmp);
        command.addAll(List.of(options));
        command.add("-cp");
        command.add(testClasses() + java.io.File.pathSeparator + bindingClassPath);
        command.add(LoadProbe.class.getName());
        Program.Output result = Program.run(new ProcessBuilder(command), Duration.ofSeconds(120));
        assertTrue(result.finished(), "child JVM did not finish");
        assertEquals(0, result.exitCode(), result.output());
        return result.output();
    }

    private Path emptyDirectory(String name) throws IOException {
        return Files.createDirectories(temporary.resolve(name));
    }

    /** The jar's classes without its native libraries, as a directory. */
    private Path classesOnly() throws IOException {
        if (Files.isDirectory(temporary.resolve("classes"))) return temporary.resolve("classes");
        Path classes = emptyDirectory("classes");
        try (JarFile jar = new JarFile(builtJar().toFile())) {
            for (JarEntry entry : jar.stream().toList()) {
                if (entry.isDirectory() || !entry.getName().endsWith(".class")) continue;
                Path target = classes.resolve(entry.getName());
                Files.createDirectories(target.getParent());
                try (InputStream in = jar.getInputStream(entry)) {
                    Files.copy(in, target);
                }
            }
        }
        return classes;
    }

    private static String line(String output, String prefix) {
        return output.lines().filter(l -> l.startsWith(prefix)).findFirst().orElse("(no line " + prefix + ")");
    }

    @Test
    void theJarCarriesTheLibrariesAndTheVersion() throws IOException {
        try (JarFile jar = new JarFile(builtJar().toFile())) {
            for (String library : List.of(LIBRARY, MEMORY_LIBRARY)) {
                JarEntry entry = jar.getJarEntry("native/" + PLATFORM + "/" + library);
                assertTrue(entry != null && entry.getSize() > 0, library + " is not in the jar");
            }
            var attributes = jar.getManifest().getMainAttributes();
            assertEquals("tidewire", attributes.getValue("Implementation-Title"));
            assertTrue(attributes.getValue("Implementation-Version").matches("\\d+\\.\\d+\\.\\d+"),
                    attributes.getValue("Implementation-Version"));
            assertEquals("com.velk.replication.backend.lpq", attributes.getValue("Automatic-Module-Name"));
        }
    }

    @Test
    void withoutPropertiesTheJarsCopyIsLoadedAndItsFileRemoved() throws Exception {
        String output = probe(builtJar(), "-Djava.library.path=" + emptyDirectory("empty"));
        assertTrue(line(output, "origin: ").startsWith("origin: jar:file:"), output);
        assertTrue(line(output, "origin: ").contains("!/native/" + PLATFORM + "/" + LIBRARY + " (extracted to "
                + temporary.resolve("tmp")), output);
        assertTrue(line(output, "memory origin: ").contains("/" + MEMORY_LIBRARY + " (extracted to"), output);
        if (!PLATFORM.startsWith("windows")) {
            // Removed once loaded; the mapping stays.
            assertEquals("temporary files: ", line(output, "temporary files:"), "extracted copies left behind");
            assertTrue(line(output, "mapped: ").endsWith("(deleted)"), output);
            // Only its owner could ever read or replace it.
            assertTrue(output.lines().filter(l -> l.startsWith("mode: ")).allMatch(l -> l.equals("mode: rwx------"))
                    && output.contains("mode: "), output);
        }
        if (!PLATFORM.startsWith("windows")) {
            assertEquals(List.of(), listTemporary(), "extracted copies left after the JVM's exit");
        } else {
            // Windows keeps a loaded file in use until the process has ended: the next JVM that
            // extracts a copy removes the earlier ones, and leaves its own marked.
            List<Path> first = listTemporary();
            assertEquals(4, first.size(), "the two copies and their markers: " + first);
            probe(builtJar(), "-Djava.library.path=" + emptyDirectory("empty"));
            List<Path> second = listTemporary();
            assertEquals(4, second.size(), second.toString());
            for (Path earlier : first) assertTrue(!second.contains(earlier), earlier + " was not removed");
        }
    }

    /** The jar directories of the platforms the loader knows, this JVM's among them. */
    private static final List<String> PLATFORMS =
            List.of("linux-x86_64", "linux-x86", "linux-aarch64", "windows-x86_64", "windows-x86", "macos-aarch64");

    @Test
    void fromAJarOfSeveralPlatformsTheCopyOfThisJvmsPlatformIsLoaded() throws Exception {
        // The built jar's classes and this platform's libraries, beside files of the same names
        // under every other platform's directory that no JVM can load: loading any of those fails.
        Path jar = temporary.resolve("several-platforms.jar");
        try (JarFile built = new JarFile(builtJar().toFile());
                JarOutputStream out = new JarOutputStream(Files.newOutputStream(jar), built.getManifest())) {
            for (JarEntry entry : built.stream().toList()) {
                String name = entry.getName();
                if (entry.isDirectory() || name.startsWith("META-INF/")) continue;
                if (name.startsWith("native/") && !name.startsWith("native/" + PLATFORM + "/")) continue;
                out.putNextEntry(new JarEntry(name));
                try (InputStream in = built.getInputStream(entry)) {
                    in.transferTo(out);
                }
                out.closeEntry();
            }
            assertTrue(PLATFORMS.contains(PLATFORM), PLATFORM + " is not among " + PLATFORMS);
            for (String other : PLATFORMS) {
                if (other.equals(PLATFORM)) continue;
                for (String library : List.of(LIBRARY, MEMORY_LIBRARY)) {
                    out.putNextEntry(new JarEntry("native/" + other + "/" + library));
                    out.write(("not a library: the " + other + " copy").getBytes(StandardCharsets.UTF_8));
                    out.closeEntry();
                }
            }
        }
        String output = probe(jar, "-Djava.library.path=" + emptyDirectory("empty"));
        assertTrue(line(output, "origin: ").contains("several-platforms.jar!/native/" + PLATFORM + "/" + LIBRARY
                + " (extracted to "), output);
        assertTrue(line(output, "memory origin: ").contains("several-platforms.jar!/native/" + PLATFORM + "/"
                + MEMORY_LIBRARY + " (extracted to "), output);
    }

    private List<Path> listTemporary() throws IOException {
        try (Stream<Path> left = Files.list(temporary.resolve("tmp"))) {
            return left.sorted().collect(Collectors.toList());
        }
    }

    /** The version of these classes: the jar's manifest says it. */
    private static String version() throws IOException {
        try (JarFile jar = new JarFile(builtJar().toFile())) {
            return jar.getManifest().getMainAttributes().getValue("Implementation-Version");
        }
    }

    /** The other version's libraries, as the build makes them beside this version's. */
    private static final String OTHER_VERSION = "99.0.0";

    private static Path otherVersion() {
        String folder = System.getProperty("tidewire.test.other-version");
        assertNotNull(folder, "-Dtidewire.test.other-version names no folder");
        return Path.of(folder);
    }

    /** A folder of this version's two libraries under their platform names, as a system-wide install has them. */
    private Path thisVersionInstalled(String name) throws IOException {
        Path folder = emptyDirectory(name);
        Files.copy(Path.of(System.getProperty("tidewire.library")).toRealPath(), folder.resolve(LIBRARY));
        Files.copy(Path.of(System.getProperty("tidewire.memory.library")).toRealPath(), folder.resolve(MEMORY_LIBRARY));
        return folder;
    }

    /** The same of the other version. */
    private Path otherVersionInstalled(String name) throws IOException {
        Path folder = emptyDirectory(name);
        Files.copy(otherVersion().resolve(LIBRARY).toRealPath(), folder.resolve(LIBRARY));
        Files.copy(otherVersion().resolve(MEMORY_LIBRARY).toRealPath(), folder.resolve(MEMORY_LIBRARY));
        return folder;
    }

    /** The refusal of a library of the other version, as the error gives it. */
    private static String refusal() throws IOException {
        return "refused: the library is version " + OTHER_VERSION + ", the classes are version " + version();
    }

    @Test
    void aSystemWideInstallIsNotUsedWhileTheJarCarriesTheLibraries() throws Exception {
        // The jar's own copy comes before java.library.path, whether what is installed there is
        // of this version or another.
        for (Path installed : List.of(thisVersionInstalled("same"), otherVersionInstalled("other"))) {
            String output = probe(builtJar(), "-Djava.library.path=" + installed);
            assertTrue(line(output, "origin: ").contains("(extracted to"), output);
            assertTrue(line(output, "memory origin: ").contains("(extracted to"), output);
        }
    }

    @Test
    void withoutLibrariesInTheJarJavaLibraryPathIsSearchedAndOtherVersionsThereArePassedOver() throws Exception {
        Path same = thisVersionInstalled("same");
        Path other = otherVersionInstalled("other");
        Path broken = emptyDirectory("broken");
        Files.writeString(broken.resolve(LIBRARY), "not a library");
        Files.writeString(broken.resolve(MEMORY_LIBRARY), "not a library");
        String path = broken + java.io.File.pathSeparator + other + java.io.File.pathSeparator + same;

        String output = probe(classesOnly(), "-Djava.library.path=" + path);
        assertEquals("origin: " + same.resolve(LIBRARY) + " (from java.library.path)", line(output, "origin: "));
        assertEquals("memory origin: " + same.resolve(MEMORY_LIBRARY) + " (from java.library.path)",
                line(output, "memory origin: "));

        // Only the other version there: refused, and the error names both versions.
        String error = line(probe(classesOnly(), "-Djava.library.path=" + other), "error: ");
        assertTrue(error.contains(other.resolve(LIBRARY) + ": " + refusal()), error);
    }

    @Test
    void aLibraryOfAnotherVersionIsNeverLoaded() throws Exception {
        Path other = otherVersion();
        Path same = thisVersionInstalled("same");
        // A jar whose own copies are of the other version, beside this version on java.library.path.
        Path otherJar = classesOnly();
        Path platformFolder = Files.createDirectories(otherJar.resolve("native").resolve(PLATFORM));
        Files.copy(other.resolve(LIBRARY).toRealPath(), platformFolder.resolve(LIBRARY));
        Files.copy(other.resolve(MEMORY_LIBRARY).toRealPath(), platformFolder.resolve(MEMORY_LIBRARY));

        record Case(String what, Path classPath, List<String> options, String expected) {}
        List<Case> cases = List.of(
                new Case("tidewire.library", builtJar(),
                        List.of("-Dtidewire.library=" + other.resolve(LIBRARY), "-Djava.library.path=" + same),
                        "-Dtidewire.library=" + other.resolve(LIBRARY) + ": " + refusal()),
                new Case("the companion beside tidewire.library", builtJar(),
                        List.of("-Dtidewire.library=" + same.resolve(LIBRARY),
                                "-Dtidewire.memory.library=" + other.resolve(MEMORY_LIBRARY)),
                        "-Dtidewire.memory.library=" + other.resolve(MEMORY_LIBRARY) + ": " + refusal()),
                new Case("the jar's copy", otherJar, List.of("-Djava.library.path=" + same),
                        "/native/" + PLATFORM + "/" + LIBRARY + ": " + refusal()));
        for (Case c : cases) {
            String error = line(probe(c.classPath(), c.options().toArray(String[]::new)), "error: ");
            assertTrue(error.startsWith("error: could not load the "), c.what() + ": " + error);
            assertTrue(error.contains(c.expected()), c.what() + ": " + error);
            // Nothing else was tried in its place.
            assertTrue(!error.contains("java.library.path") && !error.contains(same.toString()), c.what() + ": " + error);
        }
    }

    @Test
    void theCompanionIsTheFileBesideTheNamedLibrary() throws Exception {
        Path same = thisVersionInstalled("same");
        String output = probe(builtJar(), "-Dtidewire.library=" + same.resolve(LIBRARY),
                "-Djava.library.path=" + otherVersionInstalled("other"));
        assertEquals("origin: " + same.resolve(LIBRARY) + " (from -Dtidewire.library)", line(output, "origin: "));
        assertEquals("memory origin: " + same.resolve(MEMORY_LIBRARY) + " (beside -Dtidewire.library)",
                line(output, "memory origin: "));

        // A broken file there is reported, with no other copy in its place.
        Path broken = emptyDirectory("broken");
        Files.copy(same.resolve(LIBRARY), broken.resolve(LIBRARY));
        Files.writeString(broken.resolve(MEMORY_LIBRARY), "not a library");
        output = probe(builtJar(), "-Dtidewire.library=" + broken.resolve(LIBRARY));
        String error = line(output, "error: ");
        assertTrue(error.startsWith("error: could not load the tidewire_memory library; tried: -Dtidewire.memory.library"
                + " not set, so " + broken.resolve(MEMORY_LIBRARY) + " beside -Dtidewire.library: refused: it carries"
                + " no tidewire version"), error);

        // None there: the search goes on, to the jar's copy, or without one to java.library.path,
        // where the other version is refused.
        Path alone = emptyDirectory("alone");
        Files.copy(same.resolve(LIBRARY), alone.resolve(LIBRARY));
        output = probe(builtJar(), "-Dtidewire.library=" + alone.resolve(LIBRARY));
        assertTrue(line(output, "memory origin: ").contains("(extracted to"), output);
        Path other = otherVersionInstalled("other-only");
        error = line(probe(classesOnly(), "-Dtidewire.library=" + alone.resolve(LIBRARY), "-Djava.library.path=" + other),
                "error: ");
        assertTrue(error.contains(alone.resolve(MEMORY_LIBRARY) + " beside -Dtidewire.library: no such file"), error);
        assertTrue(error.contains(other.resolve(MEMORY_LIBRARY) + ": " + refusal()), error);
    }

    @Test
    void nothingToLoadListsEveryStepTried() throws Exception {
        Path empty = emptyDirectory("empty");
        String error = line(probe(classesOnly(), "-Djava.library.path=" + empty), "error: ");
        assertTrue(error.startsWith("error: could not load the tidewire library; tried: "), error);
        assertTrue(error.contains("-Dtidewire.library: not set"), error);
        assertTrue(error.contains("java.library.path (" + empty + "): no " + LIBRARY), error);
        assertTrue(error.contains("jar resource /native/" + PLATFORM + "/" + LIBRARY + ": not in file:"), error);
    }

    @Test
    void aNamedFileIsTheOnlyOneTried() throws Exception {
        Path missing = temporary.resolve("missing").resolve(LIBRARY);
        String error = line(probe(builtJar(), "-Dtidewire.library=" + missing), "error: ");
        assertTrue(error.startsWith("error: could not load the tidewire library; tried: -Dtidewire.library="
                + missing + ": "), error);
        assertTrue(!error.contains("java.library.path") && !error.contains("jar resource"), error);
    }
}
