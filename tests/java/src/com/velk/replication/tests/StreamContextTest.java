package com.velk.replication.tests;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;

import com.velk.replication.backend.lpq.StreamContext;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;
import org.junit.jupiter.params.provider.ValueSource;

/** The text form of positions in the reference stream context. */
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
}
