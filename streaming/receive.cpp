// The receive loop of a streaming run; see receive.h.
//
// Each pass reads the stream context (outside the monitor, or takes what the last change's
// delivery read of it), then under the class monitor sends a status update if one is due and
// takes the next message, neither of which waits, and then either waits for the socket (outside
// the monitor) or acts on the message. A message taken in an earlier hold, or knowing that libpq
// holds none, spares a pass the monitor. After a wait the socket is read into libpq outside the
// monitor (holding only the connection's lock, ConnectionUse), and the taking of what came
// complete is left with another run that takes under the monitor when there is one
// (shared_read.h). A change goes to Java together with the changes held right behind it, in one
// call, as far as the passes between them would have done nothing but hand each one over
// (DeliveryHelper). A run may last for months without returning to Java, so it holds a small,
// bounded number of message buffers (those taken from libpq in one hold of the monitor, and one
// buffer for their copies) and a few local references.
#include "streaming/receive.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <optional>

#include "bridge/diag.h"
#include "streaming/coalesce.h"
#include "streaming/shared_read.h"
#include "streaming/socket_error.h"
#include "streaming/update_schedule.h"

namespace tidewire {
namespace {

// What the stream context's last status time holds before any status update was sent.
constexpr Timestamp kNoStatus = -1;

// An entry of the class monitor that took longer than this waited for another thread's hold; an
// uncontended one takes a small fraction of it.
constexpr std::chrono::microseconds kContendedEntry{2};

// The message acted upon: in libpq's buffer, which is freed before the next one is taken and when
// the run ends, or in the held messages' copy.
class CopyMessage {
public:
    CopyMessage() = default;
    CopyMessage(const CopyMessage&) = delete;
    CopyMessage& operator=(const CopyMessage&) = delete;
    ~CopyMessage() { reset(); }

    void reset() {
        if (buffer_ != nullptr) PQfreemem(buffer_);
        buffer_ = nullptr;
        bytes_ = nullptr;
    }
    // Takes the message at `bytes`, which `buffer` (from libpq, or null) holds; call after reset().
    void set(char* buffer, const char* bytes) {
        buffer_ = buffer;
        bytes_ = bytes;
    }
    const char* bytes() const { return bytes_; }

private:
    char* buffer_ = nullptr;
    const char* bytes_ = nullptr;
};

// The messages taken from libpq in one hold of the class monitor and not yet acted upon, in the
// order the server sent them, followed perhaps by the answer that ended the taking (the end of the
// COPY stream, a failure with its text, or a failed read of the socket). Taking every message
// that libpq holds complete at once, and reading on while the socket holds more when the monitor
// is contended, spares the run a monitor entry per message or per buffer of libpq's, which is what
// makes streams on many connections in one JVM wait for each other; at most kMaxHeldMessages and
// about kMaxHeldBytes are held, so that memory stays small and an abort request, read once per
// message as before, is acted upon as soon. When another run's thread takes them (SharedRead), a
// message that fits in the run's buffer of kCopyBytes is copied there and libpq's freed at once,
// on that thread: libpq allocates each message on the thread that takes it, and buffers freed
// later by every run's own thread would make them all wait for that thread's allocator. Each
// message is handed on to a CopyMessage in turn; what is left is freed when the run ends.
class HeldMessages {
public:
    static constexpr int kMaxHeldMessages = 512;
    static constexpr std::size_t kMaxHeldBytes = 1 << 20;
    // take()'s answer for a read of the socket that failed after the messages before it.
    static constexpr int kReadFailed = -3;

    // The buffer for the copies is the run's own, made on its thread (its pages are touched only
    // when another run's thread takes messages for it); without it the messages stay in libpq's
    // buffers.
    HeldMessages() : copies_(static_cast<char*>(std::malloc(kCopyBytes))) {}
    HeldMessages(const HeldMessages&) = delete;
    HeldMessages& operator=(const HeldMessages&) = delete;
    ~HeldMessages() {
        for (int i = next_; i < count_; ++i) {
            if (buffers_[i] != nullptr) PQfreemem(buffers_[i]);
        }
        std::free(copies_);
    }

    // True while a message or an ending answer is waiting to be acted upon.
    bool any() const { return next_ < count_ || ended_; }

    // True once libpq has given the end of the COPY stream, or a read has failed: no status update
    // can go out any more.
    bool endTaken() const { return ended_; }

    // True while more messages may be taken.
    bool room() const { return !ended_ && count_ < kMaxHeldMessages && bytes_ < kMaxHeldBytes; }

    // With the class monitor held: takes the messages that libpq holds complete, after those held
    // already, up to the bounds, and the answer that ended the taking if it was the end of the
    // stream or a failure; `copy` when the thread is another run's. Returns true when it stopped
    // because libpq held no further complete message.
    bool fill(PGconn* conn, bool copy = false) {
        if (next_ == count_) {
            next_ = count_ = 0;
            bytes_ = 0;
            copied_ = 0;
        }
        while (room()) {
            char* buffer = nullptr;
            const std::size_t before = errorLength(conn);
            const int length = PQgetCopyData(conn, &buffer, 1);
            if (length > 0) {
                noteReported(buffer, length);
                // Taken on another run's thread, a message that fits is copied into the run's own
                // buffer and libpq's freed at once, by the thread that allocated it.
                const std::size_t size = static_cast<std::size_t>(length) + 1;  // with libpq's zero byte
                if (copy && copies_ != nullptr && copied_ + size <= kCopyBytes) {
                    std::memcpy(copies_ + copied_, buffer, size);
                    PQfreemem(buffer);
                    buffers_[count_] = nullptr;
                    starts_[count_] = copies_ + copied_;
                    copied_ += (size + 7) & ~std::size_t{7};
                } else {
                    buffers_[count_] = buffer;
                    starts_[count_] = buffer;
                }
                lengths_[count_++] = length;
                bytes_ += static_cast<std::size_t>(length);
                continue;
            }
            if (length == 0) {
                publishReported(conn);
                return true;
            }
            ended_ = true;
            endLength_ = length;
            if (length == -2) endFailure_.capture(conn, before);
            publishReported(conn);
            return false;
        }
        publishReported(conn);
        return false;
    }

    // The highest position that the messages taken so far in the run report.
    Lsn reported() const { return reported_; }

    // With the class monitor held: a read of the socket failed (`failure` says why) after the
    // messages held; it is answered once they are taken.
    void readFailed(const ErrorText& failure) {
        ended_ = true;
        endLength_ = kReadFailed;
        endFailure_ = failure;
    }

    // The message `ahead` places after the next one to be taken, left where it is: false when
    // there is none.
    bool peek(int ahead, const char** bytes, int* length) const {
        const int at = next_ + ahead;
        if (at >= count_) return false;
        *bytes = starts_[at];
        *length = lengths_[at];
        return true;
    }

    // Takes and frees the next `n` messages, which were acted upon where they are.
    void drop(int n) {
        for (; n > 0 && next_ < count_; --n, ++next_) {
            if (buffers_[next_] != nullptr) PQfreemem(buffers_[next_]);
            buffers_[next_] = nullptr;
        }
    }

    // The next answer, as PQgetCopyData would have given it: a message (moved into `message`,
    // which must be empty), then the ending answer, then 0.
    int take(CopyMessage* message, ErrorText* failure) {
        if (next_ < count_) {
            message->set(buffers_[next_], starts_[next_]);
            return lengths_[next_++];
        }
        if (!ended_) return 0;
        ended_ = false;
        if (endLength_ == -2 || endLength_ == kReadFailed) *failure = endFailure_;
        return endLength_;
    }

private:
    // A change's data start and a keepalive's WAL end, both at offset 1, are positions the
    // server has reached; the table of runs learns of them in the hold that took them, before the
    // change reaches Java, so that a confirmation of it is never held back.
    void noteReported(const char* buffer, int length) {
        if (length >= 9 && (buffer[0] == 'w' || buffer[0] == 'k')) {
            reported_ = std::max(reported_, getInt64(buffer + 1));
        }
    }
    void publishReported(const PGconn* conn) const {
        RunStatus* status = findRun(conn);
        if (status != nullptr && status->serverReported < reported_) status->serverReported = reported_;
    }

    static constexpr std::size_t kCopyBytes = 256 * 1024;
    char* buffers_[kMaxHeldMessages] = {};       // libpq's, or null for a copy
    const char* starts_[kMaxHeldMessages] = {};  // where each message starts
    int lengths_[kMaxHeldMessages] = {};
    char* copies_ = nullptr;
    std::size_t copied_ = 0;
    int next_ = 0;
    int count_ = 0;
    std::size_t bytes_ = 0;
    bool ended_ = false;
    int endLength_ = 0;
    ErrorText endFailure_;
    Lsn reported_ = 0;
};

// What became of one message.
enum class Next {
    kMessage,      // go on with the next one
    kReplyWanted,  // go on, and answer the server's reply request with a status update at once
    kEndStream,    // this side ends the stream; the end is recorded
    kLeave,        // the server cannot be trusted to end the stream; the end is recorded
};

// Where the changes that follow a change among the held messages may be handed over with it: the
// held messages, when the pass allows it (no abort request read and no reply to send, which the
// next pass acts upon before another change), and the status schedule as the pass knows it.
struct ChangesAhead {
    HeldMessages* held;
    bool open;
    StatusSchedule schedule;
    std::size_t taken = 0;  // bytes of the messages acted upon after the first
};

// The most bytes of payload handed to Java in one call, unless the first change alone has more.
constexpr std::size_t kMaxBatchBytes = 256 * 1024;

// Records the end position as the end of the run, with a line at the level of the start's.
void recordPositionReached(const char* text, RunEnd* end) {
    diagAt(DiagLevel::kInfo, "%s", text);
    end->record(EndReason::kPositionReached, text);
}

// Whether a change that starts at `start` lies beyond the end position, and so is not delivered.
bool pastEnd(const RunSettings& settings, Lsn start) noexcept { return settings.endLsn != 0 && start > settings.endLsn; }

// A keepalive: raises the written position to its WAL end and tells the context. A reply request
// is answered when the context says so, else it ends the stream; a WAL end at or past the end
// position ends it too, everything before the keepalive having been delivered.
Next onKeepalive(const StreamJava& java, const RunSettings& settings, const char* slot, const char* message,
                 std::size_t length, Lsn* written, RunEnd* end) {
    diagAt(DiagLevel::kDebug, "Keep alive message from server for %s\n", slot);
    if (length < kKeepaliveLength) {
        end->report(EndReason::kProtocol, translated("%s: streaming header too small: %d\n"), kProgramName,
                    static_cast<int>(length));
        return Next::kLeave;
    }
    const Lsn walEnd = getInt64(message + kKeepaliveWalEndOffset);
    *written = std::max(*written, walEnd);
    java.setOutputWrittenLSN(*written);
    if (java.getLastSyncLsn() == 0) java.setLastSyncLsn(*written);
    if (java.failed()) return Next::kEndStream;
    if (settings.endLsn != 0 && walEnd >= settings.endLsn) {
        char text[200];
        formatText(text, sizeof text,
                   translated("%s: reached the end position %s: the server's WAL has reached %s; ending the stream\n"),
                   kProgramName, formatLsn(settings.endLsn).c_str(), formatLsn(walEnd).c_str());
        recordPositionReached(text, end);
        return Next::kEndStream;
    }
    if (message[kKeepaliveReplyOffset] == 0) return Next::kMessage;
    if (settings.answerReplyRequests) return Next::kReplyWanted;
    end->report(EndReason::kReplyRequested,
                translated("%s: the server asked for a reply to its keepalive; ending the stream without one\n"),
                kProgramName);
    return Next::kEndStream;
}

// The changes handed to Java in one call: the first, and those held right behind it.
struct ChangeBatch {
    BatchChange changes[DeliveryHelper::kMaxChanges];
    Lsn starts[DeliveryHelper::kMaxChanges];
    std::size_t count = 0;
    std::size_t bytes = 0;
    Lsn position = 0;  // the written position after the last change added

    // Adds the change of an XLogData message of `size` bytes. Returns true when it is the last one
    // the run delivers: it starts at the end position.
    bool add(const char* message, std::size_t size, const RunSettings& settings) {
        starts[count] = getInt64(message + kXLogDataStartOffset);
        position = std::max(position, starts[count]);
        changes[count] = {message + kXLogDataHeaderLength, size - kXLogDataHeaderLength, position};
        bytes += changes[count].length;
        const Lsn start = starts[count++];
        return settings.endLsn != 0 && start == settings.endLsn;
    }
};

// Adds to `batch` the changes held right behind its first one, as long as each is a well-formed
// change that can go to Java with it, that does not lie past the end position, and that keeps the
// batch within its bounds.
void addChangesAhead(const StreamJava& java, ChangeWays* ways, const RunSettings& settings, ChangesAhead* ahead,
                     ChangeBatch* batch) {
    const char* next = nullptr;
    int size = 0;
    while (batch->count < DeliveryHelper::kMaxChanges &&
           ahead->held->peek(static_cast<int>(batch->count) - 1, &next, &size) && next[0] == 'w' &&
           static_cast<std::size_t>(size) > kXLogDataHeaderLength &&
           !pastEnd(settings, getInt64(next + kXLogDataStartOffset))) {
        const std::size_t payloadLength = static_cast<std::size_t>(size) - kXLogDataHeaderLength;
        if (batch->bytes + payloadLength > kMaxBatchBytes ||
            !ways->takeTogether(java, next + kXLogDataHeaderLength, payloadLength)) {
            return;
        }
        if (batch->add(next, static_cast<std::size_t>(size), settings)) return;
    }
}

// A change, with those held right after it that can go to Java together with it. A change that
// starts past the end position is not delivered, and one at it is the last. A change that cannot
// reach Java, or a method that throws, ends the stream cleanly rather than skip the change: a new
// run from the last confirmed position receives it again.
Next onChanges(const StreamJava& java, ChangeWays* ways, const RunSettings& settings, const char* message,
               std::size_t length, Lsn* written, ChangesAhead* ahead, RunEnd* end) {
    // The header and at least one byte of data.
    if (length <= kXLogDataHeaderLength) {
        end->report(EndReason::kProtocol, translated("%s: streaming header too small: %d\n"), kProgramName,
                    static_cast<int>(length));
        return Next::kLeave;
    }
    const Lsn firstStart = getInt64(message + kXLogDataStartOffset);
    if (pastEnd(settings, firstStart)) {
        char text[200];
        formatText(text, sizeof text,
                   translated("%s: reached the end position %s: the next change starts at %s; ending the stream "
                              "before it\n"),
                   kProgramName, formatLsn(settings.endLsn).c_str(), formatLsn(firstStart).c_str());
        recordPositionReached(text, end);
        return Next::kEndStream;
    }
    ChangeBatch batch;
    batch.position = *written;
    const bool last = batch.add(message, length, settings);
    if (ahead->open && !last && ways->takeTogether(java, batch.changes[0].payload, batch.changes[0].length)) {
        addChangesAhead(java, ways, settings, ahead, &batch);
    }
    const std::size_t acted = deliverChanges(java, ways, batch.changes, batch.count, ahead->schedule, end);
    if (acted == 0) return Next::kEndStream;
    for (std::size_t i = 1; i < acted; ++i) ahead->taken += batch.changes[i].length + kXLogDataHeaderLength;
    ahead->held->drop(static_cast<int>(acted) - 1);
    *written = batch.changes[acted - 1].position;
    if (java.failed()) return Next::kEndStream;
    const Lsn start = batch.starts[acted - 1];
    if (settings.endLsn != 0 && start == settings.endLsn) {
        char text[200];
        formatText(text, sizeof text,
                   translated("%s: reached the end position %s with the change at %s; ending the stream\n"),
                   kProgramName, formatLsn(settings.endLsn).c_str(), formatLsn(start).c_str());
        recordPositionReached(text, end);
        return Next::kEndStream;
    }
    return Next::kMessage;
}

// Acts on one message from the server: a keepalive ('k') or a change ('w'), with the changes
// held right after it that can go to Java together with it (`ahead`); anything else is reported
// and skipped. `written` is the highest server position seen in the run. A message too short for
// its type ends the run where it is: a server that sends one is not trusted to end the stream, and
// the connection is left for closing.
Next dispatchMessage(const StreamJava& java, ChangeWays* ways, const RunSettings& settings, const char* slot,
                     const char* message, std::size_t length, Lsn* written, ChangesAhead* ahead, RunEnd* end) {
    switch (message[0]) {
        case 'k':
            return onKeepalive(java, settings, slot, message, length, written, end);
        case 'w':
            return onChanges(java, ways, settings, message, length, written, ahead, end);
        default:
            diag(translated("%s: unrecognized streaming header: \"%c\"\n"), kProgramName, message[0]);
            diag(translated("%s: streaming buffer data header: \"%s\"\n"), kProgramName, message);
            return Next::kMessage;
    }
}

// When the table of runs last saw an update sent on the connection of `status`, on the monotonic
// clock, or UpdateSchedule::kNever.
Timestamp tableSentTime(const RunStatus* status) noexcept {
    return status != nullptr && status->sent ? status->lastSentMonotonic : UpdateSchedule::kNever;
}

// What one pass of the receive loop did under the class monitor.
struct Pass {
    bool monitorFailed = false;
    bool broken = false;      // libpq had found the connection broken; readFailure says why
    bool updateSent = false;  // a status update was queued (flushed or pending)
    SendOutcome update = SendOutcome::kFlushed;
    SendFailure failure;    // why the update failed
    bool unsent = false;    // libpq still holds data the socket has not taken
    int length = 0;         // PQgetCopyData's answer
    ErrorText readFailure;  // why PQgetCopyData failed
    Timestamp dueIn = 0;    // microseconds until the next status update is due
    int socket = -1;
};

// What a run knows of the connection between its holds of the class monitor. A hold that found no
// complete message left in libpq knows that none arrives there until the run reads the socket
// again, or another thread's flush does (which moves sharedUses); until then a pass with nothing
// held and no status update due goes straight to the wait, with no hold of its own. Every hold
// that takes messages refreshes it.
class ConnectionView {
public:
    // With the class monitor held, after taking messages: whether libpq was left with no complete
    // message, and what the table of runs holds of the status updates sent.
    void refresh(PGconn* conn, bool libpqEmpty, bool unsent) noexcept {
        libpqEmpty_ = libpqEmpty && !unsent;
        uses_ = sharedUses();
        tableSent_ = tableSentTime(findRun(conn));
        socket_ = PQsocket(conn);
    }
    // Forgets what is known, for a hold that took nothing.
    void forget() noexcept { libpqEmpty_ = false; }

    // True while libpq is known to hold no complete message and nothing unsent.
    bool libpqEmpty() const noexcept { return libpqEmpty_ && uses_ == sharedUses(); }

    // When the table of runs last saw an update sent, as the last hold found it.
    Timestamp tableSent() const noexcept { return tableSent_; }

    // The pass that the hold would have made: no message, and the time until the next update.
    Pass emptyPass(Timestamp dueIn) const noexcept {
        Pass pass;
        pass.dueIn = dueIn;
        pass.socket = socket_;
        return pass;
    }

private:
    bool libpqEmpty_ = false;
    unsigned long uses_ = 0;
    Timestamp tableSent_ = UpdateSchedule::kNever;
    int socket_ = -1;
};

// What a pass asks of its hold of the class monitor besides the next message.
struct UpdateRequest {
    Timestamp now;            // the system clock, for the update's send time
    Timestamp monotonic;      // the monotonic clock, for the schedule
    Timestamp contextStatus;  // the context's status time as the pass read it
    bool replyWanted;         // the server asked for a reply
    bool pingWanted;          // the run asks the server for a reply: it has not heard from it for long
    Lsn confirmed;            // the context's last consumed position, when an update may be due
};

// Under the class monitor: sends the status update if it is due (or a reply is wanted) and takes
// the next message, neither of which waits. The decision and the position take the table of runs
// into account as well as what the stream context said, so that a sendFeedback since the context
// was read can neither be undone by an older position nor be followed at once by a second update;
// and no update confirms a position the server has not reported. A connection that libpq has
// found broken (another thread's call may have found it so) is not used further: the pass says
// so, with libpq's reason.
Pass takeMessage(JNIEnv* env, jclass lock, const RunConnection& run, const UpdateRequest& request,
                 UpdateSchedule* schedule, HeldMessages* held, CopyMessage* message, ConnectionView* view) {
    PGconn* conn = run.conn();
    Pass pass;
    ClassMonitor monitor(env, lock);
    if (!monitor.held()) {
        pass.monitorFailed = true;  // the JVM's exception stays pending for the report
        return pass;
    }
    if (!held->any() && PQstatus(conn) == CONNECTION_BAD) {
        pass.broken = true;
        pass.readFailure.capture(conn, 0);
        return pass;
    }
    RunStatus* status = findRun(conn);
    pass.dueIn = schedule->dueIn(request.contextStatus, request.now, request.monotonic, tableSentTime(status));
    // Once libpq has given the end of the stream (held behind messages still to be acted upon), an
    // update would only fail: the connection has left COPY mode.
    if (!held->endTaken() && (request.replyWanted || request.pingWanted || pass.dueIn == 0)) {
        const Lsn reported = std::max(held->reported(), status != nullptr ? status->serverReported : 0);
        Lsn position = confirmablePosition(request.confirmed, reported);
        if (status != nullptr && status->sent && status->lastSent > position) position = status->lastSent;
        beginSend(conn);
        pass.update = queueStatusUpdate(conn, request.now, position, position, request.pingWanted, &pass.failure);
        if (pass.update != SendOutcome::kPending) endSend(conn, run.ownerBlocking());
        if (pass.update == SendOutcome::kFailed) return pass;
        pass.updateSent = true;
        if (status != nullptr) status->recordSent(position, request.monotonic);
        schedule->sent(request.monotonic);
        pass.dueIn = schedule->interval();
    }
    // Sends on what an earlier update left queued.
    pass.unsent = PQstatus(conn) != CONNECTION_BAD && PQisnonblocking(conn) != 0 && PQflush(conn) > 0;
    if (!pass.unsent) endSend(conn, run.ownerBlocking());
    if (!held->any()) {
        view->refresh(conn, held->fill(conn), pass.unsent);
    } else {
        view->forget();
    }
    pass.length = held->take(message, &pass.readFailure);
    pass.socket = PQsocket(conn);
    return pass;
}

// The taking of the messages that a run's read of its socket has made complete in libpq, under
// the class monitor, by the run's own thread or by another run's (SharedRead).
struct RunRead {
    RunRead(PGconn* c, HeldMessages* h, ConnectionView* v) noexcept : conn(c), held(h), view(v) {}
    PGconn* conn;
    HeldMessages* held;
    ConnectionView* view;
    bool contended = false;  // read on while the socket holds more
    bool forOther = false;   // made by another run's thread
};

// With the class monitor held: takes what the read made complete. When the monitor was contended
// (other streams in the JVM were using it), it reads on in the same hold while the socket holds
// more and there is room, so that what a flowing stream has piled up costs one contended entry
// rather than one for every buffer's worth that libpq reads at a time. An uncontended entry costs
// little, and reading a socket empty makes the reader wait on it, and the server wake it, more
// often; a stream alone reads one buffer at a time, and so does a read made for another run. A
// later read's failure is answered after the messages before it.
void takeUnderMonitor(void* run) noexcept {
    RunRead* const read = static_cast<RunRead*>(run);
    PGconn* const conn = read->conn;
    HeldMessages* const held = read->held;
    // Called only after a pass found nothing held.
    bool libpqEmpty = held->fill(conn, read->forOther);
    while (read->contended && libpqEmpty && held->room() && pendingInput(PQsocket(conn)) > 0) {
        const std::size_t before = errorLength(conn);
        if (PQconsumeInput(conn) == 0) {
            ErrorText failure;
            failure.capture(conn, before);
            held->readFailed(failure);
            libpqEmpty = false;
            break;
        }
        libpqEmpty = held->fill(conn, read->forOther);
    }
    read->view->refresh(conn, libpqEmpty, false);
}

// Records a failed read of the connection, with libpq's reason, as the end of the run.
void recordReadFailure(const ErrorText& reason, RunEnd* end) {
    end->report(EndReason::kConnectionLost, translated("%s: could not receive data from WAL stream: %s"), kProgramName,
                reason.c_str());
}

// Reads what the socket holds into libpq, without the class monitor, and takes the messages that
// have come complete: leaves the taking with the run that takes under the monitor if there is one,
// else enters the monitor, takes, and makes the takings that other runs leave meanwhile. Returns
// false, with the end recorded, when the read fails.
bool consumeInput(JNIEnv* env, jclass lock, RunRead* read, SharedRead* shared, RunEnd* end) {
    PGconn* const conn = read->conn;
    ErrorText failure;
    bool failed = false;
    {
        const ConnectionUse use(conn);
        if (PQstatus(conn) == CONNECTION_BAD) {
            // Found broken by another thread's call since this run last looked: its reason is
            // libpq's whole message, which a read would only add "connection not open" to.
            failure.capture(conn, 0);
            failed = true;
        } else {
            const std::size_t before = errorLength(conn);
            if (PQconsumeInput(conn) == 0) {
                failure.capture(conn, before);
                failed = true;
            }
        }
    }
    if (failed) {
        recordReadFailure(failure, end);
        return false;
    }
    read->contended = false;
    read->forOther = true;
    if (shared->leaveOrTake() == SharedRead::Outcome::kMyTurn) {
        read->forOther = false;
        const auto asked = std::chrono::steady_clock::now();
        ClassMonitor monitor(env, lock);
        if (!monitor.held()) {
            shared->giveUp();
            end->reportMonitorFailure(env);
            return false;
        }
        read->contended = std::chrono::steady_clock::now() - asked > kContendedEntry;
        takeUnderMonitor(read);
        shared->serveOthers();
    }
    return true;
}

// Whether libpq has found the connection broken; `cause` then holds its reason.
bool brokenConnection(JNIEnv* env, jclass lock, PGconn* conn, ErrorText* cause) {
    ClassMonitor monitor(env, lock, ClassMonitor::kDescribeFailure);
    if (!monitor.held()) {
        return false;
    }
    const ConnectionUse use(conn);
    if (PQstatus(conn) != CONNECTION_BAD) return false;
    cause->capture(conn, 0);
    return true;
}

// Writes the two lines of a failed status update and records the end.
void recordSendFailure(const SendFailure& failure, RunEnd* end) {
    diag(translated("%s: Connection status: %s\n"), kProgramName, connStatusName(failure.status));
    end->report(EndReason::kSendFailed, translated("%s: could not send feedback packet: %s\n"), kProgramName,
                failure.reason.c_str());
}

// The receive loop of one run: what it holds between its passes, and each step of a pass as a
// function of its own (receiveChanges below reads as the loop itself).
class ReceiveLoop {
public:
    ReceiveLoop(JNIEnv* env, jclass lock, const RunConnection& run, const StreamJava& java,
                const RunSettings& settings, const char* slot, RunEnd* end)
        : env_(env), lock_(lock), run_(run), conn_(run.conn()), java_(java), settings_(settings), slot_(slot),
          end_(end), read_(conn_, &held_, &view_), shared_(takeUnderMonitor, &read_),
          schedule_(settings.statusIntervalMs), lastHeard_(monotonicMicroseconds()) {
        ways_.prepare(java);
    }

    // Takes messages and acts on them until an end, recorded in the run's end.
    LoopEnd run() {
        for (;;) {
            // A method that threw, or an abort request read in the previous pass, ends the stream
            // here, so one more pass follows the request; that pass takes a message but does not
            // wait for one.
            if (java_.failed()) return endOnJavaFailure();
            if (abortRequested_) {
                end_->record(EndReason::kAborted, "abort requested");
                return LoopEnd::kThisSideEnds;
            }
            message_.reset();
            const UpdateRequest request = readContext();
            if (java_.failed()) return endOnJavaFailure();
            if (heardNothingFor(settings_.receiveTimeoutMs)) return endOnSilence();
            const Pass pass = takePass(request);
            if (const auto ended = afterHold(pass, request)) return *ended;
            if (pass.length == 0) {
                // An abort is pending: end the stream at the top of the loop rather than after
                // another wait.
                if (abortRequested_ || replyWanted_ || pingWanted_) continue;
                if (!waitForInput(pass, request.now)) return LoopEnd::kLeave;
                continue;
            }
            heard();
            if (const auto ended = actOnAnswer(pass)) return *ended;
            if (const auto ended = actOnMessage(pass, request)) return *ended;
        }
    }

private:
    // What a pass reads of the stream context: the abort request and the status time (or what the
    // last change's helper read of them), and the position to confirm when an update may be due.
    UpdateRequest readContext() {
        const ContextReads reads = ways_.next;
        ways_.next = ContextReads{};
        abortRequested_ = reads.abortKnown ? reads.abortRequested : java_.isCallToAbortStreaming();
        const Timestamp now = currentTimestamp();
        const Timestamp monotonic = monotonicMicroseconds();
        if (ordinaryWaitStart_ != kNotWaiting && now - ordinaryWaitStart_ > kQuietWait) bytesSinceQuiet_ = 0;
        ordinaryWaitStart_ = kNotWaiting;
        // A context without a status time has its first update one interval after the start; the
        // time is then read back from the context. Otherwise the answer just read is the pass's
        // status time (a time that another thread stores meanwhile is read in the next pass).
        Timestamp contextStatus = reads.statusKnown ? reads.lastStatus : java_.getLastStatus();
        if (contextStatus == kNoStatus) {
            java_.setLastStatus(now);
            contextStatus = java_.getLastStatus();
        }
        if (!schedule_.started()) schedule_.start(contextStatus, now, monotonic);
        if (settings_.receiveTimeoutMs > 0 && !pingSent_ && heardNothingFor(settings_.receiveTimeoutMs / 2)) {
            pingWanted_ = true;
        }
        dueIn_ = schedule_.dueIn(contextStatus, now, monotonic, view_.tableSent());
        const bool updateWanted = replyWanted_ || pingWanted_ || dueIn_ == 0;
        const Lsn confirmed = updateWanted ? java_.getLastConsumedLSN() : 0;
        return UpdateRequest{now, monotonic, contextStatus, replyWanted_, pingWanted_, confirmed};
    }

    // The pass's message: one already taken from libpq needs no monitor, and neither does finding
    // that libpq has none, unless a status update may be due: the update's decision and sending
    // belong under the monitor.
    Pass takePass(const UpdateRequest& request) {
        const bool updateWanted = request.replyWanted || request.pingWanted || dueIn_ == 0;
        if (!updateWanted && held_.any()) {
            Pass pass;
            pass.length = held_.take(&message_, &pass.readFailure);
            return pass;
        }
        if (!updateWanted && view_.libpqEmpty()) return view_.emptyPass(dueIn_);
        return takeMessage(env_, lock_, run_, request, &schedule_, &held_, &message_, &view_);
    }

    // What the hold's outcome asks for: an end when the monitor, the connection or the update
    // failed; else the update's bookkeeping, and the wait for a server that is not reading it.
    std::optional<LoopEnd> afterHold(const Pass& pass, const UpdateRequest& request) {
        if (pass.monitorFailed) {
            end_->reportMonitorFailure(env_);
            return LoopEnd::kLeave;
        }
        if (pass.broken) {
            recordReadFailure(pass.readFailure, end_);
            return LoopEnd::kLeave;
        }
        if (pass.update == SendOutcome::kFailed) {
            recordSendFailure(pass.failure, end_);
            return LoopEnd::kLeave;
        }
        if (pass.updateSent) {
            replyWanted_ = false;
            if (request.pingWanted) {
                pingWanted_ = false;
                pingSent_ = true;
            }
            java_.setLastStatus(request.now);
        }
        if (pass.update == SendOutcome::kPending && !flushPendingUpdate(request.now)) return LoopEnd::kLeave;
        return std::nullopt;
    }

    // The server is not reading: gives it as long as a full send buffer may hold up an update,
    // waiting outside the monitor and listening for an abort. False, with the end recorded, when
    // the update could not go out.
    bool flushPendingUpdate(Timestamp now) {
        SendFailure failure;
        switch (flushWithin(env_, lock_, conn_, run_.ownerBlocking(), deadlineAfter(now, kSendWaitMs),
                            AbortRequested{&java_}, &failure.reason)) {
            case FlushOutcome::kFlushed:
                return true;
            case FlushOutcome::kStopped:
                abortRequested_ = true;
                return true;
            case FlushOutcome::kTimedOut:
                failure.reason.set(translated("the server has not read the status update"));
                [[fallthrough]];
            case FlushOutcome::kFailed:
                failure.status = connectionStatus(env_, lock_, conn_);
                recordSendFailure(failure, end_);
                return false;
        }
        return false;
    }

    // No complete message yet: waits for the socket, never holding the monitor, at most until the
    // next status update is due and at most kWaitSliceMs, so that an abort request on a quiet
    // stream is seen soon; then reads what came. False, with the end recorded, when the wait or
    // the read failed.
    bool waitForInput(const Pass& pass, Timestamp now) {
        const Timestamp dueMs = (pass.dueIn + 999) / 1000;
        const int limit = static_cast<int>(std::clamp<Timestamp>(dueMs, 1, kWaitSliceMs));
        if (!socketKnown_) {
            coalescing_ = coalescingFor(pass.socket);
            socketKnown_ = true;
        }
        // While changes flow, a wait first gives the server a moment to send more at once
        // (coalesce.h). The stream counts as flowing once kCoalesceBytes of messages have come
        // without an ordinary wait of more than kQuietWait in between; changes that trickle in,
        // with the socket empty for a while between them, are read the moment they arrive.
        const bool flowing =
            coalescing_ != Coalescing::kNone && bytesSinceQuiet_ >= static_cast<std::size_t>(kCoalesceBytes);
        const bool lowWaterMark = flowing && coalescing_ == Coalescing::kLowWaterMark;
        // After a pause the wait is an ordinary one, and a long one finds the stream quiet.
        if (flowing && coalescing_ == Coalescing::kPause) {
            pauseForInput(pass.socket);
            ordinaryWaitStart_ = currentTimestamp();
        } else if (!flowing) {
            ordinaryWaitStart_ = now;
        }
        const int ready = lowWaterMark ? waitForCoalescedInput(pass.socket, pass.unsent, std::min(limit, kCoalesceWaitMs))
                                       : waitForSocketEvents(pass.socket, true, pass.unsent, limit);
        if (ready < 0) {
            reportWaitFailure();
            return false;
        }
        if (ready > 0 && !pass.unsent) heard();
        if (!consumeInput(env_, lock_, &read_, &shared_, end_)) return false;
        // A coalescing wait that brought no whole message has found the stream quiet: the waits
        // are ordinary ones again until it flows anew, so that an idle stream sleeps and changes
        // trickling in are read the moment they arrive.
        if (flowing && !held_.any()) bytesSinceQuiet_ = 0;
        return true;
    }

    // A wait that failed: on a connection that another thread's call found broken meanwhile (and
    // whose socket libpq has closed) libpq's reason, else the wait's own.
    void reportWaitFailure() {
        // One text for the wait on every platform, read before anything else can touch the error.
        const int error = lastSocketError();
        ErrorText cause;
        if (brokenConnection(env_, lock_, conn_, &cause)) {
            recordReadFailure(cause, end_);
            return;
        }
        end_->report(EndReason::kConnectionLost, translated("%s: select() failed: %s\n"), kProgramName,
                     describeSocketError(error).text);
    }

    // The answers of PQgetCopyData that are not a message: the end of the stream or a failure.
    std::optional<LoopEnd> actOnAnswer(const Pass& pass) {
        if (pass.length == -1) {
            // The server has ended the COPY stream; the closing results tell whether with an error.
            end_->record(EndReason::kServerEnded, "the server ended the stream");
            return LoopEnd::kServerEnded;
        }
        if (pass.length == HeldMessages::kReadFailed) {
            recordReadFailure(pass.readFailure, end_);
            return LoopEnd::kLeave;
        }
        if (pass.length < 0) {
            end_->report(EndReason::kConnectionLost, translated("%s: could not read COPY data: %s"), kProgramName,
                         pass.readFailure.c_str());
            return LoopEnd::kLeave;
        }
        return std::nullopt;
    }

    // A message: acted upon with the changes held right behind it that can go to Java with it.
    std::optional<LoopEnd> actOnMessage(const Pass& pass, const UpdateRequest& request) {
        // The status time the context is known to give back now, and the time until the next pass
        // would find an update due, for the changes handed over together; the clock is read again
        // after a wait for the server to take an update.
        const Timestamp knownStatus = pass.updateSent ? request.now : request.contextStatus;
        const Timestamp dueIn = pass.update == SendOutcome::kPending
                                    ? schedule_.dueIn(knownStatus, currentTimestamp(), monotonicMicroseconds(),
                                                      view_.tableSent())
                                    : pass.dueIn;
        ChangesAhead ahead{&held_, !abortRequested_ && !replyWanted_ && !pingWanted_,
                           StatusSchedule{knownStatus, dueIn}};
        const Next next = dispatchMessage(java_, &ways_, settings_, slot_, message_.bytes(),
                                          static_cast<std::size_t>(pass.length), &written_, &ahead, end_);
        bytesSinceQuiet_ += static_cast<std::size_t>(pass.length) + ahead.taken;
        switch (next) {
            case Next::kMessage:
                return std::nullopt;
            case Next::kReplyWanted:
                replyWanted_ = true;
                return std::nullopt;
            case Next::kEndStream:
                if (java_.failed()) return endOnJavaFailure();
                return LoopEnd::kThisSideEnds;
            case Next::kLeave:
                return LoopEnd::kLeave;
        }
        return LoopEnd::kLeave;
    }

    // A method of the receiver or the context threw: the stream ends as after an abort.
    LoopEnd endOnJavaFailure() {
        java_.recordFailure(end_);
        return LoopEnd::kThisSideEnds;
    }

    bool heardNothingFor(std::int64_t milliseconds) const noexcept {
        return milliseconds > 0 && monotonicMicroseconds() - lastHeard_ >= milliseconds * 1000;
    }
    void heard() noexcept {
        lastHeard_ = monotonicMicroseconds();
        pingSent_ = false;
        pingWanted_ = false;
    }

    // Nothing from the server for the receive timeout, not even an answer to the run's request for
    // one: the connection is taken for lost, and left as it is for PQfinish.
    LoopEnd endOnSilence() {
        end_->report(EndReason::kConnectionLost,
                     translated("%s: nothing received from the server for %lld ms, not even an answer to a request "
                                "for one; the connection is taken for lost and left streaming, fit only for "
                                "PQfinish\n"),
                     kProgramName, static_cast<long long>(settings_.receiveTimeoutMs));
        return LoopEnd::kLeave;
    }

    static constexpr Timestamp kQuietWait = 2000;  // microseconds
    static constexpr Timestamp kNotWaiting = -1;

    JNIEnv* env_;
    jclass lock_;
    const RunConnection& run_;
    PGconn* conn_;
    const StreamJava& java_;
    const RunSettings& settings_;
    const char* slot_;
    RunEnd* end_;
    CopyMessage message_;
    HeldMessages held_;
    ConnectionView view_;
    RunRead read_;
    SharedRead shared_;
    ChangeWays ways_;
    UpdateSchedule schedule_;
    Lsn written_ = 0;
    bool abortRequested_ = false;
    bool replyWanted_ = false;
    bool pingWanted_ = false;
    bool pingSent_ = false;
    Timestamp lastHeard_;
    Timestamp dueIn_ = 0;
    bool socketKnown_ = false;
    Coalescing coalescing_ = Coalescing::kNone;
    std::size_t bytesSinceQuiet_ = 0;
    Timestamp ordinaryWaitStart_ = kNotWaiting;
};

}  // namespace

LoopEnd receiveChanges(JNIEnv* env, jclass lock, const RunConnection& run, const StreamJava& java,
                       const RunSettings& settings, const char* slot, RunEnd* end) {
    // Large (the held messages' tables), so not on the stack.
    const std::unique_ptr<ReceiveLoop> loop(new (std::nothrow) ReceiveLoop(env, lock, run, java, settings, slot, end));
    if (loop == nullptr) {
        end->report(EndReason::kJavaFailure, translated("%s: out of memory\n"), kProgramName);
        return LoopEnd::kThisSideEnds;
    }
    return loop->run();
}

}  // namespace tidewire
