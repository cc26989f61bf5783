// The connections' locks and the look at a connection's state; see connection_guards.h.
#include "streaming/connection_guards.h"

#include <cstdint>

namespace tidewire {

namespace {

// The connections' locks, made once and never destroyed, like the table of runs.
constexpr int kConnectionLockBits = 6;

std::mutex& connectionLock(const PGconn* conn) noexcept {
    static std::mutex* const locks = new std::mutex[std::size_t{1} << kConnectionLockBits];
    // A PGconn is a large allocation: the low bits say little, the multiplication mixes the rest.
    const auto address = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(conn));
    return locks[((address >> 4) * 0x9E3779B97F4A7C15ULL) >> (64 - kConnectionLockBits)];
}

}  // namespace

ConnectionUse::ConnectionUse(const PGconn* conn) noexcept : lock_(connectionLock(conn)) { lock_.lock(); }

ConnectionUse::~ConnectionUse() { lock_.unlock(); }

ConnStatusType connectionStatus(JNIEnv* env, jclass lock, PGconn* conn) noexcept {
    ClassMonitor monitor(env, lock, ClassMonitor::kDescribeFailure);
    if (!monitor.held()) {
        return CONNECTION_BAD;
    }
    const ConnectionUse use(conn);
    return PQstatus(conn);
}

}  // namespace tidewire
