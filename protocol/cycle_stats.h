#pragma once
// "ZAVOCycleStats": what the cycle counts, published for other processes in a shared object of
// its own beside the region (the region's layout stays as it is). Written by the server only,
// about ten times a second; read by anyone of the same user without a lock, by copying it out
// of the object (pread), never through a mapping:
//
//   do { s1 = sequence; copy the record; s2 = sequence } while (s1 is odd || s1 != s2);
//
// The writer makes `sequence` odd, writes, and makes it even again, with pwrite. Little-endian,
// no pointers, every offset pinned below; `version` changes whenever a field's meaning or place
// does (fields are only ever added at the end, with `size` telling how far a writer goes).
// Times are nanoseconds of CLOCK_MONOTONIC; counters count from the server's start, those of a
// client from its attach (a new client in a slot changes `attachSerial`).

#include <cstddef>
#include <cstdint>

#include "platform/shared_record.h"
#include "protocol/shared_region.h"

namespace zavo {

inline constexpr char kCycleStatsName[] = "ZAVOCycleStats";
inline constexpr uint32_t kCycleStatsMagic = 0x5A435354;  // "ZCST"
inline constexpr uint32_t kCycleStatsVersion = 1;

// One client slot's record.
struct CycleStatsClient {
    uint32_t attachSerial;    // changes each time the slot's client goes: counts start anew
    uint32_t reserved;
    uint64_t cyclesWoken;     // cycles the client was woken for
    uint64_t repliesLate;     // replies that came after their cycle had been handed over
    uint64_t repliesMissed;   // cycles handed over without the client's output
    int64_t lastProcessNs;    // from the wake to the reply, the latest reply
    int64_t meanProcessNs;    // the same, averaged over about the last second
    int64_t maxProcessNs;     // the longest over the last one to two seconds
    int64_t lastReplyOffsetNs;  // when the latest reply came, from its cycle's start
};
static_assert(sizeof(CycleStatsClient) == 64);

struct CycleStats {
    uint32_t magic;           // kCycleStatsMagic once the server has set the record up
    uint32_t version;         // kCycleStatsVersion
    uint32_t size;            // bytes the writer fills: sizeof(CycleStats) of its version
    uint32_t sequence;        // odd while the server writes
    int64_t periodNs;         // the cycle's period (buffer size over rate); 0 while not streaming
    int64_t deadlineNs;       // how far into its period a cycle is handed over at the latest
    uint64_t cycles;          // buffer switches handled
    uint64_t incompleteCycles;  // handed over without some woken client's output, or not at all
    uint64_t driverLateCycles;  // switches that came over half a period late by the driver's time record
    uint64_t driverOverloads;   // device under- and overruns the driver reported
    int64_t lastCycleNs;      // from the switch to the hand-over, the latest cycle
    int64_t meanCycleNs;      // averaged over about the last second
    int64_t maxCycleNs;       // the longest over the last one to two seconds
    int64_t lastCycleStartNs;  // when the latest cycle began
    uint32_t lastCycleWoken;   // slots it woke (bit i: slot i)
    uint32_t lastCycleMissing; // of those, the ones it was handed over without
    int64_t updatedNs;         // when the server last wrote the record
    CycleStatsClient clients[kMaxClients];
};
static_assert(offsetof(CycleStats, sequence) == 12);
static_assert(offsetof(CycleStats, periodNs) == 16);
static_assert(offsetof(CycleStats, cycles) == 32);
static_assert(offsetof(CycleStats, lastCycleNs) == 64);
static_assert(offsetof(CycleStats, lastCycleStartNs) == 88);
static_assert(offsetof(CycleStats, updatedNs) == 104);
static_assert(offsetof(CycleStats, clients) == 112);
static_assert(sizeof(CycleStats) == 112 + 16 * 64);

// The object's size: a page, room for later fields.
inline constexpr uint32_t kCycleStatsSize = 4096;
static_assert(sizeof(CycleStats) <= kCycleStatsSize);

// A consistent copy of the record in `shared` into `copy`; false when the writer kept it busy
// for every try, the object holds less than a record (truncated under the reader), or the
// record is not (yet) one of this version. The object is copied, never mapped: another
// process may shrink it at any moment.
inline bool readCycleStats(const SharedRecordFile& shared, CycleStats& copy) {
    constexpr std::size_t kSequenceAt = offsetof(CycleStats, sequence);
    for (int attempt = 0; attempt < 100; ++attempt) {
        uint32_t before = 0;
        uint32_t after = 0;
        if (!shared.read(kSequenceAt, &before, sizeof before)) return false;
        if ((before & 1) != 0) continue;
        if (!shared.read(0, &copy, sizeof copy)) return false;
        if (!shared.read(kSequenceAt, &after, sizeof after)) return false;
        if (before == after && copy.sequence == before)
            return copy.magic == kCycleStatsMagic && copy.version == kCycleStatsVersion &&
                   copy.size >= sizeof(CycleStats);
    }
    return false;
}

// The writer's side: `value`'s fields (all but its sequence) into `shared`. `sequence` is the
// writer's own count of the record's sequence (the object may have been truncated or
// rewritten by others meanwhile): odd while the record is being written, even after.
inline bool writeCycleStats(SharedRecordFile& shared, CycleStats value, uint32_t& sequence) {
    constexpr std::size_t kSequenceAt = offsetof(CycleStats, sequence);
    value.sequence = sequence | 1;
    bool written = shared.write(kSequenceAt, &value.sequence, sizeof value.sequence);
    written = shared.write(0, &value, sizeof value) && written;
    sequence = value.sequence + 1;
    return shared.write(kSequenceAt, &sequence, sizeof sequence) && written;
}

}  // namespace zavo
