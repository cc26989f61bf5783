// The one piece of state the streaming code keeps: the table of runs in progress, by connection,
// and the count of the holds of the class monitor in which other threads used a connection.
#pragma once

#include <libpq-fe.h>

#include "streaming/protocol.h"

namespace tidewire {

// The status updates sent on a connection while a streaming run is in progress on it. A run
// registers its connection at its start and removes it at its end, so a connection freed and
// another made at the same address never inherits an entry. The run and sendFeedback read and
// update the entry only while holding the class monitor, so the run never sends an older
// position than one sent already, and never a second update right after a confirmation.
//
// The entry also holds the highest position the server has reported in the run (a change's data
// start, a keepalive's WAL end), as libpq handed the messages over: no update confirms a position
// beyond it (confirmablePosition), so that a start position past the server's WAL, or a position
// mistyped by the program, can never move the slot past changes it has not sent.
struct RunStatus {
    const PGconn* conn = nullptr;
    bool sent = false;                  // whether any update was sent during the run
    Lsn lastSent = 0;                   // the position of the last update sent
    Timestamp lastSentMonotonic = 0;    // when it was sent, on the monotonic clock
    Lsn serverReported = 0;             // the highest position the server has reported
    bool ownerBlocking = true;          // the mode the connection's owner chose, put back after every send
    int runs = 1;                       // runs registered on the connection (a second one is a caller's mistake)

    void recordSent(Lsn position, Timestamp monotonic) noexcept {
        sent = true;
        lastSent = position;
        lastSentMonotonic = monotonic;
    }
};

// The position an update may confirm when `wanted` is asked for and the server has reported
// positions up to `reported`: `wanted` itself, or 0 (which leaves the server's position as it is)
// while the server has not reached it.
constexpr Lsn confirmablePosition(Lsn wanted, Lsn reported) noexcept { return wanted <= reported ? wanted : 0; }

// Each is called with the class monitor held. registerRun returns false when no memory was left
// for the entry (the run then goes on without it). A second run registered on a connection shares
// the entry of the first, and the entry goes only when both have unregistered, so what the first
// run sent is never forgotten while it still streams. findRun gives null when no run is registered
// for the connection.
bool registerRun(const PGconn* conn, bool ownerBlocking) noexcept;
void unregisterRun(const PGconn* conn) noexcept;
RunStatus* findRun(const PGconn* conn) noexcept;

// A count of the holds of the class monitor in which a confirmation or a flush used a connection
// (sendFeedback, and the flushes of every run). A flush may read what the server sent into libpq,
// so a run that found libpq without a complete message knows that it still holds none as long as
// the count has not moved and the run itself has not touched the connection since. Bumped with
// the monitor held; read without it.
void noteSharedUse() noexcept;
unsigned long sharedUses() noexcept;

}  // namespace tidewire
