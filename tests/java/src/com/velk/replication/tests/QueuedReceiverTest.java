package com.velk.replication.tests;

import static com.velk.replication.tests.StreamingTest.DELIVERY;
import static com.velk.replication.tests.StreamingTest.ONE_WAIT;
import static com.velk.replication.tests.StreamingTest.await;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assertions.fail;

import com.velk.replication.backend.lpq.ChangeReceiver;
import com.velk.replication.backend.lpq.ChangeReceiver.Change;
import com.velk.replication.backend.lpq.LTideWire;
import com.velk.replication.backend.lpq.StreamContext;
import com.velk.replication.testkit.StartsLinuxPrograms;
import com.velk.replication.tests.StreamingTest.Server;
import java.time.Duration;
import java.util.ArrayList;
import java.util.Collections;
import java.util.List;
import java.util.TreeSet;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicReference;
import java.util.function.BooleanSupplier;
import java.util.regex.Matcher;
import java.util.regex.Pattern;
import java.util.stream.IntStream;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;

/**
 * The reference receiver {@link ChangeReceiver.Queued} under a real stream: an interrupt of the
 * streaming thread, also while the run waits for room in a full bounded queue, drops no change,
 * and a consumer that confirms as the replication contract allows (the written position whenever
 * nothing is pending) resumes on a new run without a gap.
 */
class QueuedReceiverTest {
    private static final Pattern INSERTED_ID = Pattern.compile("INSERT: id\\[integer\\]:(-?\\d+)$");
    private static final int TRANSACTIONS = 300;
    private static final int MARKER = -1;

    private final List<String> slots = new ArrayList<>();

    @AfterEach
    void dropSlots() {
        for (String slot : slots) Server.dropSlot(slot);
    }

    private void slot(String name) {
        slots.add(name);
        Server.createSlot(name, "test_decoding");
    }

    /** The id of an INSERT line of test_decoding, or null for any other line. */
    private static Integer insertedId(String change) {
        Matcher matcher = INSERTED_ID.matcher(change);
        return matcher.find() ? Integer.valueOf(matcher.group(1)) : null;
    }

    private static List<Integer> insertedIds(List<Change> changes) {
        List<Integer> ids = new ArrayList<>();
        for (Change change : changes) {
            Integer id = insertedId(change.text());
            if (id != null) ids.add(id);
        }
        return ids;
    }

    /**
     * A streaming thread is interrupted in the middle of a stream, from outside at a moment no one
     * chooses ({@code Future.cancel(true)} on the task that runs it) or from inside right after it
     * queued the tenth commit (the moment at which a dropped change cost most: the consumer sees
     * nothing pending and confirms the written position). Every change still reaches the
     * consumer in order, and a new run from the slot's confirmed position supplies the rest.
     *
     * <p>The queue runs empty where the test needs it to, never by chance: after the tenth commit
     * the writer pauses until the consumer has confirmed with nothing pending (then goes on, so
     * that a bounded queue fills again with the flag set), and the run is aborted only once the
     * consumer has confirmed after the last change.
     */
    @StartsLinuxPrograms
    @ParameterizedTest(name = "capacity {0}, interrupted by {1}")
    @CsvSource({"0, cancel", "0, itself", "3, cancel", "3, itself"})
    void interruptedRunLosesNoChangeAndResumesWithoutAGap(int capacity, String interrupter) throws Exception {
        String name = "queued_interrupt_" + capacity + "_" + interrupter;
        Server.psql("CREATE TABLE " + name + " (id int)");
        slot(name);
        ChangeReceiver.Queued queued = capacity == 0 ? new ChangeReceiver.Queued() : new ChangeReceiver.Queued(capacity);
        int[] commits = {0};
        ChangeReceiver receiver = (text, lsn) -> {
            queued.dataReceived(text, lsn);
            if (interrupter.equals("itself") && text.startsWith("COMMIT") && ++commits[0] == 10) {
                Thread.currentThread().interrupt();
            }
        };

        List<Change> taken;
        long confirmed;
        try (Run run = new Run(new StreamContext(name, 0), receiver, queued)) {
            // A consumer slower than the stream keeps a bounded queue full, so that the run waits
            // for room with its interrupt flag set.
            Consumer consumer = new Consumer(run, queued, capacity == 0 ? 0 : 2);
            consumer.start();
            int pause = interrupter.equals("itself") ? 10 : 0;
            if (pause > 0) {
                // The first ten transactions, then nothing until the consumer has emptied the
                // queue and confirmed: the interrupted thread's next change finds an empty queue.
                Server.commitEach("INSERT INTO " + name + " VALUES (i)", 1, pause, 0.002).join(DELIVERY.toMillis());
                awaitQuietly(() -> consumer.confirmedAt() == 3 * pause, DELIVERY);
                assertEquals(3 * pause, consumer.confirmedAt(), "the consumer confirmed after the tenth commit");
            }
            Thread writer = Server.commitEach("INSERT INTO " + name + " VALUES (i)", pause + 1, TRANSACTIONS, 0.002);
            if (interrupter.equals("cancel")) {
                await(() -> consumer.count() >= 30, DELIVERY, "changes arrive");
                assertTrue(run.future.cancel(true));
            }
            writer.join(DELIVERY.toMillis());
            assertFalse(writer.isAlive(), "the writer did not end");
            Server.write("INSERT INTO " + name + " VALUES (" + MARKER + ")");
            // Without loss the marker's commit arrives last, the queue is empty then, and the
            // consumer confirms; with loss the assertions below tell what is missing.
            awaitQuietly(() -> consumer.hasTaken(MARKER) && consumer.confirmedAt() == consumer.count(), DELIVERY);
            run.abortAndAwait();
            assertTrue(run.interruptedAtEnd, "the interrupt flag is set when the run returns");
            consumer.finish();
            taken = consumer.taken();
            confirmed = consumer.confirmed;
        }

        // What the slot holds from its confirmed position on, delivered by a new run.
        await(() -> !Server.slotActive(name), DELIVERY, "the slot is released");
        List<Change> remaining = Server.peek(name);
        ChangeReceiver.Queued again = new ChangeReceiver.Queued();
        try (Run resumed = new Run(new StreamContext(name, 0), again, again)) {
            // The run withdraws an abort request at its start; the slot is active only after that.
            await(() -> Server.slotActive(name), DELIVERY, "the slot becomes active");
            await(() -> again.size() >= remaining.size(), DELIVERY, remaining.size() + " changes arrive again");
            resumed.abortAndAwait();
        }
        List<Change> redelivered = new ArrayList<>(again.queue());

        List<Integer> first = insertedIds(taken);
        TreeSet<Integer> missing = new TreeSet<>(IntStream.rangeClosed(1, TRANSACTIONS).boxed().toList());
        missing.add(MARKER);
        missing.removeAll(first);
        missing.removeAll(insertedIds(redelivered));
        assertEquals(new TreeSet<Integer>(), missing, "rows that neither run delivered");
        List<Integer> every = new ArrayList<>(IntStream.rangeClosed(1, TRANSACTIONS).boxed().toList());
        every.add(MARKER);
        assertEquals(every, first, "the interrupted run delivered every row once, in order");
        assertNotEquals(0, confirmed, "the consumer confirmed while nothing was pending");
    }

    /**
     * A run that waits for room in a full bounded queue is interrupted ({@code Future.cancel(true)}):
     * it goes on waiting, and once a consumer takes changes every change follows in the server's
     * order.
     */
    @StartsLinuxPrograms
    @Test
    void interruptWhileWaitingForRoomKeepsWaiting() throws Exception {
        String name = "queued_full";
        Server.psql("CREATE TABLE " + name + " (id int)");
        slot(name);
        slot(name + "_peek");
        Server.write("INSERT INTO " + name + " SELECT generate_series(1, 42)");
        List<Change> expected = Server.peek(name + "_peek");
        assertEquals(1 + 42 + 1, expected.size(), "BEGIN, the rows, COMMIT");

        ChangeReceiver.Queued queued = new ChangeReceiver.Queued(2);
        try (Run run = new Run(new StreamContext(name, 0), queued, queued)) {
            Thread streaming = run.thread();
            await(() -> queued.size() == 2 && streaming.getState() == Thread.State.WAITING, DELIVERY,
                    "the run waits for room");
            assertTrue(run.future.cancel(true));
            // The interrupt ends the wait inside the queue; the receiver waits again at once.
            await(() -> streaming.getState() == Thread.State.WAITING, ONE_WAIT, "the run waits again");
            StreamingTest.sleep(300);
            assertEquals(Thread.State.WAITING, streaming.getState(), "still waiting for room");
            assertEquals(2, queued.size());

            List<Change> received = new ArrayList<>();
            long end = System.nanoTime() + DELIVERY.toNanos();
            while (received.size() < expected.size()) {
                if (System.nanoTime() > end) fail("only " + received.size() + " of " + expected.size() + " arrived");
                Change change = queued.poll(50, TimeUnit.MILLISECONDS);
                if (change != null) received.add(change);
            }
            assertEquals(expected.stream().map(Change::text).toList(), received.stream().map(Change::text).toList());
            run.abortAndAwait();
            assertTrue(run.interruptedAtEnd, "the interrupt flag is set again once the change is queued");
            assertEquals(0, queued.size(), "nothing more arrived");
        }
    }

    /** Waits until `condition` holds or `limit` has passed, whichever comes first. */
    static void awaitQuietly(BooleanSupplier condition, Duration limit) {
        long end = System.nanoTime() + limit.toNanos();
        while (!condition.getAsBoolean() && System.nanoTime() < end) StreamingTest.sleep(50);
    }

    /**
     * Takes changes from the queue as they come, pausing after each if asked, and confirms the
     * written position whenever it has just taken a commit and none is queued: "nothing pending"
     * in the words of the replication contract.
     */
    static final class Consumer extends Thread {
        private final Run run;
        private final ChangeReceiver.Queued queued;
        private final long pauseMillis;
        private final List<Change> taken = Collections.synchronizedList(new ArrayList<>());
        private volatile boolean finishing;
        volatile long confirmed;
        /** How many changes the consumer had taken when it last confirmed. */
        private volatile int confirmedAt;

        Consumer(Run run, ChangeReceiver.Queued queued, long pauseMillis) {
            super("queue consumer");
            setDaemon(true);
            this.run = run;
            this.queued = queued;
            this.pauseMillis = pauseMillis;
        }

        @Override
        public void run() {
            try {
                while (!finishing || queued.size() > 0) {
                    Change change = queued.poll(50, TimeUnit.MILLISECONDS);
                    if (change == null) continue;
                    taken.add(change);
                    if (pauseMillis > 0) Thread.sleep(pauseMillis);
                    if (change.text().startsWith("COMMIT") && queued.size() == 0) {
                        long written = run.context.getOutputWrittenLSN();
                        if (run.confirm(written)) {
                            confirmed = written;
                            confirmedAt = taken.size();
                        }
                    }
                }
            } catch (InterruptedException e) {
                Thread.currentThread().interrupt();
            }
        }

        int count() {
            return taken.size();
        }

        int confirmedAt() {
            return confirmedAt;
        }

        boolean hasTaken(int id) {
            synchronized (taken) {
                return taken.stream().anyMatch(change -> Integer.valueOf(id).equals(insertedId(change.text())));
            }
        }

        /** Takes what is still queued, then stops. */
        void finish() throws InterruptedException {
            finishing = true;
            join(DELIVERY.toMillis());
            assertFalse(isAlive(), "the consumer did not finish");
        }

        List<Change> taken() {
            synchronized (taken) {
                return List.copyOf(taken);
            }
        }
    }

    /**
     * A run of logstream on a new replication connection, as a task of an executor of its own,
     * so that it can be cancelled and interrupted as tasks are.
     */
    static final class Run implements AutoCloseable {
        final long conn = Server.connect(true);
        final StreamContext context;
        final Future<?> future;
        private final ChangeReceiver.Queued queue;
        private final ExecutorService executor = Executors.newSingleThreadExecutor(task -> {
            Thread thread = new Thread(task, "logstream task");
            thread.setDaemon(true);
            return thread;
        });
        private final AtomicReference<Thread> thread = new AtomicReference<>();
        private final CountDownLatch ended = new CountDownLatch(1);
        private volatile Throwable thrown;
        volatile boolean interruptedAtEnd;
        private boolean finished;

        /** Starts the run; `queue` is the receiver's queue, drained on close so that no run stays held. */
        Run(StreamContext context, ChangeReceiver receiver, ChangeReceiver.Queued queue) {
            this.context = context;
            this.queue = queue;
            future = executor.submit(() -> {
                thread.set(Thread.currentThread());
                try {
                    LTideWire.logstream(conn, context.getSlotName(), receiver, context);
                } catch (Throwable t) {
                    thrown = t;
                } finally {
                    interruptedAtEnd = Thread.currentThread().isInterrupted();
                    ended.countDown();
                }
            });
        }

        Thread thread() {
            await(() -> thread.get() != null, DELIVERY, "the task starts");
            return thread.get();
        }

        void abortAndAwait() throws InterruptedException {
            context.setCallToAbortStreaming(true);
            assertTrue(ended.await(ONE_WAIT.toMillis(), TimeUnit.MILLISECONDS), "the run did not end");
            if (thrown != null) throw new AssertionError("logstream threw", thrown);
        }

        /** Confirms a position unless the connection is closed; from any thread. */
        synchronized boolean confirm(long lsn) {
            return !finished && LTideWire.sendFeedback(conn, lsn, context);
        }

        @Override
        public void close() {
            context.setCallToAbortStreaming(true);
            long end = System.nanoTime() + 2 * ONE_WAIT.toNanos();
            try {
                while (!ended.await(50, TimeUnit.MILLISECONDS) && System.nanoTime() < end) queue.queue().clear();
            } catch (InterruptedException e) {
                Thread.currentThread().interrupt();
            }
            executor.shutdown();
            synchronized (this) {
                // A run that is still alive keeps using the connection: leave it open then.
                if (ended.getCount() == 0 && !finished) {
                    finished = true;
                    LTideWire.PQfinish(conn);
                }
            }
        }
    }
}
