#pragma once
// What the log says of clients that keep the cycle waiting or that it has to go without: one
// line when a client becomes late ("Client %s is late: the others no longer wait for it."),
// one when it has been in time again for a second; and, for a client whose output a cycle had
// to go without now and then, one line when that starts ("... was late for N of the last M
// cycles.") and a summary once it has stopped for kMissQuietSeconds: at most two lines per
// client in that time.
//
// The request loop hands in what the cycle counts at each look, with the time of the look:
// nothing here reads a clock, so a test drives it through time of its own. Request loop only.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "protocol/shared_region.h"

namespace zavo {

// How long a client that missed cycles now and then must go without a miss before the log
// sums its spell up.
inline constexpr int kMissQuietSeconds = 5;

class LatenessLog {
public:
    using Clock = std::chrono::steady_clock;

    // What the cycle shows of one slot at a look.
    struct SlotView {
        bool attached = false;      // attached by an Attach: only then are its misses followed
        bool late = false;          // no longer waited for
        uint32_t lateEpisodes = 0;  // its late spells so far: one may begin and end between looks
        uint64_t missed = 0;        // cycles handed over without its output
        uint64_t woken = 0;         // cycles that woke it
    };
    using SlotViews = std::array<SlotView, kMaxClients>;
    using NameOf = std::function<std::string(int32_t index)>;

    // The lines to log for a look at `now`, in order; `nameOf` names a slot's client, asked
    // only for a line.
    std::vector<std::string> look(const SlotViews& slots, Clock::time_point now,
                                  const NameOf& nameOf);
    // What was said of slot `index` is forgotten: its client has gone, and a line about the
    // next one starts afresh. `lateEpisodes` is the cycle's count of the slot now.
    void forget(int32_t index, uint32_t lateEpisodes);

private:
    // Each slot's missed cycles as the log has followed them. The counts of a second ago
    // (`earlier*`) give the "last M cycles" of the first line.
    struct MissWatch {
        Clock::time_point bucketStart{};
        uint64_t bucketMissed = 0, bucketWoken = 0;    // counts when the current second began
        uint64_t earlierMissed = 0, earlierWoken = 0;  // ... and when the one before began
        uint64_t seenMissed = 0;
        bool missing = false;  // between the first line and the summary
        Clock::time_point since{}, lastMiss{};
        uint64_t sinceMissed = 0, sinceWoken = 0;
    };
    std::optional<std::string> lookAtMisses(int32_t index, const SlotView& slot,
                                            Clock::time_point now, const NameOf& nameOf);
    std::optional<std::string> lookAtLateness(int32_t index, const SlotView& slot,
                                              Clock::time_point now, const NameOf& nameOf);

    MissWatch missWatch_[kMaxClients];
    uint32_t loggedLate_ = 0;
    uint32_t seenLateEpisodes_[kMaxClients] = {};
    std::optional<Clock::time_point> inTimeSince_[kMaxClients];
};

}  // namespace zavo
