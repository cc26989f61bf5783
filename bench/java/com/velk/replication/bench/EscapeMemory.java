package com.velk.replication.bench;

import com.velk.replication.backend.lpq.LTideWire;
import java.nio.charset.StandardCharsets;

/**
 * Native memory over many calls that allocate within a call and must free it before they return:
 * PQescapeLiteral, PQescapeIdentifier and PQencryptPassword (libpq's texts, freed once the Java
 * string is made), PQescapeStringConn (the bridge's scratch buffer), a refused PQescapeLiteral and
 * an lo_import_with_oid refused for its null box after its file name was converted (the bridge's
 * UTF-8 copies). Prints "SAMPLE calls mallocBytes" every tenth of the calls, then, as a
 * control that the probe sees a leak, the growth over 1000 PQescapeByteaConn buffers left unfreed.
 *
 *   EscapeMemory --calls N
 */
public final class EscapeMemory {
    private EscapeMemory() {}

    public static void main(String[] args) {
        long calls = Long.parseLong(args[1]);
        long conn = LTideWire.PQconnectdb("");
        if (LTideWire.PQstatus(conn) != 0) throw new IllegalStateException(LTideWire.PQerrorMessage(conn));
        String text = "it's \\ 😀 ".repeat(100);
        long length = text.getBytes(StandardCharsets.UTF_8).length;
        long every = Math.max(1, calls / 10);
        long checksum = 0;
        for (long i = 1; i <= calls; i++) {
            checksum += LTideWire.PQescapeLiteral(conn, text, length).length();
            checksum += LTideWire.PQescapeIdentifier(conn, text, length).length();
            checksum += LTideWire.PQencryptPassword(text, "alice").length();
            checksum += LTideWire.PQescapeStringConn(conn, null, text, length, 0);
            try {
                LTideWire.PQescapeLiteral(conn, text, length + 2);
            } catch (IndexOutOfBoundsException expected) {
                checksum++;
            }
            try {
                LTideWire.lo_import_with_oid(conn, text, 0);
            } catch (NullPointerException expected) {
                checksum++;
            }
            if (i % every == 0) System.out.println("SAMPLE " + i + " " + NativeHeap.inUse());
        }
        long before = NativeHeap.inUse();
        long from = LTideWire.PQresultAlloc(LTideWire.PQmakeEmptyPGresult(0, 1), 1000);
        long lengthCell = LTideWire.PQresultAlloc(LTideWire.PQmakeEmptyPGresult(0, 1), 8);
        for (int i = 0; i < 1000; i++) LTideWire.PQescapeByteaConn(conn, from, 1000, lengthCell);
        System.out.println("CONTROL " + (NativeHeap.inUse() - before));
        System.out.println("CHECKSUM " + checksum);
        LTideWire.PQfinish(conn);
    }
}
