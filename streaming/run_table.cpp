// The table of runs; see run_table.h.
#include "streaming/run_table.h"

#include <algorithm>
#include <atomic>
#include <vector>

namespace tidewire {

namespace {

// The runs in progress, by connection. Only ever touched with the class monitor held; it holds
// one entry per connection with a run in progress, so it never grows beyond the number of runs at
// one time. It is made once and never destroyed: a run on a daemon thread may still look at it
// while the process exits and runs the destructors of static objects.
std::vector<RunStatus>& runs() noexcept {
    static std::vector<RunStatus>* const table = new std::vector<RunStatus>();
    return *table;
}

}  // namespace

bool registerRun(const PGconn* conn, bool ownerBlocking) noexcept {
    if (RunStatus* existing = findRun(conn)) {
        ++existing->runs;
        return true;
    }
    try {
        RunStatus entry;
        entry.conn = conn;
        entry.ownerBlocking = ownerBlocking;
        runs().push_back(entry);
        return true;
    } catch (...) {
        return false;
    }
}

void unregisterRun(const PGconn* conn) noexcept {
    std::vector<RunStatus>& table = runs();
    const auto found = std::find_if(table.begin(), table.end(),
                                    [conn](const RunStatus& entry) { return entry.conn == conn; });
    if (found != table.end() && --found->runs == 0) table.erase(found);
}

namespace {
std::atomic<unsigned long> sharedUseCount{0};
}  // namespace

void noteSharedUse() noexcept { sharedUseCount.fetch_add(1, std::memory_order_relaxed); }

unsigned long sharedUses() noexcept { return sharedUseCount.load(std::memory_order_relaxed); }

RunStatus* findRun(const PGconn* conn) noexcept {
    std::vector<RunStatus>& table = runs();
    const auto found = std::find_if(table.begin(), table.end(),
                                    [conn](const RunStatus& entry) { return entry.conn == conn; });
    return found != table.end() ? &*found : nullptr;
}

}  // namespace tidewire
