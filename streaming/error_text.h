// Copies of the texts that libpq's failures add to a connection's error message.
#pragma once

#include <libpq-fe.h>

#include <cstddef>

namespace tidewire {

// The text that one failure added to a connection's error message, copied while the class
// monitor is held so that another thread's failure cannot rewrite it before it is printed. libpq
// appends to that message at every failed call until the next command clears it, so printing the
// whole message would repeat every earlier failure; only what was added since `errorLength` was
// taken is kept (the whole message when the failure added nothing), cut to a fixed size at a
// character boundary and then ended with a line end.
struct ErrorText {
    ErrorText() noexcept { text[0] = '\0'; }  // only the terminator: made on every pass of the run
    char text[1024];
    const char* c_str() const noexcept { return text; }
    void capture(const PGconn* conn, std::size_t lengthBefore) noexcept;
    // Holds `message` followed by a line end, as libpq's own messages end.
    void set(const char* message) noexcept;

private:
    void keep(const char* message, std::size_t length, bool addLineEnd) noexcept;
};

// The length of the connection's error message now, for ErrorText::capture after a failing call.
std::size_t errorLength(const PGconn* conn) noexcept;

}  // namespace tidewire
