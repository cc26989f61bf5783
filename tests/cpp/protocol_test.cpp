// Replication message layout, big-endian fields, the protocol clock and connection state names.
#include "streaming/connection_guards.h"
#include "streaming/protocol.h"
#include "streaming/run_table.h"
#include "streaming/socket_wait.h"
#include "streaming/status_update.h"

#include <gtest/gtest.h>
#include <sys/time.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace tidewire {
namespace {

// Unsigned elements make a byte of 0xFF compare as 255; as a plain char it would be -1 wherever
// char is signed.
std::vector<unsigned char> bytesOf(const char* data, std::size_t length) {
    return std::vector<unsigned char>(data, data + length);
}

std::vector<unsigned char> bigEndian(std::int64_t value) {
    char out[8];
    putInt64(value, out);
    return bytesOf(out, sizeof out);
}

// The values are picked to expose mistakes in splitting the number. 0x16B374D848 has bits on both
// sides of the 32-bit border, with 0x16 in the fourth byte and B3 74 D8 48 after it, and the
// negative ones need their sign carried up through the high bytes.
TEST(Int64Fields, PutWritesBigEndianTwosComplement) {
    struct Case {
        std::int64_t value;
        std::vector<unsigned char> bytes;
    };
    const std::vector<Case> cases = {
        {0, {0, 0, 0, 0, 0, 0, 0, 0}},
        {1, {0, 0, 0, 0, 0, 0, 0, 1}},
        {-1, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
        {0xFFFFFFFF, {0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}},  // below 2^32: four zero bytes first
        {0x16B374D848, {0, 0, 0, 0x16, 0xB3, 0x74, 0xD8, 0x48}},
        {0x0102030405060708, {1, 2, 3, 4, 5, 6, 7, 8}},
        {std::numeric_limits<std::int64_t>::min(), {0x80, 0, 0, 0, 0, 0, 0, 0}},
        {std::numeric_limits<std::int64_t>::max(), {0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
        {-2, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE}},
    };
    for (const Case& c : cases) EXPECT_EQ(bigEndian(c.value), c.bytes) << c.value;
}

TEST(Int64Fields, GetReadsUnsignedFromAnyAlignment) {
    struct Case {
        std::vector<unsigned char> bytes;
        std::uint64_t value;
    };
    const std::vector<Case> cases = {
        {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, std::numeric_limits<std::uint64_t>::max()},
        {{0x80, 0, 0, 0, 0, 0, 0, 0}, 0x8000000000000000ULL},
        {{0, 0, 0, 1, 0, 0, 0, 0}, 0x100000000ULL},
        {{0, 0, 0, 0, 0x80, 0, 0, 0}, 0x80000000ULL},  // the lower word is not sign-extended
        {{1, 2, 3, 4, 5, 6, 7, 8}, 0x0102030405060708ULL},
        {{0, 0, 0, 0, 0, 0, 0, 0}, 0},
    };
    for (const Case& c : cases) {
        // Eight successive offsets meet every alignment an 8-byte field can have. The last one
        // ends at byte 14 of the 16, and the 0x55 filler around the field makes a read that strays
        // from it give a wrong value.
        for (std::size_t offset = 0; offset < 8; ++offset) {
            std::vector<char> buffer(16, 0x55);
            for (std::size_t i = 0; i < 8; ++i) buffer[offset + i] = static_cast<char>(c.bytes[i]);
            EXPECT_EQ(getInt64(buffer.data() + offset), c.value) << "offset " << offset;
        }
    }
}

TEST(Int64Fields, RoundTripKeepsAllBits) {
    for (std::uint64_t value : {0ULL, 1ULL, 0xFFFFFFFFULL, 0x100000000ULL, 0xDEADBEEFCAFEF00DULL, ~0ULL}) {
        char out[8];
        // The field is written from a signed value and read back as unsigned, so ~0 goes in as -1
        // and must come out with the same 64 bits set.
        putInt64(static_cast<std::int64_t>(value), out);
        EXPECT_EQ(getInt64(out), value);
    }
}

TEST(Clock, EpochIsTwoThousand) {
    // 946684800 is the Unix time of 2000-01-01 00:00:00 UTC, and results are in microseconds from
    // there. Earlier times are negative: one second back plus 999999 microseconds is -1000000 +
    // 999999 = -1.
    EXPECT_EQ(timestampFromUnixTime(946684800, 0), 0);
    EXPECT_EQ(timestampFromUnixTime(946684800, 1), 1);
    EXPECT_EQ(timestampFromUnixTime(946684799, 999999), -1);
    EXPECT_EQ(timestampFromUnixTime(0, 0), -946684800LL * 1000000);
    // 2024-01-01 00:00:00 UTC
    EXPECT_EQ(timestampFromUnixTime(1704067200, 250000), (1704067200LL - 946684800) * 1000000 + 250000);
}

TEST(Clock, CurrentTimestampFollowsTheSystemClock) {
    struct timeval before;
    struct timeval after;
    gettimeofday(&before, nullptr);
    // Read between two samples of the same clock, so it must lie within them. The bounds are
    // inclusive because all three readings can fall in one microsecond.
    const Timestamp now = currentTimestamp();
    gettimeofday(&after, nullptr);
    EXPECT_GE(now, timestampFromUnixTime(before.tv_sec, before.tv_usec));
    EXPECT_LE(now, timestampFromUnixTime(after.tv_sec, after.tv_usec));
}

TEST(Clock, TimestampDiffSplitsPositiveSpansOnly) {
    struct Case {
        Timestamp start, stop;
        std::int32_t seconds, microseconds;
    };
    const Timestamp t = 767000000123456;
    // A stop at or before the start gives 0 and 0, not a negative span. In the last row the whole
    // seconds, 9223372036854, do not fit 32 bits and are held at the largest int32, while the
    // microseconds remain the true remainder, 775807.
    const std::vector<Case> cases = {
        {t, t, 0, 0},
        {t, t - 1, 0, 0},
        {t, t - 5000000, 0, 0},
        {t, t + 2000007, 2, 7},
        {t, t + 1, 0, 1},
        {t, t + 999999, 0, 999999},
        {t, t + 1000000, 1, 0},
        {-1, 9999000 - 1, 9, 999000},
        {0, std::numeric_limits<Timestamp>::max(), std::numeric_limits<std::int32_t>::max(), 775807},
    };
    for (const Case& c : cases) {
        // Starting from -7 shows that both results are written even when the span is empty; an
        // output left alone would fail the rows that expect 0.
        std::int32_t seconds = -7;
        std::int32_t microseconds = -7;
        timestampDiff(c.start, c.stop, &seconds, &microseconds);
        EXPECT_EQ(seconds, c.seconds) << c.start << " to " << c.stop;
        EXPECT_EQ(microseconds, c.microseconds) << c.start << " to " << c.stop;
    }
}

TEST(Clock, TimestampElapsedCountsTheExactLimit) {
    const Timestamp start = 700000000000000;
    // 10000 milliseconds are 10000000 microseconds, and reaching exactly that much counts as
    // elapsed; one microsecond less does not. With a limit of 0 the start itself already counts,
    // but a moment before it does not.
    EXPECT_TRUE(timestampElapsed(start, start + 10000000, 10000));
    EXPECT_FALSE(timestampElapsed(start, start + 10000000 - 1, 10000));
    EXPECT_TRUE(timestampElapsed(start, start + 10000001, 10000));
    EXPECT_TRUE(timestampElapsed(start, start, 0));
    EXPECT_FALSE(timestampElapsed(start, start - 1, 0));
    // the product is taken in 64 bits
    EXPECT_FALSE(timestampElapsed(0, 2147483647LL * 1000 - 1, 2147483647));
    // 2147483647 × 1000 is far beyond 32 bits. A product cut to 32 bits would make a limit of
    // about 24 days pass much too early.
    EXPECT_TRUE(timestampElapsed(0, 2147483647LL * 1000, 2147483647));
    // a start of -1 (no status yet) is long past
    EXPECT_TRUE(timestampElapsed(-1, start, 10000));
}

// The time left until timestampElapsed holds: 0 once it does, and never a value that overflows,
// however far ahead of now the start lies.
TEST(TimeUntilElapsed, CountsDownToTimestampElapsed) {
    constexpr Timestamp kMax = std::numeric_limits<Timestamp>::max();
    constexpr Timestamp kMin = std::numeric_limits<Timestamp>::min();
    const Timestamp start = 820000000000000LL;
    struct Case {
        Timestamp start;
        Timestamp now;
        std::int32_t milliseconds;
        Timestamp left;
    };
    // In the last row the start lies kMax - 4 ahead of now, which still fits; adding the
    // interval's 10000000 does not, so the result is held at kMax. In the row before it the sum
    // fits because now is itself well above 0.
    const std::vector<Case> cases = {
        {start, start, 10000, 10000000},
        {start, start + 9999999, 10000, 1},
        {start, start + 10000000, 10000, 0},
        {start, start + 50000000, 10000, 0},
        {start, start, 0, 0},
        {-1, start, 10000, 0},             // no status yet: long past
        {start + 5, start, 10000, 10000005}, // a start ahead of now adds to the interval
        {kMax, start, 10000, kMax - start + 10000000},  // far ahead: the interval and all the way there
        {0, kMin + 5, 10000, kMax},        // ahead by more than fits: held at the largest value
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.start << " " << c.now << " " << c.milliseconds);
        const Timestamp left = timeUntilElapsed(c.start, c.now, c.milliseconds);
        EXPECT_EQ(c.left, left);
        // Zero left and elapsed must agree in every row, since a caller that waits for the time
        // left relies on the condition holding once it is 0.
        EXPECT_EQ(left == 0, timestampElapsed(c.start, c.now, c.milliseconds));
        // The exact boundary is checked for the short spans alone. With a start of kMax, now +
        // left would overflow, and the value held at kMax is less than the true time left, so the
        // condition would not yet hold there.
        if (left > 0 && left < 1000000000) {
            EXPECT_FALSE(timestampElapsed(c.start, c.now + left - 1, c.milliseconds));
            EXPECT_TRUE(timestampElapsed(c.start, c.now + left, c.milliseconds));
        }
    }
}

TEST(ConnStatusName, NamesEveryStateOfTheTable) {
    struct Case {
        ConnStatusType status;
        std::string name;
    };
    const std::vector<Case> cases = {
        {CONNECTION_OK, "ok"},
        {CONNECTION_BAD, "bad"},
        {CONNECTION_STARTED, "started"},
        {CONNECTION_MADE, "made"},
        {CONNECTION_AWAITING_RESPONSE, "awaiting response"},
        {CONNECTION_AUTH_OK, "auth ok"},
        {CONNECTION_SETENV, "set env"},
        {CONNECTION_SSL_STARTUP, "ssl startup"},
        {CONNECTION_NEEDED, "needed"},
    };
    for (const Case& c : cases) EXPECT_EQ(connStatusName(c.status), c.name) << static_cast<int>(c.status);
}

TEST(ConnStatusName, StatesOutsideTheTableAreUnknown) {
    // CONNECTION_NEEDED, the last state of the table, is 8, so 9 is the first value past it. The
    // negative values catch a check made against the upper end alone, which would read before the
    // table.
    for (int value : {9, 10, 11, 100, -1, std::numeric_limits<int>::min()}) {
        EXPECT_STREQ(connStatusName(static_cast<ConnStatusType>(value)), "unknown") << value;
    }
}

// The two 32-bit halves are written separately and neither is padded: 0x100000000 is 1/0, not
// 1/00000000. Padding the lower half would give text that differs from the expected form whenever
// that half is small.
TEST(LsnText, UpperCaseHexHalvesWithoutLeadingZeros) {
    struct Case {
        Lsn lsn;
        std::string text;
    };
    const std::vector<Case> cases = {
        {0, "0/0"},
        {1, "0/1"},
        {0x100000000ULL, "1/0"},
        {0x16B374D848ULL, "16/B374D848"},
        {0x00000000ABCDEF01ULL, "0/ABCDEF01"},
        {~0ULL, "FFFFFFFF/FFFFFFFF"},
    };
    // The formatted text belongs to a temporary that lives to the end of this full expression,
    // which covers the comparison. Keeping the pointer for a later statement would leave it
    // dangling.
    for (const Case& c : cases) EXPECT_EQ(formatLsn(c.lsn).c_str(), c.text);
    EXPECT_EQ(lsnHigh(0x1234567890ULL), 0x12u);
    EXPECT_EQ(lsnLow(0x1234567890ULL), 0x34567890u);
}

TEST(StatusUpdate, LayoutIsThirtyFourBigEndianBytes) {
    // The time is the first argument but the last of the four 8-byte fields in the message. Using
    // a different byte pattern for each value makes swapped fields show up at once.
    const StatusUpdate update =
        buildStatusUpdate(0x0102030405060708, 0x1122334455667788ULL, 0xA1B2C3D4E5F60718ULL, false);
    // One type byte, four fields of 8 bytes and one reply byte: 1 + 32 + 1 = 34. Checking it at
    // compile time stops the build if the layout changes size.
    static_assert(std::tuple_size<StatusUpdate>::value == 34, "a status update is 34 bytes");
    const std::vector<unsigned char> expected = {
        'r',                                             // type
        0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88,  // write
        0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6, 0x07, 0x18,  // flush
        0,    0,    0,    0,    0,    0,    0,    0,     // apply
        1,    2,    3,    4,    5,    6,    7,    8,     // send time
        0,                                               // reply requested
    };
    EXPECT_EQ(bytesOf(update.data(), update.size()), expected);
}

TEST(StatusUpdate, FieldsAtTheirOffsets) {
    struct Case {
        Timestamp now;
        Lsn write, flush;
        bool reply;
    };
    const std::vector<Case> cases = {
        {0, 0, 0, false},
        {-1, 0x100000000ULL, 0x100000000ULL, true},
        {767000000123456, 0x16B374D848ULL, 0x16B374D848ULL, false},
        {1, ~0ULL, 1, true},
    };
    for (const Case& c : cases) {
        const StatusUpdate update = buildStatusUpdate(c.now, c.write, c.flush, c.reply);
        EXPECT_EQ(update[0], 'r');
        EXPECT_EQ(getInt64(update.data() + 1), c.write);
        EXPECT_EQ(getInt64(update.data() + 9), c.flush);
        EXPECT_EQ(getInt64(update.data() + 17), 0u);
        // getInt64 returns unsigned, so a time of -1 comes back as all ones; the cast turns it
        // into -1 again before the comparison.
        EXPECT_EQ(static_cast<Timestamp>(getInt64(update.data() + 25)), c.now);
        EXPECT_EQ(update[33], c.reply ? 1 : 0);
    }
}

TEST(StatusUpdate, ConfirmingZeroCarriesZerosInTheFirstThreePositions) {
    const StatusUpdate update = buildStatusUpdate(767000000123456, 0, 0, false);
    // Bytes 1 to 24 are the write, flush and apply positions, 8 bytes each. The type byte before
    // them and the send time from 25 on are not zero.
    for (std::size_t i = 1; i <= 24; ++i) EXPECT_EQ(update[i], 0) << "byte " << i;
    EXPECT_NE(getInt64(update.data() + 25), 0u);
}

TEST(StatusUpdate, FailedSendReportsTheStateAndLibpqsMessage) {
    // Without a connection libpq refuses the data, names the state "bad" and says why.
    testing::internal::CaptureStderr();
    const bool sent = sendStatusUpdate(nullptr, 0, 1, 1, false);
    const std::string stderrText = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(sent);
    // The state is reported first, then the reason. libpq's message is followed by a line end of
    // the report's own, whatever the message itself ends with.
    EXPECT_EQ(stderrText, std::string("ZORQ: Connection status: bad\n") +
                              "ZORQ: could not send feedback packet: " + PQerrorMessage(nullptr) + "\n");
}

// `set` ends the text with a line end and keeps at most 1022 bytes ahead of it; with the line end
// and the terminating zero that comes to 1024 bytes.
TEST(ErrorText, KeepsWhatTheFailureAddedWholeOrCutAtACharacterWithItsLineEnd) {
    ErrorText shortText;
    shortText.set("the server has not read the status update");
    EXPECT_STREQ(shortText.c_str(), "the server has not read the status update\n");

    // 1021 ASCII bytes, then a three-byte character across the cut at 1022: it goes whole.
    const std::string ascii(1021, 'a');
    ErrorText cut;
    // One byte of room is left after the 1021 letters. Filling it would keep 0xE2 without the two
    // bytes that complete the character, which is not valid UTF-8, so the kept text is 1021 bytes,
    // shorter than the limit.
    cut.set((ascii + "\xE2\x82\xAC tail").c_str());
    EXPECT_EQ(std::string(cut.c_str()), ascii + "\n");

    // A text that just fits is kept whole; one byte more and it is cut, still ending its line.
    ErrorText fits;
    fits.set(std::string(1022, 'b').c_str());
    EXPECT_EQ(std::string(fits.c_str()), std::string(1022, 'b') + "\n");
    ErrorText longer;
    longer.set(std::string(5000, 'c').c_str());
    EXPECT_EQ(std::string(longer.c_str()), std::string(1022, 'c') + "\n");

    // Without a connection libpq gives its fixed message, which is all that is taken.
    ErrorText noConnection;
    noConnection.capture(nullptr, 0);
    // The texts must match exactly: libpq's message already ends its line, and capture adds no
    // second line end.
    EXPECT_STREQ(noConnection.c_str(), PQerrorMessage(nullptr));
}

TEST(RunTable, ASecondRunOnAConnectionKeepsTheFirstRunsEntry) {
    // Stands for a connection; the table only compares addresses.
    const PGconn* conn = reinterpret_cast<const PGconn*>(&kProgramName);
    ASSERT_EQ(findRun(conn), nullptr);
    ASSERT_TRUE(registerRun(conn, true));
    RunStatus* first = findRun(conn);
    ASSERT_NE(first, nullptr);
    // Marks the entry, so that a second registration which replaced or reset it would be noticed
    // below.
    first->sent = true;
    first->lastSent = 0x16B374D848;
    ASSERT_TRUE(registerRun(conn, true));
    // Registrations on one connection are counted in effect: two were made, so this one leaves the
    // entry in place, and it goes with the second call to unregisterRun.
    unregisterRun(conn);  // the second run ends
    // Looked up again instead of using `first`, so the check covers what the table now holds and
    // does not rely on the earlier pointer.
    RunStatus* still = findRun(conn);
    ASSERT_NE(still, nullptr);
    EXPECT_TRUE(still->sent);
    EXPECT_EQ(still->lastSent, 0x16B374D848u);
    unregisterRun(conn);  // the first run ends
    EXPECT_EQ(findRun(conn), nullptr);
    unregisterRun(conn);  // nothing registered: no effect
    EXPECT_EQ(findRun(conn), nullptr);
}
}  // namespace
}  // namespace tidewire
