// wait: the one poll loop. Every wait on a device status bit or a counter goes through wait_until, with its
// time-out policy in the type of the limit; the emulated board recognises such a loop by its repeated reads.
#pragma once

#include "types.h"

struct NoTimeout {
    constexpr bool expired() const { return false; }
};

// A bound in polls: expires after `polls` polls that found the wait not over (at least one poll is made).
struct PollLimit {
    u32 polls;
    u32 spent = 0;
    bool expired() { return ++spent >= polls; }
};

// Polls `done` until it holds (true) or `limit` expires (false).
template <class Done, class Limit = NoTimeout>
[[nodiscard]] inline bool wait_until(Done done, Limit limit = Limit{}) {
    while (!done())
        if (limit.expired()) return false;
    return true;
}
