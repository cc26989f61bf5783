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

#include "bridge/diag.h"
#include "streaming/coalesce.h"
#include "streaming/shared_read.h"
#include "streaming/socket_error.h"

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
            if (length == 0) return true;
            ended_ = true;
            endLength_ = length;
            if (length == -2) endFailure_.capture(conn, before);
            return false;
        }
        return false;
    }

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

// Acts on one message from the server: a keepalive ('k') or a change ('w'), with the changes
// held right after it that can go to Java together with it (`ahead`); anything else is reported
// and skipped. `written` is the highest server position seen in the run. A message too short for
// its type ends the run where it is: a server that sends one is not trusted to end the stream, and
// the connection is left for closing.
Next dispatchMessage(const StreamJava& java, ChangeWays* ways, const RunSettings& settings, const char* slot,
                     const char* message, std::size_t length, Lsn* written, ChangesAhead* ahead, RunEnd* end) {
    switch (message[0]) {
        case 'k': {
            diagAt(DiagLevel::kDebug, "Keep alive message from server for %s\n", slot);
            if (length < kKeepaliveLength) {
                end->report(EndReason::kProtocol, translated("%s: streaming header too small: %d\n"), kProgramName,
                            static_cast<int>(length));
                return Next::kLeave;
            }
            *written = std::max(*written, getInt64(message + kKeepaliveWalEndOffset));
            java.setOutputWrittenLSN(*written);
            if (java.getLastSyncLsn() == 0) java.setLastSyncLsn(*written);
            if (message[kKeepaliveReplyOffset] == 0) return Next::kMessage;
            if (settings.answerReplyRequests) return Next::kReplyWanted;
            end->report(EndReason::kReplyRequested,
                        translated("%s: the server asked for a reply to its keepalive; ending the stream without "
                                   "one\n"),
                        kProgramName);
            return Next::kEndStream;
        }
        case 'w': {
            // The header and at least one byte of data.
            if (length <= kXLogDataHeaderLength) {
                end->report(EndReason::kProtocol, translated("%s: streaming header too small: %d\n"), kProgramName,
                            static_cast<int>(length));
                return Next::kLeave;
            }
            BatchChange changes[DeliveryHelper::kMaxChanges];
            Lsn starts[DeliveryHelper::kMaxChanges];
            std::size_t count = 0;
            Lsn position = *written;
            auto add = [&](const char* bytes, std::size_t size) {
                starts[count] = getInt64(bytes + kXLogDataStartOffset);
                position = std::max(position, starts[count]);
                changes[count++] = {bytes + kXLogDataHeaderLength, size - kXLogDataHeaderLength, position};
                return settings.endLsn != 0 && starts[count - 1] >= settings.endLsn;  // the last one
            };
            bool last = add(message, length);
            const char* payload = changes[0].payload;
            if (ahead->open && !last && ways->takeTogether(java, payload, changes[0].length)) {
                // The changes right behind it, as long as each is a well-formed change that can go
                // with it, up to the bounds.
                std::size_t bytes = changes[0].length;
                const char* next = nullptr;
                int size = 0;
                while (!last && count < DeliveryHelper::kMaxChanges &&
                       ahead->held->peek(static_cast<int>(count) - 1, &next, &size) && next[0] == 'w' &&
                       static_cast<std::size_t>(size) > kXLogDataHeaderLength) {
                    const std::size_t payloadLength = static_cast<std::size_t>(size) - kXLogDataHeaderLength;
                    if (bytes + payloadLength > kMaxBatchBytes ||
                        !ways->takeTogether(java, next + kXLogDataHeaderLength, payloadLength)) {
                        break;
                    }
                    bytes += payloadLength;
                    last = add(next, static_cast<std::size_t>(size));
                }
            }
            // A change that cannot reach Java ends the stream cleanly rather than being skipped; a
            // new run from the last confirmed position receives it again.
            const std::size_t acted = deliverChanges(java, ways, changes, count, ahead->schedule, end);
            if (acted == 0) return Next::kEndStream;
            for (std::size_t i = 1; i < acted; ++i) ahead->taken += changes[i].length + kXLogDataHeaderLength;
            ahead->held->drop(static_cast<int>(acted) - 1);
            *written = changes[acted - 1].position;
            const Lsn start = starts[acted - 1];
            if (settings.endLsn != 0 && start >= settings.endLsn) {
                // The end that was asked for: a line at the level of the start's.
                char text[160];
                formatText(text, sizeof text,
                           translated("%s: reached the end position %s with the change at %s; ending the stream\n"),
                           kProgramName, formatLsn(settings.endLsn).c_str(), formatLsn(start).c_str());
                diagAt(DiagLevel::kInfo, "%s", text);
                end->record(EndReason::kPositionReached, text);
                return Next::kEndStream;
            }
            return Next::kMessage;
        }
        default:
            diag(translated("%s: unrecognized streaming header: \"%c\"\n"), kProgramName, message[0]);
            diag(translated("%s: streaming buffer data header: \"%s\"\n"), kProgramName, message);
            return Next::kMessage;
    }
}

// What one pass of the receive loop did under the class monitor.
struct Pass {
    bool monitorFailed = false;
    bool updateSent = false;  // a status update was queued (flushed or pending)
    SendOutcome update = SendOutcome::kFlushed;
    SendFailure failure;       // why the update failed
    bool unsent = false;       // libpq still holds data the socket has not taken
    int length = 0;            // PQgetCopyData's answer
    ErrorText readFailure;     // why PQgetCopyData failed
    Timestamp lastStatus = 0;  // the time of the last status update, from context and table
    int socket = -1;
};

// The time of the last status update that the table of runs holds for the connection of `sent`
// (sendFeedback's or the run's own), or the earliest time when none was sent.
Timestamp tableStatusTime(const RunStatus* sent) noexcept {
    return sent != nullptr && sent->sent ? sent->lastSentTime : std::numeric_limits<Timestamp>::min();
}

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
        tableStatus_ = tableStatusTime(findRun(conn));
        socket_ = PQsocket(conn);
    }
    // Forgets what is known, for a hold that took nothing.
    void forget() noexcept { libpqEmpty_ = false; }

    // True while libpq is known to hold no complete message and nothing unsent.
    bool libpqEmpty() const noexcept { return libpqEmpty_ && uses_ == sharedUses(); }

    // The pass that the hold would have made: no message, and the status time as the hold would
    // have computed it.
    Pass emptyPass(Timestamp contextStatus) const noexcept {
        Pass pass;
        pass.lastStatus = std::max(contextStatus, tableStatus_);
        pass.socket = socket_;
        return pass;
    }

private:
    bool libpqEmpty_ = false;
    unsigned long uses_ = 0;
    Timestamp tableStatus_ = std::numeric_limits<Timestamp>::min();
    int socket_ = -1;
};

// Under the class monitor: sends the status update if it is due (or `replyWanted`) and takes the
// next message, neither of which waits. The decision and the position take the table of runs into
// account as well as what the stream context said, so that a sendFeedback since the context was
// read can neither be undone by an older position nor be followed at once by a second update.
Pass takeMessage(JNIEnv* env, jclass lock, const RunConnection& run, std::int32_t intervalMs, Timestamp now,
                 Timestamp contextStatus, bool replyWanted, Lsn confirmed, HeldMessages* held, CopyMessage* message,
                 ConnectionView* view) {
    PGconn* conn = run.conn();
    Pass pass;
    ClassMonitor monitor(env, lock);
    if (!monitor.held()) {
        pass.monitorFailed = true;  // the JVM's exception stays pending for the report
        return pass;
    }
    RunStatus* sent = findRun(conn);
    Timestamp last = std::max(contextStatus, tableStatusTime(sent));
    // Once libpq has given the end of the stream (held behind messages still to be acted upon), an
    // update would only fail: the connection has left COPY mode.
    if (!held->endTaken() && (replyWanted || timestampElapsed(last, now, intervalMs))) {
        Lsn position = confirmed;
        if (sent != nullptr && sent->sent && sent->lastSent > position) position = sent->lastSent;
        beginSend(conn);
        pass.update = queueStatusUpdate(conn, now, position, position, false, &pass.failure);
        if (pass.update != SendOutcome::kPending) endSend(conn, run.ownerBlocking());
        if (pass.update == SendOutcome::kFailed) return pass;
        pass.updateSent = true;
        if (sent != nullptr) sent->recordSent(position, now);
        last = now;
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
    pass.lastStatus = last;
    pass.socket = PQsocket(conn);
    return pass;
}

// A pass that acts on a message already taken from libpq, without the monitor.
Pass takeHeld(HeldMessages* held, CopyMessage* message) {
    Pass pass;
    pass.length = held->take(message, &pass.readFailure);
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
        const std::size_t before = errorLength(conn);
        if (PQconsumeInput(conn) == 0) {
            failure.capture(conn, before);
            failed = true;
        }
    }
    if (failed) {
        end->report(EndReason::kConnectionLost, translated("%s: could not receive data from WAL stream: %s"),
                    kProgramName, failure.c_str());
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

// Writes the two lines of a failed status update and records the end.
void recordSendFailure(const SendFailure& failure, RunEnd* end) {
    diag(translated("%s: Connection status: %s\n"), kProgramName, connStatusName(failure.status));
    end->report(EndReason::kSendFailed, translated("%s: could not send feedback packet: %s\n"), kProgramName,
                failure.reason.c_str());
}

}  // namespace

LoopEnd receiveChanges(JNIEnv* env, jclass lock, const RunConnection& run, const StreamJava& java,
                       const RunSettings& settings, const char* slot, RunEnd* end) {
    PGconn* conn = run.conn();
    const std::int32_t intervalMs = settings.statusIntervalMs;
    Lsn written = 0;
    bool abortRequested = false;
    bool replyWanted = false;
    CopyMessage message;
    HeldMessages held;
    ConnectionView view;
    RunRead read(conn, &held, &view);
    SharedRead shared(takeUnderMonitor, &read);
    ChangeWays ways;
    ways.prepare(java);
    // While changes flow, a wait first gives the server a moment to send more at once
    // (coalesce.h). The stream counts as flowing once kCoalesceBytes of messages have come without
    // an ordinary wait of more than kQuietWait in between; changes that trickle in, with the
    // socket empty for a while between them, are read the moment they arrive.
    bool socketKnown = false;
    Coalescing coalescing = Coalescing::kNone;
    constexpr Timestamp kQuietWait = 2000;  // microseconds
    constexpr Timestamp kNotWaiting = -1;
    std::size_t bytesSinceQuiet = 0;
    Timestamp ordinaryWaitStart = kNotWaiting;
    for (;;) {
        // An abort request read in the previous pass ends the stream here, so one more pass
        // follows the request; that pass takes a message but does not wait for one.
        if (abortRequested) {
            end->record(EndReason::kAborted, "abort requested");
            return LoopEnd::kThisSideEnds;
        }
        message.reset();
        // The last change's helper may have read the context for this pass already.
        const ContextReads reads = ways.next;
        ways.next = ContextReads{};
        abortRequested = reads.abortKnown ? reads.abortRequested : java.isCallToAbortStreaming();
        const Timestamp now = currentTimestamp();
        if (ordinaryWaitStart != kNotWaiting && now - ordinaryWaitStart > kQuietWait) bytesSinceQuiet = 0;
        ordinaryWaitStart = kNotWaiting;
        // A context without a status time has its first update one interval after the start; the
        // time is then read back from the context. Otherwise the answer just read is the pass's
        // status time (a time that another thread stores meanwhile is read in the next pass).
        Timestamp contextStatus = reads.statusKnown ? reads.lastStatus : java.getLastStatus();
        if (contextStatus == kNoStatus) {
            java.setLastStatus(now);
            contextStatus = java.getLastStatus();
        }
        const bool updateWanted = replyWanted || timestampElapsed(contextStatus, now, intervalMs);
        const Lsn confirmed = updateWanted ? java.getLastConsumedLSN() : 0;

        // A message already taken from libpq needs no monitor, and neither does finding that libpq
        // has none, unless a status update may be due: the update's decision and sending belong
        // under the monitor.
        const Pass pass = !updateWanted && held.any()            ? takeHeld(&held, &message)
                          : !updateWanted && view.libpqEmpty() ? view.emptyPass(contextStatus)
                                                                 : takeMessage(env, lock, run, intervalMs, now,
                                                                               contextStatus, replyWanted, confirmed,
                                                                               &held, &message, &view);
        if (pass.monitorFailed) {
            end->reportMonitorFailure(env);
            return LoopEnd::kLeave;
        }
        if (pass.update == SendOutcome::kFailed) {
            recordSendFailure(pass.failure, end);
            return LoopEnd::kLeave;
        }
        if (pass.updateSent) {
            replyWanted = false;
            java.setLastStatus(now);
        }
        if (pass.update == SendOutcome::kPending) {
            // The server is not reading: give it as long as a full send buffer may hold up an
            // update, waiting outside the monitor and listening for an abort.
            SendFailure failure;
            switch (flushWithin(env, lock, conn, run.ownerBlocking(), deadlineAfter(now, kSendWaitMs),
                                AbortRequested{&java}, &failure.reason)) {
                case FlushOutcome::kFlushed:
                    break;
                case FlushOutcome::kStopped:
                    abortRequested = true;
                    break;
                case FlushOutcome::kTimedOut:
                    failure.reason.set(translated("the server has not read the status update"));
                    [[fallthrough]];
                case FlushOutcome::kFailed:
                    failure.status = connectionStatus(env, lock, conn);
                    recordSendFailure(failure, end);
                    return LoopEnd::kLeave;
            }
        }

        if (pass.length == 0) {
            // An abort is pending: end the stream at the top of the loop rather than after
            // another wait.
            if (abortRequested || replyWanted) continue;
            // No complete message yet: wait for the socket, never holding the monitor, at most
            // until the next status update is due and at most kWaitSliceMs, so that an abort
            // request on a quiet stream is seen soon.
            const Timestamp due = timestampAfter(pass.lastStatus, intervalMs);
            const int limit = std::max(1, sliceUntil(now, due));
            if (!socketKnown) {
                coalescing = coalescingFor(pass.socket);
                socketKnown = true;
            }
            const bool flowing =
                coalescing != Coalescing::kNone && bytesSinceQuiet >= static_cast<std::size_t>(kCoalesceBytes);
            const bool lowWaterMark = flowing && coalescing == Coalescing::kLowWaterMark;
            // After a pause the wait is an ordinary one, and a long one finds the stream quiet.
            if (flowing && coalescing == Coalescing::kPause) {
                pauseForInput(pass.socket);
                ordinaryWaitStart = currentTimestamp();
            } else if (!flowing) {
                ordinaryWaitStart = now;
            }
            if (lowWaterMark ? waitForCoalescedInput(pass.socket, pass.unsent, std::min(limit, kCoalesceWaitMs)) < 0
                             : waitForSocketEvents(pass.socket, true, pass.unsent, limit) < 0) {
                // One text for the wait on every platform, read before anything else can touch the
                // error.
                const int error = lastSocketError();
                end->report(EndReason::kConnectionLost, translated("%s: select() failed: %s\n"), kProgramName,
                            describeSocketError(error).text);
                return LoopEnd::kLeave;
            }
            if (!consumeInput(env, lock, &read, &shared, end)) return LoopEnd::kLeave;
            // A coalescing wait that brought no whole message has found the stream quiet: the
            // waits are ordinary ones again until it flows anew, so that an idle stream sleeps
            // and changes trickling in are read the moment they arrive.
            if (flowing && !held.any()) bytesSinceQuiet = 0;
            continue;
        }
        if (pass.length == -1) {
            // The server has ended the COPY stream; the closing results tell whether with an error.
            end->record(EndReason::kServerEnded, "the server ended the stream");
            return LoopEnd::kServerEnded;
        }
        if (pass.length == HeldMessages::kReadFailed) {
            end->report(EndReason::kConnectionLost, translated("%s: could not receive data from WAL stream: %s"),
                        kProgramName, pass.readFailure.c_str());
            return LoopEnd::kLeave;
        }
        if (pass.length < 0) {
            end->report(EndReason::kConnectionLost, translated("%s: could not read COPY data: %s"), kProgramName,
                        pass.readFailure.c_str());
            return LoopEnd::kLeave;
        }

        // The status time the context is known to give back now, and the time until the next pass
        // would find an update due, for the changes handed over together; the clock is read again
        // after a wait for the server to take an update.
        const Timestamp knownStatus = pass.updateSent ? now : contextStatus;
        const Timestamp scheduleNow = pass.update == SendOutcome::kPending ? currentTimestamp() : now;
        ChangesAhead ahead{&held, !abortRequested && !replyWanted,
                           StatusSchedule{knownStatus, timeUntilElapsed(knownStatus, scheduleNow, intervalMs)}};
        const Next next = dispatchMessage(java, &ways, settings, slot, message.bytes(),
                                          static_cast<std::size_t>(pass.length), &written, &ahead, end);
        bytesSinceQuiet += static_cast<std::size_t>(pass.length) + ahead.taken;
        switch (next) {
            case Next::kMessage:
                break;
            case Next::kReplyWanted:
                replyWanted = true;
                break;
            case Next::kEndStream:
                return LoopEnd::kThisSideEnds;
            case Next::kLeave:
                return LoopEnd::kLeave;
        }
    }
}

}  // namespace tidewire
