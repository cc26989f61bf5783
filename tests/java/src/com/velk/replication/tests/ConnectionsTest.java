package com.velk.replication.tests;

import static org.junit.jupiter.api.Assertions.assertAll;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assertions.fail;
import static org.junit.jupiter.api.Assumptions.assumeTrue;

import com.velk.replication.backend.lpq.LTideWire;
import com.velk.replication.testkit.NativeMemory;
import com.velk.replication.testkit.StartsLinuxPrograms;
import com.velk.replication.testkit.TestDatabase;
import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import java.util.concurrent.CompletableFuture;
import java.util.function.IntSupplier;
import java.util.function.LongSupplier;
import java.util.stream.Stream;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;
import org.junit.jupiter.params.provider.ValueSource;

/**
 * The connections family against the test cluster: opening connections every way libpq offers,
 * the refusals of PQconnectdbParams, polling, resets, cancellation from another thread, the
 * connection accessors and settings, and the option lists read through the record accessors.
 */
class ConnectionsTest {
    // libpq's enumeration values
    static final int CONNECTION_OK = 0;
    static final int CONNECTION_BAD = 1;
    static final int PGRES_POLLING_FAILED = 0;
    static final int PGRES_POLLING_READING = 1;
    static final int PGRES_POLLING_WRITING = 2;
    static final int PGRES_POLLING_OK = 3;
    static final int PGRES_COMMAND_OK = 1;
    static final int PGRES_TUPLES_OK = 2;
    static final int PGRES_FATAL_ERROR = 7;
    static final int PQTRANS_IDLE = 0;
    static final int PQTRANS_INTRANS = 2;
    static final int PQERRORS_DEFAULT = 1;
    static final int PQERRORS_VERBOSE = 2;
    static final int PQPING_OK = 0;
    static final int PQPING_NO_RESPONSE = 2;
    static final int PG_DIAG_SQLSTATE = 'C';
    // libpq's encoding ids
    static final int PG_UTF8 = 6;
    static final int PG_LATIN1 = 8;

    private static final int P = NativeMemory.pointerSize();
    /** sizeof(PQconninfoOption): six pointers and an int, padded to the pointers' alignment. */
    private static final long OPTION_SIZE = (6L * P + 4 + P - 1) / P * P;

    private static final String NO_SUCH_DATABASE = "tidewire_no_such_database";

    private final List<Long> connections = new ArrayList<>();

    @AfterEach
    void finishConnections() {
        connections.forEach(LTideWire::PQfinish);
    }

    /** Keeps `conn` to be finished after the test and returns it. */
    private long owned(long conn) {
        assertNotEquals(0, conn, "libpq made no connection object");
        connections.add(conn);
        return conn;
    }

    private long open() {
        return owned(Sql.connect(false));
    }

    /** The first value of a query that must succeed. */
    private static String firstValue(long conn, String sql) {
        long res = LTideWire.PQexec(conn, sql);
        try {
            assertEquals(PGRES_TUPLES_OK, LTideWire.PQresultStatus(res), LTideWire.PQresultErrorMessage(res));
            return LTideWire.PQgetvalue(res, 0, 0);
        } finally {
            LTideWire.PQclear(res);
        }
    }

    /**
     * Calls `poll` until it reports success or failure, and returns that report; between calls it
     * waits for the connection's socket as the last report asks, as a C program would, at most a
     * minute each time.
     */
    private static int pollToCompletion(long conn, IntSupplier poll) {
        for (int round = 0; round < 1_000; round++) {
            int status = poll.getAsInt();
            if (status == PGRES_POLLING_OK || status == PGRES_POLLING_FAILED) return status;
            int events = status == PGRES_POLLING_READING ? com.velk.replication.backend.lpq.NativeMemory.SOCKET_READABLE
                    : status == PGRES_POLLING_WRITING ? com.velk.replication.backend.lpq.NativeMemory.SOCKET_WRITABLE
                    : com.velk.replication.backend.lpq.NativeMemory.SOCKET_READABLE
                            | com.velk.replication.backend.lpq.NativeMemory.SOCKET_WRITABLE;
            assertNotEquals(0, com.velk.replication.backend.lpq.NativeMemory.waitForSocket(
                    LTideWire.PQsocket(conn), events, 60_000), "the connection made no progress within a minute");
        }
        return fail("polling never finished");
    }

    /** The password that the cluster's password file holds for the test user. */
    private static String passwordFileEntry() throws IOException {
        String line = Files.readAllLines(Path.of(System.getenv("PGPASSFILE"))).get(0);
        return line.substring(line.lastIndexOf(':') + 1);
    }

    private static String[] append(String[] array, String... more) {
        String[] joined = Arrays.copyOf(array, array.length + more.length);
        System.arraycopy(more, 0, joined, array.length, more.length);
        return joined;
    }

    // --- PQconnectdbParams ---

    static Stream<Arguments> acceptedParameterLists() {
        String[][] params = TestDatabase.params(false);
        String[] manyKeywords = new String[300];
        String[] manyValues = new String[300];
        for (int i = 0; i < manyKeywords.length; i++) {
            manyKeywords[i] = "application_name";
            manyValues[i] = "name" + i;
        }
        return Stream.of(
                Arguments.of("keywords and values", params[0], params[1], 0, TestDatabase.database(), null),
                Arguments.of("more values than keywords", params[0], append(params[1], "ignored", null), 0,
                        TestDatabase.database(), null),
                Arguments.of("empty arrays: defaults from the environment", new String[0], new String[0], 0,
                        TestDatabase.database(), null),
                Arguments.of("expand_dbname reads dbname as a conninfo string", new String[] {"dbname"},
                        new String[] {TestDatabase.conninfo()}, 1, TestDatabase.database(), null),
                // libpq takes the last of repeated keywords; so many elements must not exhaust the
                // JVM's local references.
                Arguments.of("hundreds of parameters", manyKeywords, manyValues, 0, TestDatabase.database(),
                        "name299"));
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("acceptedParameterLists")
    void connectdbParamsConnects(String name, String[] keywords, String[] values, int expandDbname,
            String database, String applicationName) {
        long conn = owned(LTideWire.PQconnectdbParams(keywords, values, expandDbname));
        assertEquals(CONNECTION_OK, LTideWire.PQstatus(conn), LTideWire.PQerrorMessage(conn));
        assertEquals(database, LTideWire.PQdb(conn));
        if (applicationName != null) {
            assertEquals(applicationName, LTideWire.PQparameterStatus(conn, "application_name"));
        }
    }

    @Test
    void connectdbParamsPassesValuesAsStandardUtf8() {
        // A custom setting carries the text to the server and back exactly (options split at blanks).
        String text = "a😀z€é";
        long conn = owned(LTideWire.PQconnectdbParams(new String[] {"options"},
                new String[] {"-c tidewire.note=" + text}, 0));
        assertEquals(CONNECTION_OK, LTideWire.PQstatus(conn), LTideWire.PQerrorMessage(conn));
        assertEquals(text, firstValue(conn, "SHOW tidewire.note"));
        assertEquals(String.valueOf(text.getBytes(StandardCharsets.UTF_8).length),
                firstValue(conn, "SELECT octet_length(current_setting('tidewire.note'))"));
    }

    static Stream<Arguments> refusedParameterLists() {
        String[] two = {"host", "port"};
        return Stream.of(
                Arguments.of(null, new String[0], NullPointerException.class, "keywords is null"),
                Arguments.of(new String[0], null, NullPointerException.class, "values is null"),
                Arguments.of(two, new String[] {"127.0.0.1"}, IllegalArgumentException.class,
                        "values has 1 elements but keywords has 2"),
                Arguments.of(new String[] {"host", "port", null}, new String[] {"a", "b", "c"},
                        NullPointerException.class, "keywords[2] is null"),
                Arguments.of(two, new String[] {"127.0.0.1", null}, NullPointerException.class,
                        "values[1] is null"));
    }

    @ParameterizedTest(name = "{3}")
    @MethodSource("refusedParameterLists")
    void connectdbParamsRefusesBrokenLists(String[] keywords, String[] values,
            Class<? extends RuntimeException> exception, String message) {
        RuntimeException thrown =
                assertThrows(exception, () -> LTideWire.PQconnectdbParams(keywords, values, 0));
        assertEquals(message, thrown.getMessage());
    }

    // --- The other ways to connect ---

    @Test
    void connectdbWithConninfoAndWithDefaults() {
        for (String conninfo : new String[] {TestDatabase.conninfo(), ""}) {
            long conn = owned(LTideWire.PQconnectdb(conninfo));
            assertEquals(CONNECTION_OK, LTideWire.PQstatus(conn), LTideWire.PQerrorMessage(conn));
            assertEquals(TestDatabase.user(), LTideWire.PQuser(conn));
        }
    }

    @Test
    void setdbLoginWithNullsTakesDefaults() {
        long allNull = owned(LTideWire.PQsetdbLogin(null, null, null, null, null, null, null));
        assertEquals(CONNECTION_OK, LTideWire.PQstatus(allNull), LTideWire.PQerrorMessage(allNull));
        assertEquals(TestDatabase.database(), LTideWire.PQdb(allNull));

        long some = owned(LTideWire.PQsetdbLogin(TestDatabase.host(), String.valueOf(TestDatabase.port()), null,
                null, TestDatabase.database(), TestDatabase.user(), null));
        assertEquals(CONNECTION_OK, LTideWire.PQstatus(some), LTideWire.PQerrorMessage(some));
        assertEquals(TestDatabase.host(), LTideWire.PQhost(some));
    }

    static Stream<Arguments> failedConnections() {
        String bad = TestDatabase.conninfo().replace("dbname=" + TestDatabase.database(), "dbname=" + NO_SUCH_DATABASE);
        String missing = "database \"" + NO_SUCH_DATABASE + "\" does not exist";
        return Stream.of(
                Arguments.of("PQconnectdb", (LongSupplier) () -> LTideWire.PQconnectdb(bad), missing),
                Arguments.of("PQconnectdbParams", (LongSupplier) () -> LTideWire.PQconnectdbParams(
                        new String[] {"dbname"}, new String[] {NO_SUCH_DATABASE}, 0), missing),
                Arguments.of("PQsetdbLogin", (LongSupplier) () -> LTideWire.PQsetdbLogin(
                        null, null, null, null, NO_SUCH_DATABASE, null, null), missing),
                Arguments.of("PQsetdbLogin, wrong password", (LongSupplier) () ->
                        LTideWire.PQsetdbLogin(null, null, null, null, null, null, "wrong"),
                        "password authentication failed for user \"" + TestDatabase.user() + "\""));
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("failedConnections")
    void failedConnectionIsABadHandleWithItsReason(String name, LongSupplier connect,
            String reason) {
        long conn = owned(connect.getAsLong());
        assertEquals(CONNECTION_BAD, LTideWire.PQstatus(conn));
        String error = LTideWire.PQerrorMessage(conn);
        assertTrue(error.contains(reason), error);
    }

    @Test
    void missingPasswordIsReportedAsNeeded() {
        long conn = owned(LTideWire.PQconnectdbParams(new String[] {"passfile"},
                new String[] {"tidewire-no-such-passfile"}, 0));
        assertEquals(CONNECTION_BAD, LTideWire.PQstatus(conn));
        assertEquals(1, LTideWire.PQconnectionNeedsPassword(conn));
        assertTrue(LTideWire.PQerrorMessage(conn).contains(LTideWire.PQnoPasswordSupplied_get()),
                LTideWire.PQerrorMessage(conn));
    }

    @Test
    void connectStartAndPollToCompletion() throws InterruptedException {
        long conn = owned(LTideWire.PQconnectStart(TestDatabase.conninfo()));
        assertEquals(PGRES_POLLING_OK, pollToCompletion(conn, () -> LTideWire.PQconnectPoll(conn)));
        assertEquals(CONNECTION_OK, LTideWire.PQstatus(conn));

        long failing = owned(LTideWire.PQconnectStart("dbname=" + NO_SUCH_DATABASE));
        assertEquals(PGRES_POLLING_FAILED, pollToCompletion(failing, () -> LTideWire.PQconnectPoll(failing)));
        assertEquals(CONNECTION_BAD, LTideWire.PQstatus(failing));
        assertTrue(LTideWire.PQerrorMessage(failing).contains(NO_SUCH_DATABASE));
    }

    @Test
    void connectStartParamsAndPingParamsTakeNativeLists() throws InterruptedException {
        String[][] params = TestDatabase.params(false);
        long keywords = NativeMemory.newPointerArray(params[0]);
        long values = NativeMemory.newPointerArray(params[1]);
        try {
            long conn = owned(LTideWire.PQconnectStartParams(keywords, values, 0));
            assertEquals(PGRES_POLLING_OK, pollToCompletion(conn, () -> LTideWire.PQconnectPoll(conn)));
            assertEquals(TestDatabase.database(), LTideWire.PQdb(conn));
            assertEquals(PQPING_OK, LTideWire.PQpingParams(keywords, values, 0));
        } finally {
            NativeMemory.freePointerArray(keywords, params[0].length);
            NativeMemory.freePointerArray(values, params[1].length);
        }
    }

    @Test
    void pingTellsAServerFromNone() {
        assertEquals(PQPING_OK, LTideWire.PQping(TestDatabase.conninfo()));
        assertEquals(PQPING_NO_RESPONSE, LTideWire.PQping("host=127.0.0.1 port=1"));
    }

    @Test
    void resetReconnectsToANewBackend() throws InterruptedException {
        long conn = open();
        int first = LTideWire.PQbackendPID(conn);
        LTideWire.PQreset(conn);
        assertEquals(CONNECTION_OK, LTideWire.PQstatus(conn));
        int second = LTideWire.PQbackendPID(conn);
        assertNotEquals(first, second);

        assertEquals(1, LTideWire.PQresetStart(conn));
        assertEquals(PGRES_POLLING_OK, pollToCompletion(conn, () -> LTideWire.PQresetPoll(conn)));
        assertEquals(CONNECTION_OK, LTideWire.PQstatus(conn));
        assertNotEquals(second, LTideWire.PQbackendPID(conn));
        assertEquals(String.valueOf(LTideWire.PQbackendPID(conn)), firstValue(conn, "SELECT pg_backend_pid()"));
    }

    @StartsLinuxPrograms
    @Test
    void replicationConnectionAnswersIdentifySystem() {
        long conn = owned(Sql.connect(true));
        long res = LTideWire.PQexec(conn, "IDENTIFY_SYSTEM");
        try {
            assertEquals(PGRES_TUPLES_OK, LTideWire.PQresultStatus(res), LTideWire.PQresultErrorMessage(res));
            assertEquals("systemid", LTideWire.PQfname(res, 0));
            assertEquals(TestDatabase.psql("SELECT system_identifier FROM pg_control_system()"),
                    LTideWire.PQgetvalue(res, 0, 0));
            assertEquals(TestDatabase.database(), LTideWire.PQgetvalue(res, 0, LTideWire.PQfnumber(res, "dbname")));
        } finally {
            LTideWire.PQclear(res);
        }
    }

    // --- Cancelling ---

    // The newest protocol (3.2, with libpq 18 and a server 18 or later) has longer cancel keys.
    @ParameterizedTest
    @ValueSource(strings = {"", "max_protocol_version=latest"})
    void cancelFromAnotherThreadStopsTheRunningCommand(String protocol) throws Exception {
        assumeTrue(protocol.isEmpty() || LTideWire.PQlibVersion() >= 180000, "libpq 18 and later know " + protocol);
        long conn = owned(LTideWire.PQconnectdb(TestDatabase.conninfo() + " " + protocol));
        assertEquals(CONNECTION_OK, LTideWire.PQstatus(conn), LTideWire.PQerrorMessage(conn));
        long watcher = open();
        long cancel = LTideWire.PQgetCancel(conn);
        assertNotEquals(0, cancel);
        int pid = LTideWire.PQbackendPID(conn);
        try {
            CompletableFuture<Integer> sent = CompletableFuture.supplyAsync(() -> {
                String sleeping = "SELECT count(*) FROM pg_stat_activity WHERE pid = " + pid
                        + " AND wait_event = 'PgSleep'";
                try {
                    for (int round = 0; round < 3_000 && !"1".equals(firstValue(watcher, sleeping)); round++) {
                        Thread.sleep(10);
                    }
                } catch (InterruptedException e) {
                    Thread.currentThread().interrupt();
                }
                return LTideWire.PQcancel(cancel, " ".repeat(255), 256);
            });
            long res = LTideWire.PQexec(conn, "SELECT pg_sleep(30)");
            try {
                assertEquals(1, sent.get());
                assertEquals(PGRES_FATAL_ERROR, LTideWire.PQresultStatus(res));
                assertEquals("57014", LTideWire.PQresultErrorField(res, PG_DIAG_SQLSTATE));
                assertTrue(LTideWire.PQresultErrorMessage(res).contains("canceling statement due to user request"));
            } finally {
                LTideWire.PQclear(res);
            }
            assertEquals("1", firstValue(conn, "SELECT 1"), "the connection is usable after the cancel");
        } finally {
            LTideWire.PQfreeCancel(cancel);
        }
    }

    static Stream<Arguments> cancelErrorBuffers() {
        return Stream.of(
                Arguments.of(null, 256),
                Arguments.of("", 0),
                Arguments.of("", -1),
                Arguments.of("x", 1),
                Arguments.of("x", Integer.MIN_VALUE),
                Arguments.of("short", 100_000));
    }

    // Without a cancel object libpq writes its explanation into the buffer at once, up to the size it
    // is told, read as unsigned: the buffer must be the library's own and at least that large.
    @ParameterizedTest(name = "errbuf {0}, errbufsize {1}")
    @MethodSource("cancelErrorBuffers")
    void cancelWritesItsErrorIntoAPrivateBuffer(String errbuf, int errbufsize) {
        assertEquals(0, LTideWire.PQcancel(0, errbuf, errbufsize));
    }

    @Test
    void requestCancelOnAnIdleConnectionIsHarmless() {
        long conn = open();
        assertEquals(1, LTideWire.PQrequestCancel(conn));
        assertEquals("1", firstValue(conn, "SELECT 1"));
    }

    // --- State and settings ---

    @Test
    void accessorsDescribeTheConnection() throws IOException {
        long conn = open();
        int serverVersion = LTideWire.PQserverVersion(conn);
        // A run against another server names the major it asked for.
        String expectedMajor = System.getenv("TIDEWIRE_EXPECT_SERVER_MAJOR");
        if (expectedMajor != null) {
            assertEquals(Integer.parseInt(expectedMajor), serverVersion / 10000, "the server this run asked for");
        }
        assertAll(
                () -> assertEquals(TestDatabase.database(), LTideWire.PQdb(conn)),
                () -> assertEquals(TestDatabase.user(), LTideWire.PQuser(conn)),
                () -> assertEquals(passwordFileEntry(), LTideWire.PQpass(conn)),
                () -> assertEquals(TestDatabase.host(), LTideWire.PQhost(conn)),
                () -> assertEquals(String.valueOf(TestDatabase.port()), LTideWire.PQport(conn)),
                () -> assertEquals("", LTideWire.PQtty(conn)),
                () -> assertEquals("", LTideWire.PQoptions(conn)),
                () -> assertEquals("", LTideWire.PQerrorMessage(conn)),
                () -> assertEquals(3, LTideWire.PQprotocolVersion(conn)),
                () -> assertEquals(firstValue(conn, "SHOW server_version_num"), String.valueOf(serverVersion)),
                () -> assertTrue(LTideWire.PQsocket(conn) >= 0),
                () -> assertEquals(firstValue(conn, "SELECT pg_backend_pid()"),
                        String.valueOf(LTideWire.PQbackendPID(conn))),
                () -> assertEquals(0, LTideWire.PQconnectionNeedsPassword(conn)),
                () -> assertEquals(1, LTideWire.PQconnectionUsedPassword(conn)),
                () -> assertEquals(0, LTideWire.PQgetssl(conn), "no SSL on the test cluster"),
                () -> assertEquals(1, LTideWire.PQisthreadsafe()));
    }

    @Test
    void parameterStatusReportedAndUnreported() {
        long conn = open();
        String serverVersion = LTideWire.PQparameterStatus(conn, "server_version");
        assertEquals(firstValue(conn, "SHOW server_version"), serverVersion);
        assertEquals("UTF8", LTideWire.PQparameterStatus(conn, "server_encoding"));
        assertNull(LTideWire.PQparameterStatus(conn, "work_mem"), "not reported by the server");
        assertNull(LTideWire.PQparameterStatus(conn, null));
    }

    @Test
    void clientEncodingCanBeChanged() {
        long conn = open();
        assertEquals(PG_UTF8, LTideWire.PQclientEncoding(conn));
        assertEquals(0, LTideWire.PQsetClientEncoding(conn, "LATIN1"));
        assertEquals(PG_LATIN1, LTideWire.PQclientEncoding(conn));
        assertEquals("LATIN1", LTideWire.PQparameterStatus(conn, "client_encoding"));
        assertEquals(-1, LTideWire.PQsetClientEncoding(conn, "tidewire-no-such-encoding"));
        assertEquals(PG_LATIN1, LTideWire.PQclientEncoding(conn));
    }

    @Test
    void transactionStatusFollowsTheSession() {
        long conn = open();
        assertEquals(PQTRANS_IDLE, LTideWire.PQtransactionStatus(conn));
        LTideWire.PQclear(LTideWire.PQexec(conn, "BEGIN"));
        assertEquals(PQTRANS_INTRANS, LTideWire.PQtransactionStatus(conn));
        LTideWire.PQclear(LTideWire.PQexec(conn, "COMMIT"));
        assertEquals(PQTRANS_IDLE, LTideWire.PQtransactionStatus(conn));
    }

    @Test
    void nonblockingAndVerbositySettingsReturnWhatTheyReplace() {
        long conn = open();
        assertEquals(0, LTideWire.PQisnonblocking(conn));
        assertEquals(0, LTideWire.PQsetnonblocking(conn, 1));
        assertEquals(1, LTideWire.PQisnonblocking(conn));
        assertEquals(0, LTideWire.PQflush(conn), "nothing left to send");
        assertEquals(0, LTideWire.PQsetnonblocking(conn, 0));

        assertEquals(PQERRORS_DEFAULT, LTideWire.PQsetErrorVerbosity(conn, PQERRORS_VERBOSE));
        assertEquals(PQERRORS_VERBOSE, LTideWire.PQsetErrorVerbosity(conn, PQERRORS_DEFAULT));
    }

    @Test
    void functionHandlesPassThroughUnchanged() {
        long conn = open();
        // A null procedure leaves the handler in place and returns it.
        long processor = LTideWire.PQsetNoticeProcessor(conn, 0, 0);
        assertNotEquals(0, processor);
        assertEquals(processor, LTideWire.PQsetNoticeProcessor(conn, processor, 0));
        long receiver = LTideWire.PQsetNoticeReceiver(conn, 0, 0);
        assertNotEquals(0, receiver);
        assertEquals(receiver, LTideWire.PQsetNoticeReceiver(conn, receiver, 0));
        // A null handler installs libpq's default and returns the one it replaced.
        long lock = LTideWire.PQregisterThreadLock(0);
        assertNotEquals(0, lock);
        assertEquals(lock, LTideWire.PQregisterThreadLock(lock));
    }

    @Test
    void traceWritesTheProtocolToAStream() throws IOException {
        long conn = open();
        Path file = Files.createTempFile("tidewire-trace", ".log");
        try {
            long stream = NativeMemory.fopen(file.toString(), "w");
            assertNotEquals(0, stream);
            LTideWire.PQtrace(conn, stream);
            assertEquals("traced", firstValue(conn, "SELECT 'traced'"));
            LTideWire.PQuntrace(conn);
            assertEquals(0, NativeMemory.fclose(stream));
            String trace = Files.readString(file);
            assertTrue(trace.contains("SELECT 'traced'"), trace);
        } finally {
            Files.delete(file);
        }
    }

    @Test
    void sslInitialisationLeavesConnectingWorking() {
        LTideWire.PQinitOpenSSL(1, 1);
        LTideWire.PQinitSSL(1);
        assertEquals("1", firstValue(open(), "SELECT 1"));
    }

    // --- Option lists ---

    /** Keyword to value of each option in a list, in libpq's order, up to the null keyword. */
    private static Map<String, String> readOptions(long list) {
        assertNotEquals(0, list);
        Map<String, String> options = new LinkedHashMap<>();
        for (long option = list; ; option += OPTION_SIZE) {
            String keyword = LTideWire.PQconninfoOption_keyword_get(option, null);
            if (keyword == null) return options;
            options.put(keyword, LTideWire.PQconninfoOption_val_get(option, null));
        }
    }

    private static String dispchar(long list, String keyword) {
        for (long option = list; ; option += OPTION_SIZE) {
            String current = LTideWire.PQconninfoOption_keyword_get(option, null);
            if (current == null) return fail("no option " + keyword);
            if (current.equals(keyword)) return LTideWire.PQconninfoOption_dispchar_get(option, null);
        }
    }

    @Test
    void conndefaultsListsEveryOptionWithItsDefault() {
        long list = LTideWire.PQconndefaults();
        try {
            Map<String, String> options = readOptions(list);
            assertTrue(options.keySet().containsAll(List.of("host", "port", "dbname", "user", "replication")),
                    options.keySet().toString());
            assertEquals(TestDatabase.database(), options.get("dbname"), "taken from the environment");
            assertEquals(String.valueOf(TestDatabase.port()), options.get("port"));
            assertEquals("*", dispchar(list, "password"));
        } finally {
            LTideWire.PQconninfoFree(list, null);
        }
    }

    @Test
    void conninfoParseGivesTheOptionsOfTheString() {
        long cell = NativeMemory.calloc(P);
        long list = LTideWire.PQconninfoParse("host=h1 dbname=d1 application_name='a b'", cell);
        try {
            assertEquals(0, NativeMemory.getPointer(cell), "no message on success");
            Map<String, String> options = readOptions(list);
            assertEquals("h1", options.get("host"));
            assertEquals("d1", options.get("dbname"));
            assertEquals("a b", options.get("application_name"));
            assertNull(options.get("port"), "not in the string, and no defaults are applied");
        } finally {
            LTideWire.PQconninfoFree(list, new Object());
            NativeMemory.free(cell);
        }
    }

    @Test
    void conninfoParseReportsAnUnparseableString() {
        long cell = NativeMemory.calloc(P);
        try {
            assertEquals(0, LTideWire.PQconninfoParse("tidewire nonsense", cell));
            long message = NativeMemory.getPointer(cell);
            assertNotEquals(0, message);
            assertEquals("missing \"=\" after \"tidewire\" in connection info string\n",
                    NativeMemory.getCStringUtf8(message));
            LTideWire.PQfreemem(message);
            assertEquals(0, LTideWire.PQconninfoParse("tidewire nonsense", 0), "no message asked for");
        } finally {
            NativeMemory.free(cell);
        }
    }

    @Test
    void conninfoDescribesAnOpenConnection() {
        long conn = open();
        long list = LTideWire.PQconninfo(conn);
        try {
            Map<String, String> options = readOptions(list);
            assertEquals(TestDatabase.database(), options.get("dbname"));
            assertEquals(TestDatabase.user(), options.get("user"));
            assertEquals(TestDatabase.host(), options.get("host"));
        } finally {
            LTideWire.PQconninfoFree(list, null);
        }
    }
}
