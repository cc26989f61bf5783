package com.velk.replication.tests;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotEquals;

import com.velk.replication.backend.lpq.LTideWire;
import com.velk.replication.testkit.TestDatabase;
import com.velk.replication.testkit.TestDatabase.Transport;

/** Connections and commands through the library, checked as tests need them. */
final class Sql {
    static final int CONNECTION_OK = 0;

    private Sql() {}

    /** A connection to the test cluster, in replication mode when asked; the caller finishes it. */
    static long connect(boolean replication) {
        return connect(replication, TestDatabase.host());
    }

    /** The same through `host`: the cluster's address or its Unix socket's folder. */
    static long connect(boolean replication, String host) {
        String[][] params = TestDatabase.params(replication, host);
        long conn = LTideWire.PQconnectdbParams(params[0], params[1], 0);
        assertNotEquals(0, conn);
        assertEquals(CONNECTION_OK, LTideWire.PQstatus(conn), LTideWire.PQerrorMessage(conn));
        return conn;
    }

    /**
     * The same over `transport`, with further keywords and values as pairs; a TLS connection is
     * checked to be one (libpq has an SSL object for it), a plain TCP one to have none.
     */
    static long connect(boolean replication, Transport transport, String... extra) {
        String[][] params = TestDatabase.params(replication, transport, extra);
        long conn = LTideWire.PQconnectdbParams(params[0], params[1], 0);
        assertNotEquals(0, conn);
        assertEquals(CONNECTION_OK, LTideWire.PQstatus(conn), LTideWire.PQerrorMessage(conn));
        if (transport != Transport.UNIX) {
            assertEquals(transport == Transport.TLS, LTideWire.PQgetssl(conn) != 0, "TLS in use");
        }
        return conn;
    }

    /** Runs `sql`, checks its status and returns the result, which the caller clears. */
    static long exec(long conn, String sql, int status) {
        long res = LTideWire.PQexec(conn, sql);
        assertNotEquals(0, res, LTideWire.PQerrorMessage(conn));
        assertEquals(status, LTideWire.PQresultStatus(res), LTideWire.PQresultErrorMessage(res));
        return res;
    }
}
