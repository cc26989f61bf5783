// Letting a flowing stream's data pile up in the socket before it is read. An eager reader wakes
// for almost every message the server sends, and the wake-up is paid in the sender's context. On
// loopback TCP, the kernel can be asked to report the socket readable only once a good amount has
// arrived (its receive low-water mark), for a few milliseconds at most: the server then sends fewer,
// larger segments and the reader wakes less often. A Unix socket's poll heeds no low-water mark,
// and an eager reader there takes a few messages a read, its reads and the server's writes taking
// turns at the socket's queue. So on a Unix socket the reader pauses briefly before it waits: the
// server's writes queue up meanwhile, and one read takes them together.
#pragma once

namespace tidewire {

// How much data the coalescing wait asks for, and how long it waits for it at most.
constexpr int kCoalesceBytes = 256 * 1024;
constexpr int kCoalesceWaitMs = 5;

// How a flowing stream's socket lets data pile up.
enum class Coalescing {
    kLowWaterMark,  // TCP: waitForCoalescedInput
    kPause,         // a Unix socket: pauseForInput before an ordinary wait
    kNone,          // anything else, and every socket on Windows: read the moment data arrives
};

// The way for `socket` (kNone when it cannot be told).
Coalescing coalescingFor(int socket) noexcept;

// True if `socket` is a TCP socket.
bool isTcpSocket(int socket) noexcept;

// Waits at most `waitMs` (kCoalesceWaitMs, or less when something else is due sooner) until
// kCoalesceBytes can be read (or the socket can be written, when `forWrite`), then sets the
// low-water mark back to 1 byte, so that every other wait on the socket, libpq's own included,
// wakes for the first byte again. Returns poll's answer (0 when the time ran out, which is no
// error: what has arrived is read all the same), or -1 with errno set when the mark could not be
// set back, after which the caller must not coalesce again.
int waitForCoalescedInput(int socket, bool forWrite, int waitMs = kCoalesceWaitMs) noexcept;

// The pause before a flowing Unix socket's wait, and the bytes waiting that make it needless: a
// read into libpq takes at least 8 KB when that much is there (it makes that much room first), so
// with as much waiting a pause would not make the next read take more. The pause is short against
// the time the sender's buffer takes to fill (a few hundred messages: Linux charges each write's
// buffer, about a kilobyte for a small one, to a send buffer of about 200 KB), so the server
// never has to wait for the reader.
constexpr long kPauseMicros = 200;
constexpr long kPauseEnoughBytes = 8192;

// Pauses for kPauseMicros, unless kPauseEnoughBytes can be read from `socket` already.
void pauseForInput(int socket) noexcept;

// The bytes that can be read from `socket` at once, 0 when none or when that cannot be told.
long pendingInput(int socket) noexcept;

}  // namespace tidewire
