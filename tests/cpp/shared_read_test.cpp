// Reads left with the run that reads under the monitor: every read a run asks for is made exactly
// once, always with the monitor held, whether by the run itself or by another; the reader hands
// what is left to another run when it has served long enough, and so does a reader that cannot
// enter the monitor.
#include "streaming/shared_read.h"

#include <gtest/gtest.h>

// The threads and the mutex that stands for the class monitor are std::thread and std::mutex,
// which the Windows toolchain lacks; the runs of the Java tests cover the Windows flag.
#ifndef _WIN32
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace tidewire {
namespace {

std::mutex monitor;
std::atomic<bool> monitorHeld{false};
std::atomic<int> outsideMonitor{0};

struct RunState {
    std::thread::id owner;
    int reads = 0;  // touched only under the monitor, or by the owner after its read
    int byOthers = 0;
    std::chrono::microseconds work{0};
};

void readFor(void* run) noexcept {
    RunState* const r = static_cast<RunState*>(run);
    if (!monitorHeld.load()) outsideMonitor.fetch_add(1);
    ++r->reads;
    if (std::this_thread::get_id() != r->owner) ++r->byOthers;
    if (r->work.count() > 0) std::this_thread::sleep_for(r->work);
}

// `runs` threads each ask for `reads` reads; every `failEvery`-th entry of the monitor (0: none)
// fails. Returns the runs for their counts; fails the test if the threads do not finish in time.
std::vector<RunState> readTogether(int runs, int reads, std::chrono::microseconds work, int failEvery) {
    std::vector<RunState> state(static_cast<std::size_t>(runs));
    std::atomic<int> entries{0};
    std::atomic<int> started{0};
    std::atomic<int> finished{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < runs; ++i) {
        threads.emplace_back([&, i] {
            RunState& run = state[static_cast<std::size_t>(i)];
            run.owner = std::this_thread::get_id();
            run.work = work;
            SharedRead shared(readFor, &run);
            // All at once, so that the runs' reads overlap.
            started.fetch_add(1);
            while (started.load() < runs) std::this_thread::yield();
            for (int made = 0; made < reads;) {
                if (shared.leaveOrTake() == SharedRead::Outcome::kDone) {
                    ++made;
                    continue;
                }
                if (failEvery > 0 && entries.fetch_add(1) % failEvery == 0) {
                    shared.giveUp();  // this read is not made: asked for again
                    continue;
                }
                std::lock_guard<std::mutex> held(monitor);
                monitorHeld.store(true);
                readFor(&run);
                shared.serveOthers();
                monitorHeld.store(false);
                ++made;
            }
            finished.fetch_add(1);
        });
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (finished.load() < runs && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (finished.load() < runs) {
        ADD_FAILURE() << "only " << finished.load() << " of " << runs << " runs had all their reads made";
        std::abort();  // a lost read leaves its thread waiting for good
    }
    for (std::thread& thread : threads) thread.join();
    return state;
}

TEST(SharedRead, EveryReadIsMadeOnceUnderTheMonitor) {
    struct Case {
        const char* name;
        int runs;
        int reads;
        std::chrono::microseconds work;
        int failEvery;
    };
    const Case cases[] = {
        {"one run reads for itself", 1, 1000, std::chrono::microseconds(0), 0},
        {"many runs, quick reads", 16, 500, std::chrono::microseconds(0), 0},
        {"slow reads: the reader hands over", 12, 100, std::chrono::microseconds(200), 0},
        {"failed entries hand the reads on", 12, 200, std::chrono::microseconds(50), 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        outsideMonitor.store(0);
        const std::vector<RunState> runs = readTogether(c.runs, c.reads, c.work, c.failEvery);
        int byOthers = 0;
        for (const RunState& run : runs) {
            EXPECT_EQ(run.reads, c.reads);
            byOthers += run.byOthers;
        }
        EXPECT_EQ(outsideMonitor.load(), 0);
        if (c.runs == 1) {
            EXPECT_EQ(byOthers, 0);
        } else if (c.work.count() > 0) {
            // Reads that take a while overlap however the threads are scheduled; quick ones may
            // not (one thread may make all its reads before the next one runs, under qemu say).
            EXPECT_GT(byOthers, 0) << "no run's read was made by another";
        }
    }
}

}  // namespace
}  // namespace tidewire
#endif
