// When a streaming run's next status update is due.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>

#include "streaming/protocol.h"

namespace tidewire {

// When the run's next status update is due. An update goes out once the status interval has
// passed on the monotonic clock since the last one sent on the connection (the run's own or a
// confirmation's, as the table of runs holds them), and the stream context's status time
// postpones it while that lies within the last interval, as a confirmation does. A time the Java
// side stored far in the past counts as long ago, and one in the future as none (the first update
// then comes an interval after the start), so that neither can stop the updates or make the
// waits spin.
class UpdateSchedule {
public:
    static constexpr Timestamp kNever = std::numeric_limits<Timestamp>::min();

    explicit UpdateSchedule(std::int32_t intervalMs) noexcept : interval_(intervalMs * 1000LL) {}

    // Called with the context's status time in the run's first pass.
    void start(Timestamp contextStatus, Timestamp now, Timestamp monotonic) noexcept {
        started_ = true;
        if (contextStatus > now) lastSent_ = monotonic;
    }
    bool started() const noexcept { return started_; }

    // The run's own update went out.
    void sent(Timestamp monotonic) noexcept { lastSent_ = monotonic; }

    // The microseconds from now until the next update is due, 0 when it is due; `tableSent` is
    // when the table of runs last saw an update sent on the connection (kNever for none).
    Timestamp dueIn(Timestamp contextStatus, Timestamp now, Timestamp monotonic, Timestamp tableSent) const noexcept {
        const Timestamp last = std::max(lastSent_, tableSent);
        const Timestamp sinceSent = last == kNever ? interval_ : monotonic - last;
        const Timestamp byClock = sinceSent >= interval_ ? 0 : interval_ - std::max<Timestamp>(sinceSent, 0);
        // A recent status time: at most now, and less than an interval before it.
        const bool recent = contextStatus <= now && contextStatus > now - interval_;
        const Timestamp byContext = recent ? interval_ - (now - contextStatus) : 0;
        return std::max(byClock, byContext);
    }

    Timestamp interval() const noexcept { return interval_; }

private:
    Timestamp interval_;
    Timestamp lastSent_ = kNever;
    bool started_ = false;
};

}  // namespace tidewire
