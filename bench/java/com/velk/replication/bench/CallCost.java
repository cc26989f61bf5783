package com.velk.replication.bench;

import com.velk.replication.backend.lpq.LTideWire;
import java.sql.Connection;
import java.sql.DriverManager;
import java.sql.ResultSet;
import java.sql.Statement;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.Properties;

/**
 * The cost of single calls through tidewire against hand-written JNI (bench/native/call_baseline.c)
 * and against pgjdbc, over one result of ROWS x 5 text cells.
 *
 * <pre>CallCost --rows ROWS --passes P [--jdbc true|false]</pre>
 *
 * Every figure is the median over P timed passes, after as many untimed ones, of the nanoseconds
 * per call (per cell for the value readers). Each string read is touched (its length summed), so
 * that none can be optimised away. Three results are read: short ASCII text, text in which every
 * cell holds characters above U+007F, and ASCII lines as long as test_decoding's change lines. The libpq environment variables name the server. Prints
 * "CALL name ns_per_call" lines.
 */
public final class CallCost {
    private static final String ASCII_QUERY = "SELECT g::text, (g * 7)::text, md5(g::text), 'row ' || g,"
            + " repeat('x', g % 20) FROM generate_series(1, ROWS) g";
    private static final String UTF8_QUERY = "SELECT 'é' || g, 'Straße ' || (g * 7), 'ü' || md5(g::text),"
            + " '行 ' || g, repeat('ñ', 1 + g % 20) FROM generate_series(1, ROWS) g";
    // Lines as long as test_decoding's INSERT lines of the streaming benchmark (about 110 bytes).
    private static final String CHANGE_QUERY = "SELECT l, l, l, l, l FROM (SELECT 'table public.bench_rows: INSERT:"
            + " id[bigint]:' || g || ' amount[integer]:' || g % 1000 || ' note[text]:''note ' || md5(g::text) || ''''"
            + " AS l FROM generate_series(1, ROWS) g) s";
    private static final int PGRES_TUPLES_OK = 2;

    private static long sink;

    private CallCost() {}

    private interface Pass {
        long run(); // returns the number of calls made
    }

    public static void main(String[] args) throws Exception {
        int rows = 100_000;
        int passes = 7;
        boolean jdbc = true;
        for (int i = 0; i + 1 < args.length; i += 2) {
            switch (args[i]) {
                case "--rows" -> rows = Integer.parseInt(args[i + 1]);
                case "--passes" -> passes = Integer.parseInt(args[i + 1]);
                case "--jdbc" -> jdbc = Boolean.parseBoolean(args[i + 1]);
                default -> throw new IllegalArgumentException("unknown option " + args[i]);
            }
        }
        Baseline.load();
        long conn = LTideWire.PQconnectdb("");
        if (LTideWire.PQstatus(conn) != 0) throw new IllegalStateException(LTideWire.PQerrorMessage(conn));
        final int n = rows;
        Connection connection = jdbc ? jdbcConnection() : null;
        for (String kind : new String[] {"ascii", "utf8", "change"}) {
            String template = switch (kind) {
                case "ascii" -> ASCII_QUERY;
                case "utf8" -> UTF8_QUERY;
                default -> CHANGE_QUERY;
            };
            String query = template.replace("ROWS", Integer.toString(rows));
            long res = LTideWire.PQexec(conn, query);
            if (LTideWire.PQresultStatus(res) != PGRES_TUPLES_OK) throw new IllegalStateException(query);
            report("PQgetvalue." + kind, passes, () -> {
                long total = 0;
                for (int r = 0; r < n; r++) {
                    for (int c = 0; c < 5; c++) total += LTideWire.PQgetvalue(res, r, c).length();
                }
                sink += total;
                return 5L * n;
            });
            report("baseline.NewStringUTF." + kind, passes, () -> {
                long total = 0;
                for (int r = 0; r < n; r++) {
                    for (int c = 0; c < 5; c++) total += Baseline.getvalueUTF(res, r, c).length();
                }
                sink += total;
                return 5L * n;
            });
            report("baseline.NewString." + kind, passes, () -> {
                long total = 0;
                for (int r = 0; r < n; r++) {
                    for (int c = 0; c < 5; c++) total += Baseline.getvalueWide(res, r, c).length();
                }
                sink += total;
                return 5L * n;
            });
            report("baseline.NewByteArray." + kind, passes, () -> {
                long total = 0;
                for (int r = 0; r < n; r++) {
                    for (int c = 0; c < 5; c++) total += Baseline.getvalueBytes(res, r, c).length;
                }
                sink += total;
                return 5L * n;
            });
            if (!kind.equals("utf8")) {
                report("baseline.StringConstructor." + kind, passes, () -> {
                    long total = 0;
                    for (int r = 0; r < n; r++) {
                        for (int c = 0; c < 5; c++) total += Baseline.getvalueConstructor(res, r, c).length();
                    }
                    sink += total;
                    return 5L * n;
                });
            }
            Statement statement = jdbc ? jdbcGetString(connection, query, kind, n, passes) : null;
            if (kind.equals("ascii")) {
                final int calls = 10_000_000;
                report("PQntuples", passes, () -> {
                    long total = 0;
                    for (int i = 0; i < calls; i++) total += LTideWire.PQntuples(res);
                    sink += total;
                    return calls;
                });
                report("baseline.PQntuples", passes, () -> {
                    long total = 0;
                    for (int i = 0; i < calls; i++) total += Baseline.ntuples(res);
                    sink += total;
                    return calls;
                });
                report("baseline.empty", passes, () -> {
                    for (int i = 0; i < calls; i++) Baseline.empty();
                    return calls;
                });
            }
            run(passes);
            if (statement != null) statement.close();
            LTideWire.PQclear(res);
        }
        LTideWire.PQfinish(conn);
        if (connection != null) connection.close();
        if (sink == 42) System.out.println("(sink)");
    }

    /** Opens pgjdbc's connection to the server that the libpq environment variables name. */
    private static Connection jdbcConnection() throws Exception {
        String host = Measure.environment("PGHOST", "127.0.0.1");
        String port = Measure.environment("PGPORT", "5432");
        String database = Measure.environment("PGDATABASE", "postgres");
        String user = Measure.environment("PGUSER", System.getProperty("user.name"));
        Properties properties = new Properties();
        properties.setProperty("user", user);
        String password = Measure.passwordFor(host, port, database, user);
        if (password != null) properties.setProperty("password", password);
        properties.setProperty("sslmode", "disable");
        properties.setProperty("gssEncMode", "disable");
        return DriverManager.getConnection("jdbc:postgresql://" + host + ":" + port + "/" + database, properties);
    }

    /** Queues getString over the whole result of `query`; returns the statement to close after. */
    private static Statement jdbcGetString(Connection connection, String query, String kind, int n, int passes)
            throws Exception {
        Statement statement = connection.createStatement(ResultSet.TYPE_SCROLL_INSENSITIVE, ResultSet.CONCUR_READ_ONLY);
        ResultSet rs = statement.executeQuery(query);
        report("pgjdbc.getString." + kind, passes, () -> {
            try {
                long total = 0;
                rs.beforeFirst();
                while (rs.next()) {
                    for (int c = 1; c <= 5; c++) total += rs.getString(c).length();
                }
                sink += total;
                return 5L * n;
            } catch (java.sql.SQLException e) {
                throw new IllegalStateException(e);
            }
        });
        return statement;
    }

    private record Measurement(String name, Pass pass, List<Double> times) {}

    private static final List<Measurement> pending = new ArrayList<>();

    /** Queues one figure; run() measures the queued ones in alternation. */
    private static void report(String name, int passes, Pass pass) {
        pending.add(new Measurement(name, pass, new ArrayList<>()));
    }

    /**
     * Runs every queued figure's passes in turn, one pass of each per round, so that a load on the
     * machine falls on all of them alike; the first `passes` rounds warm up and are not counted.
     */
    private static void run(int passes) {
        for (int round = 0; round < 2 * passes; round++) {
            for (Measurement measurement : pending) {
                long start = System.nanoTime();
                long calls = measurement.pass().run();
                double ns = (double) (System.nanoTime() - start) / calls;
                if (round >= passes) measurement.times().add(ns);
            }
        }
        for (Measurement measurement : pending) {
            double[] sorted = measurement.times().stream().mapToDouble(Double::doubleValue).toArray();
            Arrays.sort(sorted);
            System.out.printf("CALL %s %.2f %.2f %.2f%n", measurement.name(), sorted[sorted.length / 2], sorted[0],
                    sorted[sorted.length - 1]);
        }
        pending.clear();
    }
}
