// The error of a failed socket call, read where the platform keeps it: errno, or on Windows the
// Winsock error, which select and the other socket functions leave in WSAGetLastError and never
// in errno.
#pragma once

namespace tidewire {

// The error code that the last failed socket call of this thread left.
int lastSocketError() noexcept;

// Leaves `error` where lastSocketError() reads it, for a wait that fails before any socket call.
void setLastSocketError(int error) noexcept;

// The code that stands for a socket that is not open (a negative descriptor).
int badSocketError() noexcept;

// True if the code means that a signal interrupted the wait.
bool isInterruption(int error) noexcept;

// The system's text for a socket error code.
struct SocketErrorText {
    char text[256];
};
SocketErrorText describeSocketError(int error) noexcept;

}  // namespace tidewire
