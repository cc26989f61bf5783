package com.velk.replication.tests;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.velk.replication.backend.lpq.LTideWire;
import com.velk.replication.testkit.Program;
import com.velk.replication.testkit.StartsLinuxPrograms;
import java.io.IOException;
import java.lang.reflect.Method;
import java.lang.reflect.Modifier;
import java.time.Duration;
import java.util.ArrayList;
import java.util.List;
import java.util.Set;
import java.util.TreeSet;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;

/**
 * The built library exports the JNI names of LTideWire's native methods and nothing else, and
 * every native has its export.
 */
@StartsLinuxPrograms
class ExportsTest {
    private static final String PREFIX = "Java_com_velk_replication_backend_lpq_LTideWire_";

    private static Set<String> exported;
    private static Set<String> natives;

    @BeforeAll
    static void readSymbols() throws IOException, InterruptedException {
        exported = definedDynamicSymbols(System.getProperty(LTideWire.LIBRARY_PROPERTY));
        natives = new TreeSet<>();
        for (Method method : LTideWire.class.getDeclaredMethods()) {
            if (Modifier.isNative(method.getModifiers())) natives.add(method.getName());
        }
    }

    @Test
    void everyExportIsTheJniNameOfANativeMethod() {
        Set<String> expected = new TreeSet<>();
        for (String name : natives) expected.add(PREFIX + jniShortName(name));
        Set<String> stray = new TreeSet<>(exported);
        stray.removeAll(expected);
        assertEquals(Set.of(), stray, "symbols exported that are no native method of LTideWire");
    }

    @Test
    void everyNativeIsExported() {
        Set<String> missing = new TreeSet<>();
        for (String name : natives) {
            if (!exported.contains(PREFIX + jniShortName(name))) missing.add(name);
        }
        assertEquals(Set.of(), missing, "natives without an export");
    }

    @Test
    void theBindingDeclaresAllEntryPoints() {
        assertEquals(244, natives.size());
    }

    @Test
    void jniShortNamesEscapeUnderscores() {
        assertEquals("lo_1open", jniShortName("lo_open"));
        assertEquals("PG_1COPYRES_1ATTRS_1get", jniShortName("PG_COPYRES_ATTRS_get"));
        assertEquals("PQexec", jniShortName("PQexec"));
    }

    /** The JNI short name of a method name: '_' is "_1", characters beyond [A-Za-z0-9] "_0xxxx". */
    static String jniShortName(String methodName) {
        StringBuilder name = new StringBuilder();
        for (char c : methodName.toCharArray()) {
            if (c == '_') {
                name.append("_1");
            } else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
                name.append(c);
            } else {
                name.append(String.format("_0%04x", (int) c));
            }
        }
        return name.toString();
    }

    /** The names of the dynamic symbols the library defines, as nm lists them. */
    private static Set<String> definedDynamicSymbols(String library)
            throws IOException, InterruptedException {
        assertTrue(library != null && !library.isEmpty(),
                "-D" + LTideWire.LIBRARY_PROPERTY + " names no library");
        List<String> command = List.of("nm", "-D", "--defined-only", library);
        Program.Output result = Program.run(new ProcessBuilder(command), Duration.ofSeconds(60));
        assertTrue(result.finished(), "nm did not finish");
        String output = result.output();
        assertEquals(0, result.exitCode(), String.join(" ", command) + ": " + output);
        Set<String> symbols = new TreeSet<>();
        List<String> malformed = new ArrayList<>();
        for (String line : output.lines().filter(text -> !text.isBlank()).toList()) {
            String[] fields = line.trim().split("\\s+");
        // "address type name"; a symbol without an address has only "type name".
            if (fields.length < 2) {
                malformed.add(line);
            } else {
                symbols.add(fields[fields.length - 1]);
            }
        }
        assertEquals(List.of(), malformed, "lines of nm not understood");
        return symbols;
    }
}
