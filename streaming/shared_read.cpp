// Reads of several runs' sockets in one hold of the class monitor; see shared_read.h.
#include "streaming/shared_read.h"

#include <chrono>

#include "streaming/connection_guards.h"
#include "streaming/protocol.h"
#include "streaming/socket_wait.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>
#endif

namespace tidewire {

#ifdef _WIN32
WakeFlag::WakeFlag() noexcept {
    InitializeSRWLock(reinterpret_cast<PSRWLOCK>(lock_));
    InitializeConditionVariable(reinterpret_cast<PCONDITION_VARIABLE>(condition_));
}
WakeFlag::~WakeFlag() = default;

void WakeFlag::reset() noexcept {
    AcquireSRWLockExclusive(reinterpret_cast<PSRWLOCK>(lock_));
    value_.store(0, std::memory_order_relaxed);
    ReleaseSRWLockExclusive(reinterpret_cast<PSRWLOCK>(lock_));
}

void WakeFlag::set() noexcept {
    AcquireSRWLockExclusive(reinterpret_cast<PSRWLOCK>(lock_));
    value_.store(1, std::memory_order_release);
    WakeConditionVariable(reinterpret_cast<PCONDITION_VARIABLE>(condition_));
    ReleaseSRWLockExclusive(reinterpret_cast<PSRWLOCK>(lock_));
}

bool WakeFlag::waitFor(int timeoutMs) noexcept {
    AcquireSRWLockExclusive(reinterpret_cast<PSRWLOCK>(lock_));
    if (value_.load(std::memory_order_acquire) == 0) {
        SleepConditionVariableSRW(reinterpret_cast<PCONDITION_VARIABLE>(condition_),
                                  reinterpret_cast<PSRWLOCK>(lock_), static_cast<DWORD>(timeoutMs), 0);
    }
    const bool set = value_.load(std::memory_order_acquire) != 0;
    ReleaseSRWLockExclusive(reinterpret_cast<PSRWLOCK>(lock_));
    return set;
}
#else
namespace {
long futex(std::atomic<int>* word, int operation, int value, const timespec* timeout) noexcept {
#ifdef SYS_futex_time64
    // A 32-bit build with a 64-bit time_t has the call that takes that time.
    if (sizeof timeout->tv_sec > sizeof(long)) {
        return syscall(SYS_futex_time64, reinterpret_cast<int*>(word), operation, value, timeout, nullptr, 0);
    }
#endif
    return syscall(SYS_futex, reinterpret_cast<int*>(word), operation, value, timeout, nullptr, 0);
}
}  // namespace

WakeFlag::WakeFlag() noexcept = default;
WakeFlag::~WakeFlag() = default;

void WakeFlag::reset() noexcept { value_.store(0, std::memory_order_relaxed); }

void WakeFlag::set() noexcept {
    value_.store(1, std::memory_order_release);
    futex(&value_, FUTEX_WAKE_PRIVATE, 1, nullptr);
}

bool WakeFlag::waitFor(int timeoutMs) noexcept {
    if (value_.load(std::memory_order_acquire) != 0) return true;
    const timespec timeout{timeoutMs / 1000, (timeoutMs % 1000) * 1000000L};
    // Returns at once if the flag was set meanwhile; a wake-up that finds it still clear (the
    // time ran out, a signal) is answered with what the flag holds.
    futex(&value_, FUTEX_WAIT_PRIVATE, 0, &timeout);
    return value_.load(std::memory_order_acquire) != 0;
}
#endif

namespace {
// The reads left, newest first, ending in reading(); null while no run reads under the monitor.
std::atomic<SharedRead*> leftReads{nullptr};

// The end of the list of reads left: it also says that a run reads under the monitor.
SharedRead* reading() noexcept {
    static char mark;
    return reinterpret_cast<SharedRead*>(&mark);
}

// How long the reading run goes on taking what was left before it hands the rest over: its own
// stream waits meanwhile.
constexpr std::chrono::microseconds kServeTime{2000};

// How long a run that left its read looks for it before it sleeps.
constexpr std::chrono::microseconds kSpinTime{20};
}  // namespace

SharedRead::Outcome SharedRead::leaveOrTake() noexcept {
    state_.store(kWaiting, std::memory_order_relaxed);
    woken_.reset();
    handed_ = nullptr;
    SharedRead* head = leftReads.load(std::memory_order_acquire);
    for (;;) {
        if (head == nullptr) {
            if (leftReads.compare_exchange_weak(head, reading(), std::memory_order_acq_rel))
                return Outcome::kMyTurn;
            continue;
        }
        next_ = head;
        if (leftReads.compare_exchange_weak(head, this, std::memory_order_acq_rel)) break;
    }
    // A read is often made within a few microseconds: look for it a moment before sleeping, as
    // the monitor itself would spin before it parks a thread.
    const auto spinStart = std::chrono::steady_clock::now();
    for (int spin = 1; !woken_.isSet(); ++spin) {
        if (spin % 64 == 0 && std::chrono::steady_clock::now() - spinStart > kSpinTime) break;
    }
    // The reader's work is bounded and never waits, so this wait ends soon; the slices only keep
    // it from depending on a single wake-up.
    while (!woken_.waitFor(kWaitSliceMs)) {
    }
    return state_.load(std::memory_order_acquire) == kMade ? Outcome::kDone : Outcome::kMyTurn;
}

void SharedRead::finish(int state) noexcept {
    state_.store(state, std::memory_order_release);
    woken_.set();
}

// Hands what is left to the first of `list` (reads left, ending in reading()), which reads for the
// others once it holds the monitor; the list of reads left stays marked as read for meanwhile.
void SharedRead::handOver(SharedRead* list) noexcept {
    list->handed_ = list->next_;
    list->finish(kTakeOver);
}

void SharedRead::serveOthers() noexcept {
    auto serve = [](SharedRead* list) {
        while (list != reading()) {
            SharedRead* const next = list->next_;
            list->reader_(list->run_);
            list->finish(kMade);
            list = next;
        }
    };
    if (handed_ != nullptr) serve(handed_);
    handed_ = nullptr;
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        SharedRead* head = leftReads.load(std::memory_order_acquire);
        if (head == reading()) {
            if (leftReads.compare_exchange_strong(head, nullptr, std::memory_order_acq_rel)) return;
            continue;
        }
        SharedRead* const list = leftReads.exchange(reading(), std::memory_order_acq_rel);
        if (std::chrono::steady_clock::now() - start > kServeTime) {
            handOver(list);
            return;
        }
        serve(list);
    }
}

void SharedRead::giveUp() noexcept {
    // The reads handed to this run first, then those left meanwhile, go to a run that tries the
    // monitor itself. Handing them back to every run instead, to be left again, could keep this
    // one taking them back as fast as they came.
    if (handed_ != nullptr && handed_ != reading()) {
        handOver(handed_);
        handed_ = nullptr;
        return;
    }
    handed_ = nullptr;
    for (;;) {
        SharedRead* head = leftReads.load(std::memory_order_acquire);
        if (head == reading()) {
            if (leftReads.compare_exchange_strong(head, nullptr, std::memory_order_acq_rel)) return;
            continue;
        }
        handOver(leftReads.exchange(reading(), std::memory_order_acq_rel));
        return;
    }
}

}  // namespace tidewire
