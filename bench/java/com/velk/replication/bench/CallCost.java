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
 * that none can be optimised away. Two results are read: ASCII text, and text in which every cell
 * holds characters above U+007F. The libpq environment variables name the server. Prints
 * "CALL name ns_per_call" lines.
 */
public final class CallCost {
    private static final String ASCII_QUERY = "SELECT g::text, (g * 7)::text, md5(g::text), 'row ' || g,"
            + " repeat('x', g % 20) FROM generate_series(1, ROWS) g";
    private static final String UTF8_QUERY = "SELECT 'é' || g, 'Straße ' || (g * 7), 'ü' || md5(g::text),"
            + " '行 ' || g, repeat('ñ', 1 + g % 20) FROM generate_series(1, ROWS) g";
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
        for (String kind : new String[] {"ascii", "utf8"}) {
            String query = (kind.equals("ascii") ? ASCII_QUERY : UTF8_QUERY).replace("ROWS", Integer.toString(rows));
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
            if (jdbc) jdbcGetString(query, kind, n, passes);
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
            LTideWire.PQclear(res);
        }
        LTideWire.PQfinish(conn);
        if (sink == 42) System.out.println("(sink)");
    }

    private static void jdbcGetString(String query, String kind, int n, int passes) throws Exception {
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
        try (Connection connection =
                        DriverManager.getConnection("jdbc:postgresql://" + host + ":" + port + "/" + database, properties);
                Statement statement =
                        connection.createStatement(ResultSet.TYPE_SCROLL_INSENSITIVE, ResultSet.CONCUR_READ_ONLY);
                ResultSet rs = statement.executeQuery(query)) {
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
        }
    }

    private static void report(String name, int passes, Pass pass) {
        List<Double> times = new ArrayList<>();
        for (int i = 0; i < 2 * passes; i++) {
            long start = System.nanoTime();
            long calls = pass.run();
            double ns = (double) (System.nanoTime() - start) / calls;
            if (i >= passes) times.add(ns);
        }
        double[] sorted = times.stream().mapToDouble(Double::doubleValue).toArray();
        Arrays.sort(sorted);
        System.out.printf("CALL %s %.2f %.2f %.2f%n", name, sorted[sorted.length / 2], sorted[0],
                sorted[sorted.length - 1]);
    }
}
