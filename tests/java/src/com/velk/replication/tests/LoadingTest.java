package com.velk.replication.tests;

import static org.junit.jupiter.api.Assertions.assertEquals;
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
 * built jar (or only its classes) and this test's classes: the named file, then
 * java.library.path, then the jar's copy; and the error that lists what was tried.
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

    @Test
    void javaLibraryPathComesBeforeTheJarAndABrokenFileThereIsPassedOver() throws Exception {
        Path library = Path.of(System.getProperty("tidewire.library")).toRealPath();
        Path memory = Path.of(System.getProperty("tidewire.memory.library")).toRealPath();
        Path broken = emptyDirectory("broken");
        Files.writeString(broken.resolve(LIBRARY), "not a library");
        Path good = emptyDirectory("good");
        Files.copy(library, good.resolve(LIBRARY));
        Files.copy(memory, good.resolve(MEMORY_LIBRARY));

        String output = probe(builtJar(), "-Djava.library.path=" + good);
        assertEquals("origin: " + good.resolve(LIBRARY) + " (from java.library.path)",
                line(output, "origin: "));
        assertEquals("memory origin: " + good.resolve(MEMORY_LIBRARY) + " (from java.library.path)",
                line(output, "memory origin: "));

        output = probe(builtJar(), "-Djava.library.path=" + broken);
        assertTrue(line(output, "origin: ").contains("(extracted to"), output);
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
