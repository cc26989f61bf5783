// When a run's next status update is due, whatever status time the stream context stored.
#include "streaming/update_schedule.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace tidewire {
namespace {

constexpr Timestamp kNow = 851'000'000'000'000;  // a wall-clock time, in the protocol's unit
constexpr Timestamp kMono = 5'000'000;           // a monotonic time
constexpr std::int32_t kIntervalMs = 10000;
constexpr Timestamp kInterval = kIntervalMs * 1000LL;
constexpr Timestamp kMin = std::numeric_limits<Timestamp>::min();
constexpr Timestamp kMax = std::numeric_limits<Timestamp>::max();

struct Case {
    const char* name;
    Timestamp contextStatus;  // as the context gives it in the pass
    Timestamp tableSent;      // the table's last update, monotonic, or kNever
    Timestamp dueIn;          // expected
};

// Asked at kNow and kMono, after a first pass that saw the same status time.
TEST(UpdateSchedule, DueTimes) {
    const Case cases[] = {
        {"nothing sent, status time long ago", kNow - 2 * kInterval, UpdateSchedule::kNever, 0},
        {"nothing sent, status time a second ago", kNow - 1'000'000, UpdateSchedule::kNever, kInterval - 1'000'000},
        {"status time exactly an interval ago", kNow - kInterval, UpdateSchedule::kNever, 0},
        {"status time far in the past", kMin, UpdateSchedule::kNever, 0},
        {"a confirmation 3 s ago postpones", kMin, kMono - 3'000'000, kInterval - 3'000'000},
        {"a confirmation an interval ago", kMin, kMono - kInterval, 0},
        {"the later of confirmation and status time", kNow - 2'000'000, kMono - 5'000'000, kInterval - 2'000'000},
    };
    for (const Case& c : cases) {
        UpdateSchedule schedule(kIntervalMs);
        schedule.start(c.contextStatus, kNow, kMono);
        EXPECT_EQ(c.dueIn, schedule.dueIn(c.contextStatus, kNow, kMono, c.tableSent)) << c.name;
    }
}

TEST(UpdateSchedule, AStatusTimeInTheFutureCountsAsNoneAndTheFirstUpdateComesAnIntervalAfterTheStart) {
    for (Timestamp future : {kNow + kInterval * 100, kMax}) {
        UpdateSchedule schedule(kIntervalMs);
        schedule.start(future, kNow, kMono);
        EXPECT_EQ(kInterval, schedule.dueIn(future, kNow, kMono, UpdateSchedule::kNever)) << future;
        EXPECT_EQ(1, schedule.dueIn(future, kNow + kInterval - 1, kMono + kInterval - 1, UpdateSchedule::kNever));
        EXPECT_EQ(0, schedule.dueIn(future, kNow + kInterval, kMono + kInterval, UpdateSchedule::kNever));
    }
}

// A context that keeps whatever it was given, far in the past or the future: after each update
// the next one is an interval away, never at once (a spin) and never never (a stop).
TEST(UpdateSchedule, UpdatesComeAtTheIntervalWhateverTheStoredTime) {
    for (Timestamp stored : {kMin, kMax, Timestamp{-2}, Timestamp{0}}) {
        UpdateSchedule schedule(kIntervalMs);
        schedule.start(stored, kNow, kMono);
        Timestamp mono = kMono + kInterval;
        Timestamp now = kNow + kInterval;
        for (int update = 0; update < 3; ++update) {
            ASSERT_EQ(0, schedule.dueIn(stored, now, mono, UpdateSchedule::kNever)) << stored;
            schedule.sent(mono);
            EXPECT_EQ(kInterval, schedule.dueIn(stored, now, mono, UpdateSchedule::kNever)) << stored;
            EXPECT_EQ(kInterval / 2, schedule.dueIn(stored, now + kInterval / 2, mono + kInterval / 2,
                                                    UpdateSchedule::kNever))
                << stored;
            mono += kInterval;
            now += kInterval;
        }
    }
}

// The wall clock set back by an hour does not hold the updates back: the monotonic clock rules.
TEST(UpdateSchedule, AClockSetBackDoesNotStopTheUpdates) {
    UpdateSchedule schedule(kIntervalMs);
    schedule.start(kNow, kNow, kMono);
    schedule.sent(kMono);
    const Timestamp hourEarlier = kNow - 3'600'000'000LL;
    // The context holds the time of the last update, now an hour in the future.
    EXPECT_EQ(0, schedule.dueIn(kNow, hourEarlier + kInterval, kMono + kInterval, UpdateSchedule::kNever));
}

}  // namespace
}  // namespace tidewire
