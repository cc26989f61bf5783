// Replication message layout, big-endian fields and the protocol's clock.
#include "streaming/messages.h"

#ifdef _WIN32
#include <winsock2.h>
// The port library supplies gettimeofday where the platform has none.
extern "C" int gettimeofday(struct timeval* tp, void* tzp);
#else
#include <arpa/inet.h>
#include <poll.h>
#include <sys/time.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "bridge/diag.h"
#include "streaming/socket_error.h"

namespace tidewire {
namespace {

// stop - start without signed overflow, whatever values the Java side stored.
Timestamp difference(Timestamp start, Timestamp stop) noexcept {
    return static_cast<Timestamp>(static_cast<std::uint64_t>(stop) - static_cast<std::uint64_t>(start));
}

}  // namespace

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

void ErrorText::capture(const PGconn* conn, std::size_t lengthBefore) noexcept {
    const char* message = PQerrorMessage(conn);
    const std::size_t length = std::strlen(message);
    // The message may have been cleared and begun anew, or the failure may have added nothing.
    const char* added = length > lengthBefore ? message + lengthBefore : message;
    keep(added, std::strlen(added), false);
}

void ErrorText::set(const char* message) noexcept { keep(message, std::strlen(message), true); }

void ErrorText::keep(const char* message, std::size_t length, bool addLineEnd) noexcept {
    // Room for the text, a line end and the terminator.
    constexpr std::size_t kRoom = sizeof text - 2;
    bool lineEnd = addLineEnd;
    if (length > kRoom) {
        // A longer text is cut before the character that does not fit whole (never inside a UTF-8
        // sequence), and still ends its line, so the next message starts a line of its own.
        length = kRoom;
        while (length > 0 && (static_cast<unsigned char>(message[length]) & 0xC0) == 0x80) --length;
        lineEnd = true;
    }
    std::memcpy(text, message, length);
    if (lineEnd) text[length++] = '\n';
    text[length] = '\0';
}

std::size_t errorLength(const PGconn* conn) noexcept { return std::strlen(PQerrorMessage(conn)); }

SendOutcome queueStatusUpdate(PGconn* conn, Timestamp now, Lsn write, Lsn flush, bool replyRequested,
                              SendFailure* failure) noexcept {
    const StatusUpdate update = buildStatusUpdate(now, write, flush, replyRequested);
    const std::size_t before = errorLength(conn);
    int flushed = -1;
    if (PQputCopyData(conn, update.data(), static_cast<int>(update.size())) > 0) flushed = PQflush(conn);
    if (flushed == 0) return SendOutcome::kFlushed;
    if (flushed > 0) return SendOutcome::kPending;
    failure->status = PQstatus(conn);
    failure->reason.capture(conn, before);
    return SendOutcome::kFailed;
}

void reportSendFailure(const SendFailure& failure) noexcept {
    diag(translated("%s: Connection status: %s\n"), kProgramName, connStatusName(failure.status));
    diag(translated("%s: could not send feedback packet: %s\n"), kProgramName, failure.reason.c_str());
}

bool sendStatusUpdate(PGconn* conn, Timestamp now, Lsn write, Lsn flush, bool replyRequested) noexcept {
    SendFailure failure;
    const SendOutcome outcome = queueStatusUpdate(conn, now, write, flush, replyRequested, &failure);
    if (outcome == SendOutcome::kFlushed) return true;
    if (outcome == SendOutcome::kPending) {
        // A flush that leaves data queued (1 on a non-blocking connection) counts as a failure too.
        failure.status = PQstatus(conn);
        failure.reason.set("the update could not all be sent at once");
    }
    reportSendFailure(failure);
    return false;
}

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
    ClassMonitor monitor(env, lock);
    if (!monitor.held()) {
        describeThrown(env);
        return CONNECTION_BAD;
    }
    const ConnectionUse use(conn);
    return PQstatus(conn);
}

int waitForSocketEvents(int socket, bool forRead, bool forWrite, int timeoutMs) noexcept {
    if (socket < 0) {
        setLastSocketError(badSocketError());
        return -1;
    }
#ifdef _WIN32
    fd_set readable;
    fd_set writable;
    FD_ZERO(&readable);
    FD_ZERO(&writable);
    if (forRead) FD_SET(static_cast<SOCKET>(socket), &readable);
    if (forWrite) FD_SET(static_cast<SOCKET>(socket), &writable);
    timeval limit{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    const int ready = select(socket + 1, &readable, &writable, nullptr, &limit);
#else
    // poll, not select: select cannot watch a descriptor numbered 1024 or more, and a JVM easily
    // has that many open.
    pollfd entry{socket, static_cast<short>((forRead ? POLLIN : 0) | (forWrite ? POLLOUT : 0)), 0};
    const int ready = poll(&entry, 1, timeoutMs);
#endif
    if (ready > 0) return 1;
    // Winsock leaves its error in WSAGetLastError, never in errno.
    if (ready == 0 || isInterruption(lastSocketError())) return 0;
    return -1;
}

int sliceUntil(Timestamp now, Timestamp deadline) noexcept {
    if (deadline <= now) return 0;
    const Timestamp remaining = (deadline - now + 999) / 1000;
    return remaining > kWaitSliceMs ? kWaitSliceMs : static_cast<int>(remaining);
}

}  // namespace tidewire
