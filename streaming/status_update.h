// The standby status update sent without waiting: queued and flushed once, its failure kept
// for the caller to report.
#pragma once

#include <libpq-fe.h>

#include "streaming/error_text.h"
#include "streaming/protocol.h"

namespace tidewire {

// What became of a status update handed to libpq on a non-blocking connection.
enum class SendOutcome {
    kFlushed,  // queued and sent to the socket
    kPending,  // queued, but the socket took only part of it: flush again once it is writable
    kFailed,   // refused or the flush failed; the failure holds the state and the reason
};

struct SendFailure {
    ConnStatusType status = CONNECTION_OK;
    ErrorText reason;
};

// Queues one standby status update on `conn` and flushes it once, without waiting when the
// connection is non-blocking. On failure fills `failure` and writes nothing. The caller holds the
// class monitor.
SendOutcome queueStatusUpdate(PGconn* conn, Timestamp now, Lsn write, Lsn flush, bool replyRequested,
                              SendFailure* failure) noexcept;

// Writes the two lines of a failed status update: the connection state, then the reason.
void reportSendFailure(const SendFailure& failure) noexcept;

// Queues one standby status update on `conn` (which must be in COPY-both mode) and flushes it.
// On failure writes the connection state and libpq's error message to standard error and returns
// false; nothing is retried. A flush that leaves data queued counts as a failure. The caller makes
// sure no other thread uses `conn` meanwhile.
bool sendStatusUpdate(PGconn* conn, Timestamp now, Lsn write, Lsn flush, bool replyRequested) noexcept;

}  // namespace tidewire
