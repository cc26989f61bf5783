// A short wait that lets a flowing stream's data pile up in the socket before it is read. An
// eager reader wakes for almost every segment the server sends; on loopback TCP that wake-up is
// paid in the sender's context, so the server ends up sending many small segments. Asking the
// kernel to report the socket readable only once a good amount has arrived (its receive low-water
// mark) for a few milliseconds at most makes the server send fewer, larger segments and the reader
// wake less often. Only for TCP: a Unix socket's small buffer would fill and stall the server.
#pragma once

namespace tidewire {

// How much data the coalescing wait asks for, and how long it waits for it at most.
constexpr int kCoalesceBytes = 256 * 1024;
constexpr int kCoalesceWaitMs = 5;

// True if `socket` is a TCP socket, where the coalescing wait applies.
bool isTcpSocket(int socket) noexcept;

// Waits at most `waitMs` (kCoalesceWaitMs, or less when something else is due sooner) until
// kCoalesceBytes can be read (or the socket can be written, when `forWrite`), then sets the
// low-water mark back to 1 byte, so that every other wait on the socket, libpq's own included,
// wakes for the first byte again. Returns poll's answer (0 when the time ran out, which is no
// error: what has arrived is read all the same), or -1 with errno set when the mark could not be
// set back, after which the caller must not coalesce again.
int waitForCoalescedInput(int socket, bool forWrite, int waitMs = kCoalesceWaitMs) noexcept;

// The bytes that can be read from `socket` at once, 0 when none or when that cannot be told.
long pendingInput(int socket) noexcept;

}  // namespace tidewire
