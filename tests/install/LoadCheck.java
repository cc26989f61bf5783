import com.velk.replication.backend.lpq.LTideWire;
import com.velk.replication.backend.lpq.NativeMemory;

/**
 * A program that uses nothing but an installed tidewire.jar: it loads both native libraries the
 * way the jar finds them, checks where they came from and the jar's version, connects to the
 * database that the PG* environment variables name, and runs one parameterised query.
 *
 *   java -cp tidewire.jar LoadCheck.java EXPECTED_ORIGIN VERSION
 *
 * EXPECTED_ORIGIN is a text that both libraries' origins must contain.
 */
public class LoadCheck {
    public static void main(String[] args) {
        String expectedOrigin = args[0];
        String version = args[1];
        String origin = LTideWire.libraryOrigin();
        String memoryOrigin = NativeMemory.libraryOrigin();
        System.out.println("tidewire: " + origin);
        System.out.println("tidewire_memory: " + memoryOrigin);
        check(origin.contains(expectedOrigin), "tidewire did not come from " + expectedOrigin);
        check(memoryOrigin.contains(expectedOrigin), "tidewire_memory did not come from " + expectedOrigin);
        Package binding = LTideWire.class.getPackage();
        check(version.equals(binding.getImplementationVersion()),
                "manifest version " + binding.getImplementationVersion() + ", expected " + version);
        check("tidewire".equals(binding.getImplementationTitle()), "manifest title " + binding.getImplementationTitle());

        long conn = LTideWire.PQconnectdb("");
        try {
            check(LTideWire.PQstatus(conn) == 0, "could not connect: " + LTideWire.PQerrorMessage(conn));
            long values = NativeMemory.newStringArray("41");
            long res;
            try {
                res = LTideWire.PQexecParams(conn, "SELECT $1::int + 1", 1, 0, values, 0, 0, 0);
            } finally {
                NativeMemory.free(values);
            }
            try {
                check(LTideWire.PQresultStatus(res) == 2, "query failed: " + LTideWire.PQresultErrorMessage(res));
                check("42".equals(LTideWire.PQgetvalue(res, 0, 0)), "wrong answer " + LTideWire.PQgetvalue(res, 0, 0));
            } finally {
                LTideWire.PQclear(res);
            }
        } finally {
            LTideWire.PQfinish(conn);
        }
        System.out.println("LoadCheck: connected and queried through the installed jar");
    }

    private static void check(boolean condition, String message) {
        if (!condition) {
            System.err.println("LoadCheck: " + message);
            System.exit(1);
        }
    }
}
