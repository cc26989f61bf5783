// The replication protocol as the streaming run and sendFeedback speak it: big-endian 64-bit
// fields, the protocol's clock (microseconds since 2000-01-01 00:00:00 UTC) and a monotonic one,
// the byte layout of the standby status update and of the two messages the server sends, the text
// form of a log position, and the names of libpq's connection states.
#pragma once

#include <libpq-fe.h>

#include <array>
#include <cstddef>
#include <cstdint>

namespace tidewire {

// Fills the first "%s" of the streaming messages.
constexpr const char* kProgramName = "ZORQ";

// A position in the server's write-ahead log.
using Lsn = std::uint64_t;
// Microseconds since 2000-01-01 00:00:00 UTC.
using Timestamp = std::int64_t;

// Seconds from the Unix epoch to the protocol's epoch.
constexpr std::int64_t kUnixToProtocolEpochSeconds = 946684800;

// Byte layout of the replication messages (the contents of CopyData messages).
constexpr std::size_t kStatusUpdateLength = 34;  // 'r', write, flush, apply, send time, reply
constexpr std::size_t kKeepaliveLength = 18;     // 'k', WAL end, send time, reply requested
constexpr std::size_t kKeepaliveWalEndOffset = 1;
constexpr std::size_t kKeepaliveReplyOffset = 17;
constexpr std::size_t kXLogDataHeaderLength = 25;  // 'w', data start, WAL end, send time
constexpr std::size_t kXLogDataStartOffset = 1;

// Writes `value` as 8 big-endian bytes (two's complement) at `destination`, which need not be
// aligned.
void putInt64(std::int64_t value, char* destination) noexcept;

// Reads 8 big-endian bytes at `source` (need not be aligned) as an unsigned value.
std::uint64_t getInt64(const char* source) noexcept;

// A Unix time (seconds and microseconds since 1970-01-01 00:00:00 UTC) as a protocol timestamp.
Timestamp timestampFromUnixTime(std::int64_t seconds, std::int64_t microseconds) noexcept;

// The system clock as a protocol timestamp, at the platform's resolution.
Timestamp currentTimestamp() noexcept;

// Splits stop - start into whole seconds and the remaining microseconds; both are 0 when stop is
// not after start.
void timestampDiff(Timestamp start, Timestamp stop, std::int32_t* seconds,
                   std::int32_t* microseconds) noexcept;

// True when at least `milliseconds` lie from start to stop (exactly that many counts).
bool timestampElapsed(Timestamp start, Timestamp stop, std::int32_t milliseconds) noexcept;

// The microseconds from `now` until timestampElapsed(start, ..., milliseconds) holds: 0 when it
// holds at `now`.
Timestamp timeUntilElapsed(Timestamp start, Timestamp now, std::int32_t milliseconds) noexcept;

// A constant, never freed, lower-case name of a connection state for messages ("ok", "bad" ...);
// "unknown" for a state this library has no name for.
const char* connStatusName(ConnStatusType status) noexcept;

// The text form of a position: its upper and lower 32 bits in upper-case hexadecimal without
// leading zeros, joined by '/' ("0/0", "16/B374D848").
struct LsnText {
    char text[18];  // "FFFFFFFF/FFFFFFFF" and its terminator
    const char* c_str() const noexcept { return text; }
};
LsnText formatLsn(Lsn lsn) noexcept;

constexpr unsigned lsnHigh(Lsn lsn) noexcept { return static_cast<unsigned>(lsn >> 32); }
constexpr unsigned lsnLow(Lsn lsn) noexcept { return static_cast<unsigned>(lsn & 0xFFFFFFFFu); }

// A standby status update: 'r', the write, flush and apply (always 0) positions, the send time
// and the reply-requested byte, big-endian, exactly 34 bytes.
using StatusUpdate = std::array<char, kStatusUpdateLength>;
StatusUpdate buildStatusUpdate(Timestamp now, Lsn write, Lsn flush, bool replyRequested) noexcept;

// A monotonic clock in microseconds, for schedules that a change of the system clock or a time
// the Java side stored must not move.
Timestamp monotonicMicroseconds() noexcept;

}  // namespace tidewire
