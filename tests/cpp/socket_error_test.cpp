// Socket errors are read where the platform leaves them: on Windows a failed socket call sets
// WSAGetLastError and leaves errno alone, so reading errno there would report the wrong error.
#include "streaming/socket_error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#ifdef _WIN32
#include <winsock2.h>
#else
#include <sys/socket.h>
#endif

namespace tidewire {
namespace {

#ifdef _WIN32
struct Winsock {
    Winsock() {
        WSADATA data;
        WSAStartup(MAKEWORD(2, 2), &data);
    }
    ~Winsock() { WSACleanup(); }
};
#endif

TEST(SocketError, FailedCallOnANonSocketIsReadFromThePlatformsPlace) {
#ifdef _WIN32
    Winsock winsock;
    const SOCKET notASocket = INVALID_SOCKET;
#else
    const int notASocket = -1;
#endif
    char byte = 0;
    errno = 0;
    ASSERT_LT(recv(notASocket, &byte, 1, 0), 0);
    const int error = lastSocketError();
    EXPECT_EQ(badSocketError(), error);
#ifdef _WIN32
    EXPECT_EQ(0, errno) << "Winsock leaves errno alone; only WSAGetLastError tells";
#endif
    EXPECT_FALSE(isInterruption(error));
    const std::string text = describeSocketError(error).text;
    EXPECT_FALSE(text.empty());
    EXPECT_EQ(std::string::npos, text.find('\n')) << text;
    EXPECT_EQ(std::string::npos, text.find('\r')) << text;
}

TEST(SocketError, ASetErrorIsReadBack) {
    setLastSocketError(badSocketError());
    EXPECT_EQ(badSocketError(), lastSocketError());
}

TEST(SocketError, InterruptionIsRecognised) {
#ifdef _WIN32
    EXPECT_TRUE(isInterruption(WSAEINTR));
    EXPECT_FALSE(isInterruption(EINTR == WSAEINTR ? 0 : EINTR));
#else
    EXPECT_TRUE(isInterruption(EINTR));
#endif
    EXPECT_FALSE(isInterruption(0));
}

TEST(SocketError, EveryCodeHasAText) {
    // An unknown code still gives a line, never an empty one.
    EXPECT_STRNE("", describeSocketError(123456).text);
}

}  // namespace
}  // namespace tidewire
