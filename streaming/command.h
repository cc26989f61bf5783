// The connection's part in a streaming run: the replication command, sent and answered without
// waiting under the class monitor, and the end of streaming, which closes the COPY stream and
// reads every closing result so that the connection is idle again. Between sends the connection is
// in the mode its owner chose (connection_guards.h: beginSend, endSend), and the mode switches are made only
// while the command is in progress, so that libpq's error message holds afterwards what the
// blocking calls would have left there.
#pragma once

#include <jni.h>
#include <libpq-fe.h>

// pqexpbuffer.h marks its printf-like functions with this macro of PostgreSQL's own headers.
#ifndef pg_attribute_printf
#if defined(__GNUC__)
#define pg_attribute_printf(f, a) __attribute__((format(printf, f, a)))
#else
#define pg_attribute_printf(f, a)
#endif
#endif
extern "C" {
#include <pqexpbuffer.h>
}

#include "streaming/connection_guards.h"
#include "streaming/protocol.h"
#include "streaming/run_table.h"
#include "streaming/socket_wait.h"
#include "streaming/status_update.h"
#include "streaming/run.h"
#include "streaming/run_java.h"

namespace tidewire {

// Slot names are 1 to 63 lower-case letters, digits and underscores.
bool isValidSlotName(const char* name) noexcept;

// Writes the replication command for `slot` at `start` into `command`: the three flags' options,
// then the further ones, in one parenthesised list. Returns false, with the end recorded, when an
// option cannot be sent or no memory was left.
bool buildCommand(PQExpBuffer command, const char* slot, Lsn start, const RunSettings& settings,
                  const PluginOptionList& options, RunEnd* end);

// The stop condition of the waits while the run starts and streams: the stream context's abort
// request, read outside the monitor before each wait.
struct AbortRequested {
    const StreamJava* java;
    bool operator()() const { return java->isCallToAbortStreaming(); }
};

// The connection's registration for one run: the table of runs (run_table.h) holds it from the
// replication command to the end of the run, with the mode its owner chose. When the run ends the
// entry goes, and the owner's mode is put back if an unfinished send still held it.
class RunConnection {
public:
    RunConnection(JNIEnv* env, jclass lock, PGconn* conn) : env_(env), lock_(lock), conn_(conn) {}
    RunConnection(const RunConnection&) = delete;
    RunConnection& operator=(const RunConnection&) = delete;
    ~RunConnection();

    // Called with the class monitor held, before the replication command is sent.
    void begin() noexcept;

    PGconn* conn() const noexcept { return conn_; }
    bool ownerBlocking() const noexcept { return ownerBlocking_; }

private:
    JNIEnv* env_;
    jclass lock_;
    PGconn* conn_;
    bool begun_ = false;
    bool ownerBlocking_ = true;
};

// Sends the replication command and waits for its answer outside the class monitor, for as long
// as the stream context asks for no abort. Returns true once the server has switched to COPY-both
// mode; otherwise the end is recorded, and after a refusal the rest of the server's answer is read
// so that the connection is idle.
bool startReplication(JNIEnv* env, jclass lock, RunConnection* run, const char* command, const StreamJava& java,
                      RunEnd* end);

// Ends the COPY stream from this side (unless the server ended it with an error, when libpq
// expects no end from this side) and reads every closing result, so that the connection is idle.
// After an end that this side started the server is given kAbortDrainMs for it, after the server's
// own end kSendWaitMs; past that the run ends and the end's text says what state the connection is
// left in. An error among the results is recorded as the end's reason when the server's end of the
// stream was taken to be a plain one.
void endStreaming(JNIEnv* env, jclass lock, const RunConnection& run, const StreamJava& java,
                  bool serverEndedFirst, RunEnd* end);

}  // namespace tidewire
