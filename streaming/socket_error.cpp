// Socket error codes and their texts on each platform.
#include "streaming/socket_error.h"

#ifdef _WIN32
#include <windows.h>
#include <winsock2.h>
#endif

#include <cerrno>
#include <cstring>

#include "bridge/diag.h"

namespace tidewire {

#ifdef _WIN32

int lastSocketError() noexcept { return WSAGetLastError(); }
void setLastSocketError(int error) noexcept { WSASetLastError(error); }
// waitForSocketEvents stores this code for a negative descriptor, so flushWithin can describe that
// failure like one from select.
int badSocketError() noexcept { return WSAENOTSOCK; }
bool isInterruption(int error) noexcept { return error == WSAEINTR; }

SocketErrorText describeSocketError(int error) noexcept {
    SocketErrorText result{};
    // IGNORE_INSERTS leaves placeholders such as %1 in the text, since no arguments are passed to
    // fill them.
    const DWORD length =
        FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                       static_cast<DWORD>(error), 0, result.text, sizeof result.text, nullptr);
    DWORD end = length;
    // System texts end in ".\r\n"; the messages that quote them add their own line end.
    while (end > 0 &&
           (result.text[end - 1] == '\n' || result.text[end - 1] == '\r' || result.text[end - 1] == ' '))
        --end;
    // Either FormatMessageA gave no text (length 0) or trimming left nothing; the number still
    // identifies the error.
    if (end == 0) {
        formatText(result.text, sizeof result.text, "unrecognized winsock error %d", error);
    } else {
        // With "Bad.\r\n", length is 6 and end stops at 4, just after the full stop.
        result.text[end] = '\0';
    }
    return result;
}

#else

int lastSocketError() noexcept { return errno; }
void setLastSocketError(int error) noexcept { errno = error; }
int badSocketError() noexcept { return EBADF; }
// waitForSocketEvents returns 0 for this code, as for a timeout, so flushWithin loops and checks
// its deadline again.
bool isInterruption(int error) noexcept { return error == EINTR; }

SocketErrorText describeSocketError(int error) noexcept {
    SocketErrorText result{};
    // Copied at once, because a later strerror call may overwrite the text it returned.
    formatText(result.text, sizeof result.text, "%s", std::strerror(error));
    return result;
}

#endif

}  // namespace tidewire
