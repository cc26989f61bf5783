// How a flowing stream lets data pile up: by socket kind, and the coalescing wait of TCP, which
// gives up after its short time when too little has arrived and always leaves the socket's receive
// low-water mark at 1 byte again, so that every later wait (libpq's own included) wakes for the
// first byte.
#include "streaming/coalesce.h"

#include <gtest/gtest.h>

// Windows sockets have no low-water mark to speak of, and the wait there does not coalesce.
#ifndef _WIN32
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

namespace tidewire {
namespace {

// A connected pair of loopback TCP sockets: `reader` and `writer`.
struct TcpPair {
    int reader = -1;
    int writer = -1;
    TcpPair() {
        const int listener = socket(AF_INET, SOCK_STREAM, 0);
        // Buffers that hold a whole coalescing amount, set before the connection is made.
        const int buffer = 4 * kCoalesceBytes;
        setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        auto* generic = reinterpret_cast<sockaddr*>(&address);
        if (bind(listener, generic, size) != 0 || listen(listener, 1) != 0 ||
            getsockname(listener, generic, &size) != 0) {
            close(listener);
            return;
        }
        writer = socket(AF_INET, SOCK_STREAM, 0);
        setsockopt(writer, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
        if (connect(writer, generic, size) == 0) reader = accept(listener, nullptr, nullptr);
        close(listener);
    }
    ~TcpPair() {
        if (reader >= 0) close(reader);
        if (writer >= 0) close(writer);
    }
};

int lowWaterMark(int socket) {
    int mark = -1;
    socklen_t size = sizeof mark;
    return getsockopt(socket, SOL_SOCKET, SO_RCVLOWAT, &mark, &size) == 0 ? mark : -1;
}

TEST(Coalesce, EachKindOfSocketHasItsWay) {
    TcpPair tcp;
    ASSERT_GE(tcp.reader, 0);
    EXPECT_TRUE(isTcpSocket(tcp.reader));
    EXPECT_EQ(coalescingFor(tcp.reader), Coalescing::kLowWaterMark);
    int unix[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, unix), 0);
    EXPECT_FALSE(isTcpSocket(unix[0]));
    EXPECT_EQ(coalescingFor(unix[0]), Coalescing::kPause);
    close(unix[0]);
    close(unix[1]);
    const int udp = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(udp, 0);
    EXPECT_EQ(coalescingFor(udp), Coalescing::kNone);
    close(udp);
    EXPECT_FALSE(isTcpSocket(-1));
    EXPECT_EQ(coalescingFor(-1), Coalescing::kNone);
}

TEST(Coalesce, ShortDataEndsTheWaitInTimeAndTheMarkIsBackAtOne) {
    TcpPair tcp;
    ASSERT_GE(tcp.reader, 0);
    ASSERT_EQ(write(tcp.writer, "0123456789", 10), 10);
    const auto start = std::chrono::steady_clock::now();
    // Less than the mark has arrived: the wait ends at its time limit, not later.
    EXPECT_EQ(waitForCoalescedInput(tcp.reader, false), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_EQ(lowWaterMark(tcp.reader), 1);
    // So an ordinary wait sees the ten bytes at once.
    pollfd entry{tcp.reader, POLLIN, 0};
    EXPECT_EQ(poll(&entry, 1, 0), 1);
}

TEST(Coalesce, EnoughDataEndsTheWaitAtOnce) {
    TcpPair tcp;
    ASSERT_GE(tcp.reader, 0);
    static char block[kCoalesceBytes];
    std::size_t sent = 0;
    while (sent < sizeof block) {
        // Never blocks: a full buffer fails the test instead of hanging it.
        const ssize_t n = send(tcp.writer, block + sent, sizeof block - sent, MSG_DONTWAIT);
        ASSERT_GT(n, 0);
        sent += static_cast<std::size_t>(n);
    }
    // Give the loopback a moment to deliver everything, then the wait reports readable.
    pollfd entry{tcp.reader, POLLIN, 0};
    ASSERT_EQ(poll(&entry, 1, 1000), 1);
    usleep(20000);
    EXPECT_EQ(waitForCoalescedInput(tcp.reader, false), 1);
    EXPECT_EQ(lowWaterMark(tcp.reader), 1);
}

}  // namespace
}  // namespace tidewire

#endif  // _WIN32
