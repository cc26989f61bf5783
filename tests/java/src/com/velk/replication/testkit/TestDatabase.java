package com.velk.replication.testkit;

import java.io.IOException;
import java.io.UncheckedIOException;
import java.nio.charset.StandardCharsets;
import java.time.Duration;
import java.util.ArrayList;
import java.util.List;

/**
 * The throwaway PostgreSQL cluster that scripts/pg-cluster.sh started for this test run. Its
 * settings arrive in the standard libpq environment variables (PGHOST, PGPORT, PGUSER,
 * PGDATABASE, PGPASSFILE), so libpq connects to it with an empty conninfo too, over plain TCP
 * (PGSSLMODE=disable). {@link Transport} names the other ways to reach it: over TLS and through
 * its Unix socket. SQL can be run through psql, independently of the library under test.
 */
public final class TestDatabase {
    /**
     * Under qemu-user (the 64-bit ARM JVM on this host) a program started from the JVM while its
     * other threads are busy may hang in the forked child before it runs the program, so the SQL
     * of the tests is run with libpq in this process there instead of through psql, still
     * independently of the library under test (the test kit's own libpq calls).
     */
    private static final boolean IN_PROCESS_SQL = "linux-aarch64".equals(System.getProperty("tidewire.platform"));

    private TestDatabase() {}

    public static String host() {
        return env("PGHOST");
    }

    public static int port() {
        return Integer.parseInt(env("PGPORT"));
    }

    public static String user() {
        return env("PGUSER");
    }

    public static String database() {
        return env("PGDATABASE");
    }

    /** The folder of the cluster's Unix socket (a host for libpq), or null when it has none. */
    public static String socketDirectory() {
        String folder = System.getenv("TIDEWIRE_PG_SOCKET_DIR");
        return folder == null || folder.isEmpty() ? null : folder;
    }

    /** The CA file of the cluster's TLS certificate, or null when the cluster has no TLS. */
    public static String sslRootCert() {
        String file = System.getenv("TIDEWIRE_PG_SSL_ROOT_CERT");
        return file == null || file.isEmpty() ? null : file;
    }

    /**
     * How a connection reaches the cluster: over loopback TCP in plain text, over loopback TCP
     * with TLS (verify-full against the cluster's own CA, as production connections are set up),
     * or through the cluster's Unix socket.
     */
    public enum Transport {
        TCP,
        TLS,
        UNIX;

        /**
         * The platforms whose runs take the TLS variants: the tests over TLS prove the library's
         * reading through libpq's TLS layer, which is the same C++ on every target, so the
         * emulated (qemu-user) and wine legs, where they would cost the most time, leave them out.
         */
        private static final List<String> TLS_PLATFORMS = List.of("native", "linux-i386");

        /** Why this transport cannot be tested in this run, or null when it can. */
        public String unavailable() {
            switch (this) {
                case TLS:
                    if (sslRootCert() == null) return "the test cluster has no TLS (no openssl, or a server built without it)";
                    String platform = System.getProperty("tidewire.platform", "native");
                    if (!TLS_PLATFORMS.contains(platform)) return "TLS variants run on " + TLS_PLATFORMS + ", not " + platform;
                    return null;
                case UNIX:
                    return socketDirectory() == null ? "the test cluster has no Unix socket" : null;
                default:
                    return null;
            }
        }

        /** The host keyword's value: the loopback address, or the socket's folder. */
        public String host() {
            return this == UNIX ? socketDirectory() : TestDatabase.host();
        }

        /** The keywords beyond host, port, user and dbname that the transport needs, as pairs. */
        List<String> settings() {
            return this == TLS ? List.of("sslmode", "verify-full", "sslrootcert", sslRootCert()) : List.of();
        }
    }

    /** A conninfo string naming the cluster explicitly. */
    public static String conninfo() {
        return "host=" + host() + " port=" + port() + " user=" + user() + " dbname=" + database();
    }

    /** Keywords and values for PQconnectdbParams, in replication mode when asked. */
    public static String[][] params(boolean replication) {
        return params(replication, host());
    }

    /** The same, for the cluster reached through `host`: its address or its socket's folder. */
    public static String[][] params(boolean replication, String host) {
        return params(replication, host, List.of());
    }

    /**
     * The same over `transport`, with further keywords and values as pairs (`extra`), which
     * replace the values of keywords named already (the host, say) and follow the others.
     */
    public static String[][] params(boolean replication, Transport transport, String... extra) {
        List<String> settings = new ArrayList<>(transport.settings());
        for (int i = 0; i + 1 < extra.length; i += 2) {
            settings.add(extra[i]);
            settings.add(extra[i + 1]);
        }
        return params(replication, transport.host(), settings);
    }

    /** Keywords and values, each keyword once: a later value of a keyword replaces its earlier one. */
    private static String[][] params(boolean replication, String host, List<String> settings) {
        List<String> keys = new ArrayList<>(List.of("host", "port", "user", "dbname"));
        List<String> values = new ArrayList<>(List.of(host, String.valueOf(port()), user(), database()));
        if (replication) {
            keys.add("replication");
            values.add("database");
        }
        for (int i = 0; i + 1 < settings.size(); i += 2) {
            int known = keys.indexOf(settings.get(i));
            if (known >= 0) {
                values.set(known, settings.get(i + 1));
            } else {
                keys.add(settings.get(i));
                values.add(settings.get(i + 1));
            }
        }
        return new String[][] {keys.toArray(new String[0]), values.toArray(new String[0])};
    }

    /** Runs SQL through psql and returns its unaligned, tuples-only output, trimmed. */
    public static String psql(String sql) {
        if (IN_PROCESS_SQL) {
            try {
                return new String(LibpqProbe.psql(sql.getBytes(StandardCharsets.UTF_8)), StandardCharsets.UTF_8).trim();
            } catch (IllegalStateException e) {
                throw new IllegalStateException("SQL failed: " + sql + ": " + e.getMessage(), e);
            }
        }
        return run(List.of("psql", "-X", "-q", "-At", "-v", "ON_ERROR_STOP=1", "-c", sql)).trim();
    }

    /**
     * Whether the server has the output plugin NAME installed (its library in the server's
     * package library folder). Servers built without it are tested too; tests that need it are
     * skipped there.
     */
    public static boolean outputPluginInstalled(String name) {
        return psql("SELECT count(*) FROM pg_ls_dir((SELECT setting FROM pg_config WHERE name = 'PKGLIBDIR'))"
                + " AS f WHERE f = '" + name + ".so'").equals("1");
    }

    /** Restarts the server (fast shutdown, then start), waiting until it accepts connections. */
    public static void restartServer() {
        cluster("restart");
    }

    public static void stopServer() {
        cluster("stop-server");
    }

    public static void startServer() {
        cluster("start-server");
    }

    private static void cluster(String action) {
        run(List.of(env("TIDEWIRE_PG_CLUSTER"), action, env("TIDEWIRE_PG_DIR")));
    }

    private static String run(List<String> command) {
        try {
            ProcessBuilder builder = new ProcessBuilder(command);
            // Tools run uninstrumented even when this JVM runs under a sanitizer preload.
            builder.environment().remove("LD_PRELOAD");
            Program.Output result = Program.run(builder, Duration.ofSeconds(120));
            if (!result.finished() || result.exitCode() != 0) {
                throw new IllegalStateException(command + " failed: " + result.output());
            }
            return result.output();
        } catch (IOException e) {
            throw new UncheckedIOException(e);
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
            throw new IllegalStateException(e);
        }
    }

    private static String env(String name) {
        String value = System.getenv(name);
        if (value == null) throw new IllegalStateException(name + " is not set: run the tests through scripts/run-java-tests.sh");
        return value;
    }
}
