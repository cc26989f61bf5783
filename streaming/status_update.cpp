// Error texts and the status update; see error_text.h and status_update.h.
#include "streaming/error_text.h"
#include "streaming/status_update.h"

#include <cstring>

#include "bridge/diag.h"

namespace tidewire {

void ErrorText::capture(const PGconn* conn, std::size_t lengthBefore) noexcept {
    const char* message = PQerrorMessage(conn);
    const std::size_t length = std::strlen(message);
    // The message may have been cleared and begun anew, or the failure may have added nothing.
    const char* added = length > lengthBefore ? message + lengthBefore : message;
    keep(added, std::strlen(added), false);
}

void ErrorText::set(const char* message) noexcept { keep(message, std::strlen(message), true); }

void ErrorText::keep(const char* message, std::size_t length, bool addLineEnd) noexcept {
    // Room for the text, a line end and the terminator.
    constexpr std::size_t kRoom = sizeof text - 2;
    bool lineEnd = addLineEnd;
    if (length > kRoom) {
        // A longer text is cut before the character that does not fit whole (never inside a UTF-8
        // sequence), and still ends its line, so the next message starts a line of its own.
        length = kRoom;
        while (length > 0 && (static_cast<unsigned char>(message[length]) & 0xC0) == 0x80) --length;
        lineEnd = true;
    }
    std::memcpy(text, message, length);
    if (lineEnd) text[length++] = '\n';
    text[length] = '\0';
}

std::size_t errorLength(const PGconn* conn) noexcept { return std::strlen(PQerrorMessage(conn)); }

SendOutcome queueStatusUpdate(PGconn* conn, Timestamp now, Lsn write, Lsn flush, bool replyRequested,
                              SendFailure* failure) noexcept {
    if (conn != nullptr && PQstatus(conn) == CONNECTION_BAD) {
        // A broken connection's own reason is the failure: a send would only add "no COPY in
        // progress" to it, once for every confirmation tried.
        failure->status = CONNECTION_BAD;
        failure->reason.capture(conn, 0);
        return SendOutcome::kFailed;
    }
    const StatusUpdate update = buildStatusUpdate(now, write, flush, replyRequested);
    const std::size_t before = errorLength(conn);
    int flushed = -1;
    if (PQputCopyData(conn, update.data(), static_cast<int>(update.size())) > 0) flushed = PQflush(conn);
    if (flushed == 0) return SendOutcome::kFlushed;
    if (flushed > 0) return SendOutcome::kPending;
    failure->status = PQstatus(conn);
    failure->reason.capture(conn, before);
    return SendOutcome::kFailed;
}

void reportSendFailure(const SendFailure& failure) noexcept {
    diag(translated("%s: Connection status: %s\n"), kProgramName, connStatusName(failure.status));
    diag(translated("%s: could not send feedback packet: %s\n"), kProgramName, failure.reason.c_str());
}

bool sendStatusUpdate(PGconn* conn, Timestamp now, Lsn write, Lsn flush, bool replyRequested) noexcept {
    SendFailure failure;
    const SendOutcome outcome = queueStatusUpdate(conn, now, write, flush, replyRequested, &failure);
    if (outcome == SendOutcome::kFlushed) return true;
    if (outcome == SendOutcome::kPending) {
        // A flush that leaves data queued (1 on a non-blocking connection) counts as a failure too.
        failure.status = PQstatus(conn);
        failure.reason.set("the update could not all be sent at once");
    }
    reportSendFailure(failure);
    return false;
}

}  // namespace tidewire
