package com.velk.replication.bench;

import java.nio.ByteBuffer;
import java.nio.charset.StandardCharsets;
import java.sql.Connection;
import java.sql.DriverManager;
import java.util.Properties;
import org.postgresql.PGConnection;
import org.postgresql.PGProperty;
import org.postgresql.replication.PGReplicationStream;

/**
 * The pgjdbc peer of {@link TidewireStream}: reads a slot's backlog through the driver's
 * replication stream API, turns each message into a String as tidewire does, counts the lines and
 * stops when the last expected INSERT line has arrived.
 *
 * <pre>JdbcStream --slot SLOT --changes N [--table TABLE] [--plugin P] [--mode read|pending]</pre>
 *
 * In mode read (the default) it blocks in {@code read()}; in mode pending it polls with
 * {@code readPending()} and sleeps 10 ms whenever nothing is buffered, as the driver's own
 * examples do.
 *
 * The libpq environment variables (PGHOST, PGPORT, PGUSER, PGDATABASE, PGPASSFILE) name the
 * server; the password comes from the password file; PGSSLMODE gives the driver's sslmode
 * (default disable).
 */
public final class JdbcStream {
    private JdbcStream() {}

    public static void main(String[] args) throws Exception {
        java.util.Map<String, String> extra = new java.util.HashMap<>();
        extra.put("--mode", "read");
        Measure measure = Measure.fromArguments("JdbcStream", args, extra);
        boolean pending = switch (extra.get("--mode")) {
            case "read" -> false;
            case "pending" -> true;
            default -> throw new IllegalArgumentException("--mode is read or pending");
        };
        String host = Measure.environment("PGHOST", "127.0.0.1");
        String port = Measure.environment("PGPORT", "5432");
        String database = Measure.environment("PGDATABASE", "postgres");
        String user = Measure.environment("PGUSER", System.getProperty("user.name"));

        Properties properties = new Properties();
        PGProperty.USER.set(properties, user);
        String password = Measure.passwordFor(host, port, database, user);
        if (password != null) PGProperty.PASSWORD.set(properties, password);
        PGProperty.REPLICATION.set(properties, "database");
        PGProperty.ASSUME_MIN_SERVER_VERSION.set(properties, "10");
        PGProperty.PREFER_QUERY_MODE.set(properties, "simple");
        // As libpq's clients take it (require over TLS: encrypted, the certificate not verified).
        PGProperty.SSL_MODE.set(properties, Measure.environment("PGSSLMODE", "disable"));
        PGProperty.GSS_ENC_MODE.set(properties, "disable");

        try (Connection connection =
                DriverManager.getConnection("jdbc:postgresql://" + host + ":" + port + "/" + database, properties)) {
            PGConnection pg = connection.unwrap(PGConnection.class);
            measure.start();
            try (PGReplicationStream stream =
                    measure.plugin.equals("wal2json-v2")
                            ? pg.getReplicationAPI().replicationStream().logical().withSlotName(measure.slot)
                                    .withSlotOption("format-version", 2).start()
                            : pg.getReplicationAPI().replicationStream().logical().withSlotName(measure.slot).start()) {
                while (!measure.done()) {
                    ByteBuffer message = pending ? stream.readPending() : stream.read();
                    if (message == null) {
                        Thread.sleep(10);
                        continue;
                    }
                    int offset = message.arrayOffset() + message.position();
                    int length = message.limit() - message.position();
                    measure.count(new String(message.array(), offset, length, StandardCharsets.UTF_8));
                }
            }
        }
        measure.report();
    }
}
