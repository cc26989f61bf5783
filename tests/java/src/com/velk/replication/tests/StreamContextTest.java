package com.velk.replication.tests;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;

import com.velk.replication.backend.lpq.StreamContext;
import java.util.ArrayList;
import java.util.List;
import java.util.Random;
import java.util.concurrent.CountDownLatch;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;
import org.junit.jupiter.params.provider.ValueSource;

/** The text form of positions, and the confirmed position kept, in the reference stream context. */
class StreamContextTest {
    @ParameterizedTest
    @CsvSource({"0/0, 0", "1/0, 4294967296", "16/B374D848, 97500059720", "16/b374d848, 97500059720",
        "FFFFFFFF/FFFFFFFF, -1", "00000001/0000000A, 4294967306"})
    void parseLsnReadsBothHalves(String text, long lsn) {
        assertEquals(lsn, StreamContext.parseLsn(text));
        if (!text.startsWith("0000") && !text.equals("16/b374d848")) assertEquals(text, StreamContext.formatLsn(lsn));
    }

    @ParameterizedTest
    @ValueSource(strings = {"-1/0", "0/-1", "+A/+B", "+0/0", "0/+0", "1", "/1", "1/", "1/2/3", " 1/2", "1/2 ",
        "100000000/0", "0/100000000", "0x1/0", "g/0", ""})
    void parseLsnRefusesAnythingElse(String text) {
        assertThrows(IllegalArgumentException.class, () -> StreamContext.parseLsn(text));
    }

    /** Compared as unsigned: positions at and above 8000000000000000 are the highest. */
    @ParameterizedTest
    @CsvSource({"5, 3, 5", "3, 5, 5", "5, 5, 5", "1, -1, -1", "-1, 1, -1", "9223372036854775807, -9223372036854775808, -9223372036854775808"})
    void lastConsumedPositionKeepsTheHighest(long first, long second, long kept) {
        StreamContext context = new StreamContext("s", 0);
        context.setLastConsumedLSN(first);
        context.setLastConsumedLSN(second);
        assertEquals(kept, context.getLastConsumedLSN());
        context.setLastConsumedLSN(0);
        assertEquals(kept, context.getLastConsumedLSN(), "a lower position never takes back a higher one");
    }

    /** Several threads confirming at once, each in its own order: the highest of all stays. */
    @Test
    void concurrentConfirmationsLeaveTheHighest() throws Exception {
        for (int round = 0; round < 20; round++) {
            StreamContext context = new StreamContext("s", 7);
            CountDownLatch start = new CountDownLatch(1);
            List<Thread> threads = new ArrayList<>();
            long[] highest = new long[8];
            for (int t = 0; t < highest.length; t++) {
                long seed = round * 100L + t;
                int index = t;
                Thread thread = new Thread(() -> {
                    Random random = new Random(seed);
                    long top = 0;
                    try {
                        start.await();
                    } catch (InterruptedException e) {
                        return;
                    }
                    for (int i = 0; i < 2000; i++) {
                        long lsn = random.nextLong() >>> 1; // below 8000000000000000
                        if (Long.compareUnsigned(lsn, top) > 0) top = lsn;
                        context.setLastConsumedLSN(lsn);
                    }
                    highest[index] = top;
                });
                thread.start();
                threads.add(thread);
            }
            start.countDown();
            for (Thread thread : threads) thread.join();
            long expected = 7;
            for (long top : highest) if (Long.compareUnsigned(top, expected) > 0) expected = top;
            assertEquals(expected, context.getLastConsumedLSN(), "round " + round);
        }
    }
}
