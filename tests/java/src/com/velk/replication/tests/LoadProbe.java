package com.velk.replication.tests;

import com.velk.replication.backend.lpq.LTideWire;
import com.velk.replication.backend.lpq.NativeMemory;
import java.io.File;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.Arrays;

/**
 * Main class of the child JVMs of {@link LoadingTest}: loads both libraries and prints where they
 * came from and what the temporary directory holds afterwards, or the loading error.
 */
public final class LoadProbe {
    private LoadProbe() {}

    public static void main(String[] args) throws Exception {
        try {
            System.out.println("origin: " + LTideWire.libraryOrigin());
            System.out.println("memory origin: " + NativeMemory.libraryOrigin());
        } catch (UnsatisfiedLinkError e) {
            System.out.println("error: " + e.getMessage());
            return;
        }
        String[] left = new File(System.getProperty("java.io.tmpdir")).list();
        Arrays.sort(left);
        System.out.println("temporary files: " + String.join(",", left));
        // The extracted copy stays mapped after its file is gone.
        Path maps = Path.of("/proc/self/maps");
        if (Files.exists(maps)) {
            for (String line : Files.readAllLines(maps)) {
                if (!line.contains("libtidewire-")) continue;
                System.out.println("mapped: " + line.substring(line.indexOf('/')));
                // The permissions of the removed file, through the mapping that still holds it.
                Path mapping = Path.of("/proc/self/map_files", line.substring(0, line.indexOf(' ')));
                System.out.println("mode: " + java.nio.file.attribute.PosixFilePermissions.toString(
                        Files.getPosixFilePermissions(mapping)));
            }
        }
    }
}
