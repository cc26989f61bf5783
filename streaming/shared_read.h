// The holds of the class monitor that runs make after reading their sockets (to take the messages
// that have come complete in libpq), made for several runs in one hold. With many streams in one
// JVM the monitor, passed from thread to thread, is what they wait for: the JVM wakes the next
// owner only once the last one has left, and that wake-up can take longer than the hold. So a run
// that finds another run taking under the monitor (or waiting to) does not queue for the monitor
// itself: it leaves its work (its "read") with that run, which makes it in the same hold, and
// waits to be told it is done. The reader then wakes the runs it read for, which go on in
// parallel.
#pragma once

#include <atomic>

namespace tidewire {

// A flag that one thread waits on and another sets.
class WakeFlag {
public:
    WakeFlag() noexcept;
    WakeFlag(const WakeFlag&) = delete;
    WakeFlag& operator=(const WakeFlag&) = delete;
    ~WakeFlag();

    // Clears the flag, before the thread that waits on it asks for it again.
    void reset() noexcept;
    // Sets the flag and wakes the thread waiting on it.
    void set() noexcept;
    // True once the flag is set.
    bool isSet() const noexcept { return value_.load(std::memory_order_acquire) != 0; }
    // Waits at most `timeoutMs` for the flag; true once it is set.
    bool waitFor(int timeoutMs) noexcept;

private:
    std::atomic<int> value_{0};
#ifdef _WIN32
    void* lock_[1];       // SRWLOCK
    void* condition_[1];  // CONDITION_VARIABLE
#endif
};

// One run's read, left with the run that reads under the monitor.
class SharedRead {
public:
    // What became of a read left with another run.
    enum class Outcome {
        kDone,    // made: the caller's reader function has run for it
        kMyTurn,  // not made: this run reads under the monitor now, for itself and for others
    };

    // The reader of a run: called with the class monitor held, on whichever thread holds it.
    using Reader = void (*)(void* run) noexcept;

    SharedRead(Reader reader, void* run) noexcept : reader_(reader), run_(run) {}
    SharedRead(const SharedRead&) = delete;
    SharedRead& operator=(const SharedRead&) = delete;

    // Leaves the read with the run that reads under the monitor, if there is one, and waits until
    // it is made (kDone); otherwise this run becomes the one that reads (kMyTurn): it must then
    // enter the monitor, make its own read, call serveOthers(), and leave the monitor.
    Outcome leaveOrTake() noexcept;

    // With the class monitor held, by the run that leaveOrTake() made the reader: makes the reads
    // that other runs leave meanwhile (those handed over to it first) until none is left, or for
    // at most 2 ms, after which it hands what is left to one of those runs, which reads for the
    // rest once it holds the monitor itself.
    void serveOthers() noexcept;

    // By the reader whose monitor entry failed: hands the reads left with it to one of their
    // runs, which reads for the others once it holds the monitor itself.
    void giveUp() noexcept;

private:
    enum State { kWaiting, kMade, kTakeOver };

    Reader reader_;
    void* run_;
    SharedRead* next_ = nullptr;    // the next read left, or the end of the list
    SharedRead* handed_ = nullptr;  // reads handed over with kTakeOver, to be made first
    std::atomic<int> state_{kWaiting};
    WakeFlag woken_;

    void finish(int state) noexcept;
    static void handOver(SharedRead* list) noexcept;
};

}  // namespace tidewire
