// The socket wait; see socket_wait.h.
#include "streaming/socket_wait.h"

#ifdef _WIN32
#include <winsock2.h>
#else
#include <poll.h>
#endif

namespace tidewire {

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
