package com.velk.replication.backend.lpq;

import java.io.IOException;
import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;

/**
 * Reads the version a native library file carries, without loading it: loading runs the
 * library's initialisers and binds its entry points, so a library of another version must be
 * refused before that.
 *
 * <ul>
 *   <li>An ELF shared object (Linux) carries it in its SONAME, {@code libtidewire.so.0.1.0}: the
 *       {@code DT_SONAME} entry of its dynamic section.
 *   <li>A Windows DLL carries it in its version resource: the file version of the
 *       {@code VS_FIXEDFILEINFO} in its {@code .rsrc} section, {@code 0.1.0.0}.
 * </ul>
 *
 * Neither needs anything exported from the library.
 */
final class LibraryVersion {
    private LibraryVersion() {}

    /** The version is not there or the file is no library this class can read. */
    static final class Unreadable extends Exception {
        private static final long serialVersionUID = 1L;

        Unreadable(String message) {
            super(message);
        }
    }

    /** Largest file read: a library of this project is far smaller. */
    private static final long MAXIMUM_SIZE = 256L << 20;

    /**
     * The version of the library {@code file}, {@code major.minor.patch}.
     *
     * @throws Unreadable if the file carries no version that could be read
     */
    static String of(Path file) throws IOException, Unreadable {
        long size = Files.size(file);
        if (size > MAXIMUM_SIZE) throw new Unreadable("it is " + size + " bytes, too large for a library");
        return of(Files.readAllBytes(file));
    }

    static String of(byte[] bytes) throws Unreadable {
        ByteBuffer file = ByteBuffer.wrap(bytes);
        try {
            if (bytes.length >= 4 && bytes[0] == 0x7f && bytes[1] == 'E' && bytes[2] == 'L' && bytes[3] == 'F') {
                return versionInSoname(elfSoname(file));
            }
            if (bytes.length >= 2 && bytes[0] == 'M' && bytes[1] == 'Z') return peFileVersion(file);
        } catch (IndexOutOfBoundsException | IllegalArgumentException e) {
            throw new Unreadable("it is truncated or malformed");
        }
        throw new Unreadable("it is neither an ELF shared object nor a Windows DLL");
    }

    /** The SONAME from the dynamic section, found through the section headers. */
    private static String elfSoname(ByteBuffer file) throws Unreadable {
        boolean wide = file.get(4) == 2;
        file.order(file.get(5) == 2 ? ByteOrder.BIG_ENDIAN : ByteOrder.LITTLE_ENDIAN);
        long sectionTable = wide ? file.getLong(0x28) : Integer.toUnsignedLong(file.getInt(0x20));
        int entrySize = Short.toUnsignedInt(file.getShort(wide ? 0x3a : 0x2e));
        int sections = Short.toUnsignedInt(file.getShort(wide ? 0x3c : 0x30));
        for (int i = 0; i < sections; i++) {
            int header = Math.toIntExact(sectionTable + (long) i * entrySize);
            if (file.getInt(header + 4) != 6) continue; // SHT_DYNAMIC
            long offset = word(file, header + (wide ? 0x18 : 0x10), wide);
            long size = word(file, header + (wide ? 0x20 : 0x14), wide);
            int link = file.getInt(header + (wide ? 0x28 : 0x18));
            int stringsHeader = Math.toIntExact(sectionTable + (long) link * entrySize);
            long strings = word(file, stringsHeader + (wide ? 0x18 : 0x10), wide);
            int entry = wide ? 16 : 8;
            for (long at = offset; at + entry <= offset + size; at += entry) {
                long tag = word(file, Math.toIntExact(at), wide);
                if (tag == 0) break; // DT_NULL
                if (tag == 14) { // DT_SONAME
                    return zeroTerminated(file, Math.toIntExact(strings + word(file, Math.toIntExact(at) + entry / 2, wide)));
                }
            }
            throw new Unreadable("it has no SONAME");
        }
        throw new Unreadable("it has no dynamic section");
    }

    private static long word(ByteBuffer file, int at, boolean wide) {
        return wide ? file.getLong(at) : Integer.toUnsignedLong(file.getInt(at));
    }

    private static String zeroTerminated(ByteBuffer file, int at) {
        int end = at;
        while (file.get(end) != 0) end++;
        return new String(file.array(), at, end - at, StandardCharsets.UTF_8);
    }

    /** {@code libtidewire.so.0.1.0} gives 0.1.0. */
    static String versionInSoname(String soname) throws Unreadable {
        int so = soname.indexOf(".so.");
        if (so < 0 || so + 4 == soname.length()) throw new Unreadable("its SONAME " + soname + " carries no version");
        return soname.substring(so + 4);
    }

    /** The file version of the version resource: the first VS_FIXEDFILEINFO in {@code .rsrc}. */
    private static String peFileVersion(ByteBuffer file) throws Unreadable {
        file.order(ByteOrder.LITTLE_ENDIAN);
        int pe = file.getInt(0x3c);
        if (file.getInt(pe) != 0x00004550) throw new Unreadable("it has no PE header"); // "PE\0\0"
        int sections = Short.toUnsignedInt(file.getShort(pe + 6));
        int optionalHeaderSize = Short.toUnsignedInt(file.getShort(pe + 20));
        int table = pe + 24 + optionalHeaderSize;
        for (int i = 0; i < sections; i++) {
            int header = table + 40 * i;
            String name = new String(file.array(), header, 8, StandardCharsets.US_ASCII).replace("\0", "");
            if (!name.equals(".rsrc")) continue;
            int size = file.getInt(header + 16);
            int start = file.getInt(header + 20);
            // Resource data is aligned to 4 bytes, and so is the structure inside it.
            for (int at = start; at + 16 <= start + size; at += 4) {
                if (file.getInt(at) != 0xfeef04bd) continue; // VS_FIXEDFILEINFO.dwSignature
                int most = file.getInt(at + 8);
                int least = file.getInt(at + 12);
                return (most >>> 16) + "." + (most & 0xffff) + "." + (least >>> 16);
            }
            throw new Unreadable("it has no version resource");
        }
        throw new Unreadable("it has no resources, so no version resource");
    }
}
