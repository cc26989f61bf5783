// Replication message layout, big-endian fields and the protocol's clocks.
#include "streaming/protocol.h"

#ifdef _WIN32
#include <winsock2.h>
// The port library supplies gettimeofday where the platform has none.
extern "C" int gettimeofday(struct timeval* tp, void* tzp);
#else
#include <arpa/inet.h>
#include <sys/time.h>
#endif

#include <chrono>
#include <cstdint>
#include <cstring>

#include "bridge/diag.h"

namespace tidewire {
namespace {

// stop - start without signed overflow, whatever values the Java side stored.
Timestamp difference(Timestamp start, Timestamp stop) noexcept {
    return static_cast<Timestamp>(static_cast<std::uint64_t>(stop) - static_cast<std::uint64_t>(start));
}

}  // namespace

Timestamp monotonicMicroseconds() noexcept {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void putInt64(std::int64_t value, char* destination) noexcept {
    // The shift of the signed value is arithmetic, so the upper word of a negative value keeps its
    // sign bits; the cast then takes them as they are.
    const std::uint32_t high = htonl(static_cast<std::uint32_t>(value >> 32));
    const std::uint32_t low = htonl(static_cast<std::uint32_t>(value));
    std::memcpy(destination, &high, 4);
    std::memcpy(destination + 4, &low, 4);
}

std::uint64_t getInt64(const char* source) noexcept {
    std::uint32_t high;
    std::uint32_t low;
    std::memcpy(&high, source, 4);
    std::memcpy(&low, source + 4, 4);
    return (static_cast<std::uint64_t>(ntohl(high)) << 32) | ntohl(low);
}

Timestamp timestampFromUnixTime(std::int64_t seconds, std::int64_t microseconds) noexcept {
    return (seconds - kUnixToProtocolEpochSeconds) * 1000000 + microseconds;
}

Timestamp currentTimestamp() noexcept {
    struct timeval now;
    gettimeofday(&now, nullptr);
    return timestampFromUnixTime(now.tv_sec, now.tv_usec);
}

void timestampDiff(Timestamp start, Timestamp stop, std::int32_t* seconds,
                   std::int32_t* microseconds) noexcept {
    const Timestamp d = difference(start, stop);
    if (d <= 0) {
        *seconds = 0;
        *microseconds = 0;
        return;
    }
    // A span beyond the 32-bit seconds (about 68 years) is held at the largest count.
    const Timestamp wholeSeconds = d / 1000000;
    *seconds = wholeSeconds > INT32_MAX ? INT32_MAX : static_cast<std::int32_t>(wholeSeconds);
    *microseconds = static_cast<std::int32_t>(d % 1000000);
}

bool timestampElapsed(Timestamp start, Timestamp stop, std::int32_t milliseconds) noexcept {
    return difference(start, stop) >= static_cast<Timestamp>(milliseconds) * 1000;
}

Timestamp timeUntilElapsed(Timestamp start, Timestamp now, std::int32_t milliseconds) noexcept {
    const Timestamp passed = difference(start, now);
    const Timestamp interval = static_cast<Timestamp>(milliseconds) * 1000;
    if (passed >= interval) return 0;
    // A start ahead of now leaves more than the interval, held at the largest value that fits.
    return passed < 0 && interval > INT64_MAX + passed ? INT64_MAX : interval - passed;
}

const char* connStatusName(ConnStatusType status) noexcept {
    // Indexed by the state's value; later libpq versions have states beyond this table.
    static constexpr const char* kNames[] = {
        "ok", "bad", "started", "made", "awaiting response", "auth ok", "set env", "ssl startup", "needed",
    };
    const int index = static_cast<int>(status);
    if (index < 0 || index >= static_cast<int>(sizeof kNames / sizeof kNames[0])) return "unknown";
    return kNames[index];
}

LsnText formatLsn(Lsn lsn) noexcept {
    LsnText result{};
    formatText(result.text, sizeof result.text, "%X/%X", lsnHigh(lsn), lsnLow(lsn));
    return result;
}

StatusUpdate buildStatusUpdate(Timestamp now, Lsn write, Lsn flush, bool replyRequested) noexcept {
    StatusUpdate update;
    char* bytes = update.data();
    bytes[0] = 'r';
    putInt64(static_cast<std::int64_t>(write), bytes + 1);
    putInt64(static_cast<std::int64_t>(flush), bytes + 9);
    putInt64(0, bytes + 17);  // apply position: this client applies nothing itself
    putInt64(now, bytes + 25);
    bytes[33] = replyRequested ? 1 : 0;
    return update;
}

}  // namespace tidewire
