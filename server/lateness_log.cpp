/*
 * Turns the counts the request loop hands in at each look into log lines, with no clock of its
 * own. Each slot has a watch of missed cycles, sampled in one-second buckets, and one bit in
 * loggedLate_ plus a timer for its late spells. forget resets all of a slot's state when its
 * client leaves, so the next client starts afresh.
 */
#include "server/lateness_log.h"

#include <algorithm>
#include <cstdio>

namespace zavo {

namespace {

template <typename... Args>
std::string format(const char* pattern, Args... args) {
    // Output longer than 599 characters is cut off, client name included.
    char line[600];
    std::snprintf(line, sizeof line, pattern, args...);
    return line;
}

}  // namespace

std::vector<std::string> LatenessLog::look(const SlotViews& slots, Clock::time_point now,
                                           const NameOf& nameOf) {
    std::vector<std::string> lines;
    // Miss lines of attached slots come first, then the late and in-time lines of every slot, so
    // one look may give a slot two lines.
    for (int32_t i = 0; i < kMaxClients; ++i) {
        if (!slots[i].attached) continue;
        if (auto line = lookAtMisses(i, slots[i], now, nameOf)) lines.push_back(std::move(*line));
    }
    for (int32_t i = 0; i < kMaxClients; ++i)
        if (auto line = lookAtLateness(i, slots[i], now, nameOf)) lines.push_back(std::move(*line));
    return lines;
}

void LatenessLog::forget(int32_t index, uint32_t lateEpisodes) {
    missWatch_[index] = MissWatch{};
    // Taking the cycle's current count keeps a spell of the old client from counting as a late
    // spell at the next look.
    seenLateEpisodes_[index] = lateEpisodes;
    loggedLate_ &= ~(1u << index);
    inTimeSince_[index].reset();
}

std::optional<std::string> LatenessLog::lookAtMisses(int32_t index, const SlotView& slot,
                                                     Clock::time_point now, const NameOf& nameOf) {
    using std::chrono::seconds;
    using ull = unsigned long long;
    MissWatch& w = missWatch_[index];
    const uint64_t missed = slot.missed;
    const uint64_t woken = slot.woken;
    // Buckets roll only when a look comes a second or more after the last roll, so earlier* hold
    // the counts from about one to two seconds ago.
    if (now - w.bucketStart >= seconds(1)) {
        w.earlierMissed = w.bucketMissed;
        w.earlierWoken = w.bucketWoken;
        w.bucketMissed = missed;
        w.bucketWoken = woken;
        w.bucketStart = now;
    }
    // A count that went down means the slot's counts restarted, so the whole watch starts over,
    // bucket times included.
    if (missed < w.seenMissed) w = MissWatch{};  // counted anew (a new client)
    const bool newMisses = missed > w.seenMissed;
    w.seenMissed = missed;
    if (newMisses) {
        w.lastMiss = now;
        if (w.missing) return std::nullopt;
        w.missing = true;
        w.since = now;
        w.sinceMissed = w.earlierMissed;
        w.sinceWoken = w.earlierWoken;
        // With earlierMissed 10, earlierWoken 1000, missed 13 and woken 1096, this says 3 of the
        // last 96 cycles; the max keeps M from falling below N.
        return format("Client %s was late for %llu of the last %llu cycles.", nameOf(index).c_str(),
                      static_cast<ull>(missed - w.earlierMissed),
                      static_cast<ull>(std::max(woken - w.earlierWoken, missed - w.earlierMissed)));
    }
    // During a spell, new misses only move lastMiss; the summary waits until kMissQuietSeconds
    // pass without one.
    if (!w.missing || now - w.lastMiss < seconds(kMissQuietSeconds)) return std::nullopt;
    w.missing = false;
    // Shown as at least 1 s, since a spell of a single miss has lastMiss equal to since.
    const double span = std::chrono::duration<double>(w.lastMiss - w.since).count();
    return format("Client %s is in time again: it was late for %llu of %llu cycles in %.0f s.",
                  nameOf(index).c_str(), static_cast<ull>(missed - w.sinceMissed),
                  static_cast<ull>(std::max(woken - w.sinceWoken, missed - w.sinceMissed)),
                  std::max(span, 1.0));
}

std::optional<std::string> LatenessLog::lookAtLateness(int32_t index, const SlotView& slot,
                                                       Clock::time_point now,
                                                       const NameOf& nameOf) {
    const uint32_t bit = 1u << index;
    // A slot may become late and in time again between two looks: the count of its late
    // spells tells.
    const bool lateMeanwhile = slot.lateEpisodes != seenLateEpisodes_[index];
    seenLateEpisodes_[index] = slot.lateEpisodes;
    if (slot.late || lateMeanwhile) {
        std::optional<std::string> line;
        if ((loggedLate_ & bit) == 0) {
            line = format("Client %s is late: the others no longer wait for it.",
                          nameOf(index).c_str());
            loggedLate_ |= bit;
        }
        // A spell still going stops the in-time wait; one that began and ended between looks
        // starts the one-second wait now.
        if (slot.late)
            inTimeSince_[index].reset();
        else
            inTimeSince_[index] = now;
        return line;
    }
    if ((loggedLate_ & bit) == 0) return std::nullopt;
    // Said once it has stayed in time for a while, so that a client that keeps missing now
    // and then is not logged every time.
    if (!inTimeSince_[index]) {
        inTimeSince_[index] = now;
        return std::nullopt;
    }
    if (now - *inTimeSince_[index] < std::chrono::seconds(1)) return std::nullopt;
    loggedLate_ &= ~bit;
    inTimeSince_[index].reset();
    return format("Client %s is in time again.", nameOf(index).c_str());
}

}  // namespace zavo
