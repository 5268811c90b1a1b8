#pragma once
// The server's cycle statistics as this client sees them (protocol/cycle_stats.h): its own
// counts, the server's, and what has changed since the last look, for the xrun callback.

#include <cstdint>
#include <mutex>

#include "platform/shared_record.h"
#include "protocol/cycle_stats.h"
#include "zavo/zavo_client.h"

namespace zavo::client {

class CycleCounts {
public:
    // Any thread: the counts of slot `slot` and the server's; false when the server publishes
    // none (an older server, or the object could not be opened).
    bool read(int32_t slot, ZavoClientCounters* counters);
    // Any thread: the server's cycle load; false as for read.
    bool readLoad(ZavoCycleLoad* load);

    // Notification thread: what slot `slot` has suffered since the last call (nothing on the
    // first call after a new client took the slot or a new server came).
    struct Change {
        uint32_t late = 0;        // its replies that came after their cycle was handed over
        uint32_t missed = 0;      // cycles handed over without its output
        uint32_t incomplete = 0;  // cycles handed over without some other client's output
    };
    Change poll(int32_t slot);
    // Notification thread: the server may have changed; the object is opened anew.
    void forget();

private:
    bool copy(CycleStats& stats);

    std::mutex mutex_;  // the object; never taken on the audio thread
    SharedRecordFile shared_;
    // Notification thread only: the counts at the last poll.
    bool seen_ = false;
    int32_t seenSlot_ = -1;
    uint32_t seenSerial_ = 0;
    uint64_t seenLate_ = 0, seenMissed_ = 0, seenIncomplete_ = 0;
};

}  // namespace zavo::client
