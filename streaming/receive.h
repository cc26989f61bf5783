// The receive loop of a streaming run: takes the change stream message by message, hands every
// change to Java, sends the run's own status updates on schedule and waits for the socket between
// messages, never inside the class monitor and never longer than half a second at a time.
#pragma once

#include <jni.h>

#include "streaming/command.h"
#include "streaming/run.h"
#include "streaming/run_java.h"

namespace tidewire {

// How the receive loop ended, which decides how the run ends the stream.
enum class LoopEnd {
    kThisSideEnds,  // this side ends the COPY stream (abort, end position, reply request, a change
                    // that could not reach Java)
    kServerEnded,   // the server ended the COPY stream, perhaps with an error
    kLeave,         // the connection cannot end the stream (broken, not reading what is sent, or
                    // sending messages that cannot be read)
};

// Streams from the connection of `run`, which is in COPY-both mode, until an end; the end is
// recorded in `end`.
LoopEnd receiveChanges(JNIEnv* env, jclass lock, const RunConnection& run, const StreamJava& java,
                       const RunSettings& settings, const char* slot, RunEnd* end);

}  // namespace tidewire
