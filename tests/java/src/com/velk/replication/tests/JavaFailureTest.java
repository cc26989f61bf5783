package com.velk.replication.tests;

import static com.velk.replication.tests.StreamingTest.DELIVERY;
import static com.velk.replication.tests.StreamingTest.ONE_WAIT;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertSame;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.velk.replication.backend.lpq.BinaryChangeReceiver;
import com.velk.replication.backend.lpq.ChangeReceiver;
import com.velk.replication.backend.lpq.ChangeReceiver.Change;
import com.velk.replication.backend.lpq.LTideWire;
import com.velk.replication.backend.lpq.StreamContext;
import com.velk.replication.testkit.StartsLinuxPrograms;
import com.velk.replication.tests.StreamingTest.Server;
import com.velk.replication.tests.StreamingTest.Slots;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.Collections;
import java.util.List;
import java.util.concurrent.atomic.AtomicReference;
import org.junit.jupiter.api.extension.RegisterExtension;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.EnumSource;

/**
 * A method of the receiver or the context that throws ends the run: nothing after the failing
 * change reaches the receiver, the context hears END_JAVA_FAILURE with the exception's text, the
 * exception is thrown to logstream's caller, and a new run from the slot delivers the failed change
 * again, so that a sink that is down for a moment loses nothing. Every way a change reaches Java:
 * the helper of a StreamContext with a ChangeReceiver or a BinaryChangeReceiver, the plain native
 * call of a receiver of another class, and the context's own methods.
 */
@StartsLinuxPrograms
class JavaFailureTest {
    @RegisterExtension
    final Slots slots = new Slots();

    static final String POISON = "'poison'";

    /** Where the failure is thrown. */
    enum Thrower {
        /** A ChangeReceiver's dataReceived, called through the interface's helper. */
        TEXT_RECEIVER,
        /** A BinaryChangeReceiver's changeReceived. */
        BYTES_RECEIVER,
        /** A receiver of a class of its own, called by the run itself. */
        PLAIN_RECEIVER,
        /** The context's setOutputWrittenLSN, for the poison row's position: it is never delivered. */
        POSITION_SETTER,
        /** The context's abort getter, right after the first good row was delivered. */
        ABORT_GETTER,
    }

    /**
     * A context that notes the order of the end calls (as the ends table's does) and can throw from
     * two of its methods.
     */
    static final class Context extends StreamEndsTest.Ending {
        final List<String> delivered = Collections.synchronizedList(new ArrayList<>());
        volatile long throwAtPosition = -1;
        volatile boolean throwOnAbortCheck;
        final IllegalStateException failure = new IllegalStateException("sink down");

        Context(String slot) {
            super(slot);
        }

        @Override
        public void setOutputWrittenLSN(long lsn) {
            if (lsn == throwAtPosition) throw failure;
            super.setOutputWrittenLSN(lsn);
        }

        @Override
        public boolean isCallToAbortStreaming() {
            if (throwOnAbortCheck && delivered.stream().anyMatch(t -> t.contains("'good-1'"))) throw failure;
            return super.isCallToAbortStreaming();
        }
    }

    /** A receiver of no interface of the library's: the run calls it through JNI itself. */
    public static final class PlainReceiver {
        private final Context context;
        private final boolean poisoned;

        PlainReceiver(Context context, boolean poisoned) {
            this.context = context;
            this.poisoned = poisoned;
        }

        public void dataReceived(String change, long lsn) {
            if (poisoned && change.contains(POISON)) throw context.failure;
            context.delivered.add(change);
        }
    }

    static Object receiver(Thrower thrower, Context context, boolean poisoned) {
        switch (thrower) {
            case BYTES_RECEIVER:
                return (BinaryChangeReceiver) (change, lsn) -> {
                    byte[] bytes = new byte[change.remaining()];
                    change.get(bytes);
                    String text = new String(bytes, StandardCharsets.UTF_8);
                    if (poisoned && text.contains(POISON)) throw context.failure;
                    context.delivered.add(text);
                };
            case PLAIN_RECEIVER:
                return new PlainReceiver(context, poisoned);
            case TEXT_RECEIVER:
                return (ChangeReceiver) (change, lsn) -> {
                    if (poisoned && change.contains(POISON)) throw context.failure;
                    context.delivered.add(change);
                };
            default:
                return (ChangeReceiver) (change, lsn) -> context.delivered.add(change);
        }
    }

    /** Runs logstream on this thread's behalf in another one and returns what it threw. */
    static Throwable runToEnd(long conn, String slot, Object receiver, Context context) throws InterruptedException {
        AtomicReference<Throwable> thrown = new AtomicReference<>();
        Thread thread = new Thread(() -> {
            try {
                LTideWire.logstream(conn, slot, receiver, context);
            } catch (Throwable t) {
                thrown.set(t);
            }
        }, "logstream " + slot);
        thread.start();
        thread.join(DELIVERY.toMillis());
        assertFalse(thread.isAlive(), "the run ended");
        return thrown.get();
    }

    @ParameterizedTest
    @EnumSource(Thrower.class)
    void aThrowingMethodEndsTheRunAndTheChangeComesAgain(Thrower thrower) throws Exception {
        Server.psql("CREATE TABLE IF NOT EXISTS java_failure (v text)");
        String slot = slots.create("java_failure_" + thrower.name().toLowerCase(), "test_decoding");
        String peek = slots.create("java_failure_peek_" + thrower.name().toLowerCase(), "test_decoding");
        Server.write("INSERT INTO java_failure VALUES ('good-1'), ('poison'), ('good-2')");
        List<Change> expected = Server.peek(peek);
        assertEquals(5, expected.size(), expected.toString());
        int poison = 2;
        assertTrue(expected.get(poison).text().contains(POISON), expected.toString());

        long confirmedBefore = Server.confirmedFlush(slot);
        Context context = new Context(slot);
        if (thrower == Thrower.POSITION_SETTER) context.throwAtPosition = expected.get(poison).lsn();
        context.throwOnAbortCheck = thrower == Thrower.ABORT_GETTER;
        long conn = Server.connect(true);
        try {
            Throwable thrown = runToEnd(conn, slot, receiver(thrower, context, true), context);
            assertSame(context.failure, thrown, "logstream throws what the method threw");
            assertEquals(List.of("streamEnded", "error flag true"), context.calls);
            assertEquals("JAVA_FAILURE", StreamContext.endReasonName(context.getEndReason()), context.getEndMessage());
            assertNull(context.getEndSqlState());
            assertTrue(context.getEndMessage().startsWith("java.lang.IllegalStateException: sink down"),
                    context.getEndMessage());
            // Nothing from the failing change on: BEGIN and good-1 only (the abort getter fails
            // right after good-1 was delivered).
            List<String> texts = expected.stream().map(Change::text).toList();
            assertEquals(texts.subList(0, poison), context.delivered, "what was delivered");
            // The stream was ended cleanly: the connection takes the next command.
            Server.assertIdentifySystem(conn);
        } finally {
            LTideWire.PQfinish(conn);
        }
        assertEquals(confirmedBefore, Server.confirmedFlush(slot), "the run confirmed nothing");

        // Resumed from the slot's own position, the run delivers the failed change.
        Context again = new Context(slot);
        Object healthy = receiver(thrower, again, false);
        long second = Server.connect(true);
        try {
            Thread stopper = new Thread(() -> {
                StreamingTest.await(() -> again.delivered.size() >= expected.size(), DELIVERY, "every change again");
                again.requestStop();
            });
            stopper.start();
            assertNull(runToEnd(second, slot, healthy, again));
            stopper.join(ONE_WAIT.toMillis());
            assertEquals(expected.stream().map(Change::text).toList(), again.delivered);
        } finally {
            LTideWire.PQfinish(second);
        }
    }
}
