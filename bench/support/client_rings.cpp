/*
 * Creates zeroed files for the shared rings and turns the clients' per-callback records into
 * per-cycle figures. Both cycle functions go through byCycle. It places each record in the cycle
 * whose bracket of starts holds the record's entry time, and keeps only a client's first record in
 * each cycle. cycleSpans then takes each complete cycle's latest end. cyclesInTime counts the
 * cycles in which every client ended before the next start.
 */
#include "bench/support/client_rings.h"

#include <algorithm>

namespace zavo::bench {

bool freshFile(const std::string& path, size_t size) {
    // Removing any old file first lets O_EXCL succeed, and a new file grows from size zero, so
    // ftruncate fills it with zero bytes.
    unlink(path.c_str());
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const bool ok = ftruncate(fd, static_cast<off_t>(size)) == 0;
    close(fd);
    return ok;
}

namespace {

// Calls `take(k, record)` for the first record of each client whose callback began in
// cycle k (starts[k] to starts[k+1]).
template <class Take>
void byCycle(const std::vector<int64_t>& starts, const ClientRings& rings,
             const std::vector<uint64_t>& from, const std::vector<uint64_t>& to, int clients,
             Take take) {
    for (int i = 0; i < clients; ++i) {
        std::vector<bool> seen(starts.size(), false);
        // Only the newest kRecords records are still in the ring. With to[i]=10 and a ring of 4
        // records, only records 6 to 9 are read, even if from[i] is lower.
        const uint64_t oldest = to[i] > ClientRing::kRecords ? to[i] - ClientRing::kRecords : 0;
        for (uint64_t r = std::max(from[i], oldest); r < to[i]; ++r) {
            const CycleRecord& rec = rings.clients[i].records[r % ClientRing::kRecords];
            const auto it = std::upper_bound(starts.begin(), starts.end(), rec.entryNs);
            // upper_bound finds the first start after entryNs, so k is the last start at or before
            // it. For starts {100,200,300} and entry 250, it points at 300 and k is 1. Entries
            // before the first start or at or after the last start belong to no closed cycle.
            if (it == starts.begin() || it == starts.end()) continue;
            const auto k = static_cast<size_t>(it - starts.begin()) - 1;
            // A client's later callbacks in the same cycle are ignored. Each client then counts at
            // most once per cycle, and a count can reach `clients` only when every client began
            // within the cycle.
            if (seen[k]) continue;
            seen[k] = true;
            take(k, rec);
        }
    }
}

}  // namespace

uint64_t cycleSpans(const std::vector<int64_t>& starts, const ClientRings& rings,
                    const std::vector<uint64_t>& from, const std::vector<uint64_t>& to, int clients,
                    std::vector<double>& samples) {
    if (starts.size() < 2) return 0;
    std::vector<int64_t> lastEnd(starts.size(), 0);
    std::vector<int> count(starts.size(), 0);
    byCycle(starts, rings, from, to, clients, [&](size_t k, const CycleRecord& rec) {
        ++count[k];
        lastEnd[k] = std::max(lastEnd[k], rec.endNs);
    });
    uint64_t incomplete = 0;
    // The last start opens no finished cycle. Spans are converted from ns to us.
    for (size_t k = 0; k + 1 < starts.size(); ++k) {
        if (count[k] != clients) {
            ++incomplete;
            continue;
        }
        samples.push_back(static_cast<double>(lastEnd[k] - starts[k]) / 1000.0);
    }
    return incomplete;
}

uint64_t cyclesInTime(const std::vector<int64_t>& starts, const ClientRings& rings,
                      const std::vector<uint64_t>& from, const std::vector<uint64_t>& to,
                      int clients) {
    if (starts.size() < 2) return 0;
    std::vector<int> done(starts.size(), 0);
    byCycle(starts, rings, from, to, clients, [&](size_t k, const CycleRecord& rec) {
        if (rec.endNs <= starts[k + 1]) ++done[k];
    });
    // done.end()-1 leaves out the last start, which has no following start to close its cycle.
    return static_cast<uint64_t>(std::count(done.begin(), done.end() - 1, clients));
}

}  // namespace zavo::bench
