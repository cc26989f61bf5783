package com.velk.replication.tests;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.velk.replication.backend.lpq.LTideWire;
import com.velk.replication.backend.lpq.NativeMemory;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.TimeUnit;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;

/**
 * NativeMemory.waitForSocket on a connection that LISTENs, against the real server: a
 * notification from another session wakes a wait that is under way, the timeout ends a wait
 * that no notification comes to, writing is ready on an idle connection, and arguments that name
 * nothing to wait for are refused.
 */
class SocketWaitTest extends ConnectedTest {
    private static final int PGRES_COMMAND_OK = 1;
    /** Far longer than a notification takes to arrive, even on a slow machine: only a lost wake-up reaches it. */
    private static final long LONG_WAIT_MILLIS = 60_000;

    private long notifier;
    private int socket;

    @BeforeEach
    void listen() {
        LTideWire.PQclear(Sql.exec(conn, "LISTEN waited", PGRES_COMMAND_OK));
        socket = LTideWire.PQsocket(conn);
        assertTrue(socket >= 0, "no socket");
        notifier = Sql.connect(false);
    }

    @AfterEach
    void finishNotifier() {
        LTideWire.PQfinish(notifier);
    }

    /** The notifications the connection has read so far, as "channel:payload" lines. */
    private String takeNotifications() {
        assertEquals(1, LTideWire.PQconsumeInput(conn), LTideWire.PQerrorMessage(conn));
        StringBuilder taken = new StringBuilder();
        for (long n = LTideWire.PQnotifies(conn); n != 0; n = LTideWire.PQnotifies(conn)) {
            taken.append(LTideWire.PGnotify_relname_get(n, null)).append(':')
                    .append(LTideWire.PGnotify_extra_get(n, null)).append('\n');
            LTideWire.PQfreemem(n);
        }
        return taken.toString();
    }

    @Test
    void aNotificationWakesAWaitUnderWay() throws Exception {
        CountDownLatch waiting = new CountDownLatch(1);
        CompletableFuture<Integer> woken = CompletableFuture.supplyAsync(() -> {
            waiting.countDown();
            return NativeMemory.waitForSocket(socket, NativeMemory.SOCKET_READABLE, LONG_WAIT_MILLIS);
        });
        assertTrue(waiting.await(LONG_WAIT_MILLIS, TimeUnit.MILLISECONDS));
        // Sent once the waiting thread is about to wait; whether it is inside the wait already or
        // enters it a moment later, the notification must end it.
        LTideWire.PQclear(Sql.exec(notifier, "NOTIFY waited, 'wake up'", PGRES_COMMAND_OK));
        assertEquals(NativeMemory.SOCKET_READABLE, woken.get(2 * LONG_WAIT_MILLIS, TimeUnit.MILLISECONDS));
        assertEquals("waited:wake up\n", takeNotifications());
    }

    @Test
    void theTimeoutEndsAWaitThatNoNotificationComesTo() {
        // Another channel's notification does not reach this connection.
        LTideWire.PQclear(Sql.exec(notifier, "NOTIFY elsewhere, 'not for it'", PGRES_COMMAND_OK));
        for (long timeout : new long[] {0, 300}) {
            assertEquals(0, NativeMemory.waitForSocket(socket, NativeMemory.SOCKET_READABLE, timeout), "timeout " + timeout);
        }
        assertEquals("", takeNotifications());

        // What arrived before the wait is there at once, also with no time to wait.
        LTideWire.PQclear(Sql.exec(notifier, "NOTIFY waited, 'early'", PGRES_COMMAND_OK));
        assertEquals(NativeMemory.SOCKET_READABLE,
                NativeMemory.waitForSocket(socket, NativeMemory.SOCKET_READABLE, LONG_WAIT_MILLIS));
        assertEquals("waited:early\n", takeNotifications());
    }

    @Test
    void onlyTheAskedEventsThatAreReadyAreReturned() {
        int both = NativeMemory.SOCKET_READABLE | NativeMemory.SOCKET_WRITABLE;
        // Nothing to read on an idle connection, room to write.
        assertEquals(NativeMemory.SOCKET_WRITABLE, NativeMemory.waitForSocket(socket, both, LONG_WAIT_MILLIS));
        assertEquals(NativeMemory.SOCKET_WRITABLE,
                NativeMemory.waitForSocket(socket, NativeMemory.SOCKET_WRITABLE, LONG_WAIT_MILLIS));
        // An asynchronous query: its result wakes a wait for reading.
        assertEquals(1, LTideWire.PQsendQuery(conn, "SELECT 1"));
        assertNotEquals(0, NativeMemory.waitForSocket(socket, NativeMemory.SOCKET_READABLE, LONG_WAIT_MILLIS)
                & NativeMemory.SOCKET_READABLE);
        assertEquals(1, LTideWire.PQconsumeInput(conn));
        for (long res = LTideWire.PQgetResult(conn); res != 0; res = LTideWire.PQgetResult(conn)) LTideWire.PQclear(res);
    }

    @Test
    void argumentsThatNameNothingToWaitForAreRefused() {
        record Case(int socket, int events, long timeout, String message) {}
        Case[] cases = {
            new Case(-1, NativeMemory.SOCKET_READABLE, 0, "socket -1: the connection has no socket"),
            new Case(socket, 0, 0, "events 0 must be SOCKET_READABLE, SOCKET_WRITABLE or both"),
            new Case(socket, 4, 0, "events 4 must be SOCKET_READABLE, SOCKET_WRITABLE or both"),
            new Case(socket, NativeMemory.SOCKET_READABLE, -1, "timeout -1 ms is negative"),
        };
        for (Case c : cases) {
            IllegalArgumentException e = assertThrows(IllegalArgumentException.class,
                    () -> NativeMemory.waitForSocket(c.socket(), c.events(), c.timeout()));
            assertEquals(c.message(), e.getMessage());
        }
        // A closed connection's socket number names no open socket any more.
        long closed = Sql.connect(false);
        int closedSocket = LTideWire.PQsocket(closed);
        LTideWire.PQfinish(closed);
        if (closedSocket != socket && closedSocket != LTideWire.PQsocket(notifier)) {
            IllegalArgumentException e = assertThrows(IllegalArgumentException.class,
                    () -> NativeMemory.waitForSocket(closedSocket, NativeMemory.SOCKET_READABLE, 0));
            assertEquals("socket " + closedSocket + " is not open", e.getMessage());
        }
    }
}
