// The coalescing wait of a flowing stream; see coalesce.h.
#include "streaming/coalesce.h"

#ifdef _WIN32
#include <winsock2.h>
#else
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>

#include <cerrno>
#endif

namespace tidewire {

#ifdef _WIN32
// Windows sockets have no receive low-water mark to speak of: no coalescing there.
Coalescing coalescingFor(int) noexcept { return Coalescing::kNone; }
bool isTcpSocket(int) noexcept { return false; }
// 0 reads as a wait whose time ran out, so a caller simply goes on to read what is there.
int waitForCoalescedInput(int, bool, int) noexcept { return 0; }
void pauseForInput(int) noexcept {}

long pendingInput(int socket) noexcept {
    u_long pending = 0;
    if (socket < 0 || ioctlsocket(static_cast<SOCKET>(socket), FIONREAD, &pending) != 0) return 0;
    return static_cast<long>(pending);
}
#else
long pendingInput(int socket) noexcept {
    int pending = 0;
    // A negative descriptor or a failed query gives the same 0 as an empty socket.
    if (socket < 0 || ioctl(socket, FIONREAD, &pending) != 0) return 0;
    return pending;
}

bool isTcpSocket(int socket) noexcept {
    int protocol = 0;
    socklen_t size = sizeof protocol;
    // The socket's protocol is asked for, not its address family, so IPv4 and IPv6 sockets both
    // match.
    return getsockopt(socket, SOL_SOCKET, SO_PROTOCOL, &protocol, &size) == 0 && protocol == IPPROTO_TCP;
}

Coalescing coalescingFor(int socket) noexcept {
    if (isTcpSocket(socket)) return Coalescing::kLowWaterMark;
    sockaddr_storage address{};
    socklen_t size = sizeof address;
    if (getsockname(socket, reinterpret_cast<sockaddr*>(&address), &size) == 0 && address.ss_family == AF_UNIX) {
        return Coalescing::kPause;
    }
    return Coalescing::kNone;
}

void pauseForInput(int socket) noexcept {
    if (pendingInput(socket) >= kPauseEnoughBytes) return;
    // An interrupted pause is merely a shorter one.
    timespec pause{0, kPauseMicros * 1000};
    // The pause is 200 * 1000 = 200,000 ns; nanosleep rejects a nanosecond field of 1,000,000,000
    // or more.
    nanosleep(&pause, nullptr);
}

int waitForCoalescedInput(int socket, bool forWrite, int waitMs) noexcept {
    int mark = kCoalesceBytes;
    // If the mark cannot be raised, there is no wait at all, and the 0 looks like a timeout.
    if (setsockopt(socket, SOL_SOCKET, SO_RCVLOWAT, &mark, sizeof mark) != 0) return 0;
    // With `forWrite`, a socket that has room to send ends the wait at once, however little has
    // arrived.
    pollfd entry{socket, static_cast<short>(POLLIN | (forWrite ? POLLOUT : 0)), 0};
    const int ready = poll(&entry, 1, waitMs);
    // Saved because the setsockopt call below may overwrite errno before poll's failure is judged.
    const int pollError = errno;
    mark = 1;
    if (setsockopt(socket, SOL_SOCKET, SO_RCVLOWAT, &mark, sizeof mark) != 0) return -1;
    errno = pollError;
    // An interrupted wait counts as one whose time ran out.
    return ready < 0 && pollError == EINTR ? 0 : ready;
}
#endif

}  // namespace tidewire
