/*
 * Answers time and transport queries for the client and applies transport and timebase changes.
 * Each query reads a cycle mark: the frame position and start time of the latest cycle, guarded by
 * a sequence counter. Frames and microseconds are converted with that mark and the sample rate.
 * Transport and timebase changes go into the graph header through updateGraph, and transport
 * changes are also copied into the local transport_ snapshot. cycleWait and cycleSignal give a
 * program's own process thread its turn in each cycle through two semaphores.
 */
#include "jack/jack_client.h"

#include <pthread.h>
#include <semaphore.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "jack/messages.h"
#include "platform/monotonic_clock.h"

namespace zavo::jack {

// --- Time -----------------------------------------------------------------------------------

JackClient::CycleMark JackClient::readCycle() const {
    // An odd sequence means a writer is mid-update. The read is retried until the sequence is even
    // and unchanged around the two loads, so position and start time come from the same cycle.
    CycleMark mark;
    for (;;) {
        const uint32_t before = cycleSequence_.load(std::memory_order_acquire);
        mark.position = cyclePosition_.load(std::memory_order_relaxed);
        mark.startNs = cycleStartNs_.load(std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_acquire);
        if ((before & 1) == 0 && cycleSequence_.load(std::memory_order_relaxed) == before) return mark;
    }
}

jack_nframes_t JackClient::lastFrameTime() const {
    const CycleMark mark = readCycle();
    // The 64-bit position is truncated to the 32-bit frame type.
    return static_cast<jack_nframes_t>(mark.position);
}

jack_nframes_t JackClient::framesSinceCycleStart() const {
    const CycleMark mark = readCycle();
    // A start time of 0 means no cycle has run yet. Negative elapsed time is clamped to 0. At
    // 48000 Hz, 2 ms elapsed gives 2000000 * 48000 / 1e9 = 96 frames.
    if (mark.startNs == 0) return 0;
    const int64_t elapsed = std::max<int64_t>(monotonicNanoseconds() - mark.startNs, 0);
    return static_cast<jack_nframes_t>(elapsed * sampleRate() / 1000000000);
}

jack_nframes_t JackClient::frameTime() const {
    const CycleMark mark = readCycle();
    // Before the first cycle the clock alone gives the frame: 1 s is 1000000 µs, which becomes
    // 48000 frames at 48000 Hz.
    if (mark.startNs == 0) return static_cast<jack_nframes_t>(monotonicNanoseconds() / 1000 * sampleRate() / 1000000);
    const int64_t elapsed = std::max<int64_t>(monotonicNanoseconds() - mark.startNs, 0);
    return static_cast<jack_nframes_t>(mark.position + static_cast<uint64_t>(elapsed * sampleRate() / 1000000000));
}

int JackClient::cycleTimes(jack_nframes_t* frames, jack_time_t* usecs, jack_time_t* next, float* period) const {
    const CycleMark mark = readCycle();
    if (mark.startNs == 0 || sampleRate() == 0) return -1;
    // At 256 frames and 48000 Hz the period is about 5333.3 µs, and next is the cycle start plus
    // 5333 µs.
    const double periodUs = 1e6 * bufferSize() / sampleRate();
    if (frames != nullptr) *frames = static_cast<jack_nframes_t>(mark.position);
    if (usecs != nullptr) *usecs = static_cast<jack_time_t>(mark.startNs / 1000);
    if (next != nullptr) *next = static_cast<jack_time_t>(mark.startNs / 1000 + static_cast<int64_t>(periodUs));
    if (period != nullptr) *period = static_cast<float>(periodUs);
    return 0;
}

jack_time_t JackClient::framesToTime(jack_nframes_t frames) const {
    const CycleMark mark = readCycle();
    if (sampleRate() == 0) return 0;
    // The difference wraps in 32 bits and is read as signed, so a frame just behind the position
    // maps to an earlier time. With position 1000 and frames 952 at 48000 Hz, the offset is -48,
    // which is -1000 µs.
    const int32_t offset = static_cast<int32_t>(frames - static_cast<jack_nframes_t>(mark.position));
    return static_cast<jack_time_t>(mark.startNs / 1000 + int64_t{offset} * 1000000 / sampleRate());
}

jack_nframes_t JackClient::timeToFrames(jack_time_t usecs) const {
    const CycleMark mark = readCycle();
    const int64_t offsetUs = static_cast<int64_t>(usecs) - mark.startNs / 1000;
    // This is the inverse of framesToTime: the microsecond offset from the cycle start is scaled
    // by the rate and added to the position.
    return static_cast<jack_nframes_t>(static_cast<int64_t>(mark.position) + offsetUs * sampleRate() / 1000000);
}

float JackClient::cpuLoad() {
    ZavoCycleLoad load{};
    if (zavo_client_cycle_load(zavo_, &load) != ZAVO_OK || load.periodNs <= 0) return 0.0f;
    // A mean cycle of 1 ms in a 5.333 ms period gives 18.75 percent.
    return static_cast<float>(100.0 * static_cast<double>(load.meanCycleNs) / static_cast<double>(load.periodNs));
}

int JackClient::setBufferSize(jack_nframes_t frames) {
    // Asking for the current size succeeds; any other size is reported and refused with EINVAL.
    if (frames == bufferSize()) return 0;
    reportError("jack_set_buffer_size: the ZAVO server's driver runs with %u frames per cycle and "
                "takes its buffer size from its own settings, not from a client (asked: %u)",
                bufferSize(), frames);
    return EINVAL;
}

// --- Transport ------------------------------------------------------------------------------

jack_transport_state_t JackClient::transportQuery(jack_position_t* position) const {
    const TransportSnapshot t = transport_.load();
    if (position != nullptr) {
        // Only the audio thread after its first cycle gets the position copied from position_. Any
        // other caller gets one built from the latest cycle mark.
        if (pthread_equal(pthread_self(), audioThread_.load()) && firstCycleDone_) {
            // From the process callback: the cycle's own position, the master's bar and beat
            // with it.
            *position = position_;
        } else {
            const CycleMark mark = readCycle();
            std::memset(position, 0, sizeof *position);
            position->usecs = static_cast<jack_time_t>(mark.startNs / 1000);
            position->frame_rate = sampleRate();
            position->frame = static_cast<jack_nframes_t>(transportFrameAt(t, mark.position));
            // Both unique fields get the same value, position plus 1.
            position->unique_1 = position->unique_2 = mark.position + 1;
        }
    }
    return static_cast<jack_transport_state_t>(t.state);
}

int JackClient::transportChange(uint32_t state, bool locate, uint64_t frame) {
    // The latest cycle's position, where there was one: the new reference.
    const bool known = cycled_.load();
    // The reference is the start of the next cycle, last position plus one buffer. Before any
    // cycle it is kPositionPending.
    const uint64_t position = known ? cyclePosition_.load() + bufferSize() : kPositionPending;
    TransportSnapshot next;
    const bool written = updateGraph([&](Graph& graph) {
        // Read and changed under the object's lock: a start and a locate from two clients
        // at once both take effect.
        GraphHeader& h = graph.header;
        const TransportSnapshot now{h.transportState, h.transportFrame, h.referencePosition, 0};
        // Without a locate, the frame becomes where the old transport state puts the transport at
        // the new reference.
        const uint64_t current = known ? transportFrameAt(now, position) : h.transportFrame;
        h.transportFrame = locate ? frame : current;
        if (state != kTransportUnchanged) h.transportState = state;
        h.referencePosition = position;
        // The sequence number the object gets with this write.
        next = {h.transportState, h.transportFrame, h.referencePosition, 0, h.sequence + 1};
        return true;
    });
    if (!written) return -1;
    // This client's own cycles and queries see it at once, before the graph thread does.
    std::lock_guard<std::mutex> lock(transportMutex_);
    // The change counter is raised under transportMutex_, so concurrent changes from this client
    // each count once.
    next.changes = transport_.load().changes + 1;
    transport_.store(next);
    return 0;
}

int JackClient::takeTimebase(bool conditional, JackTimebaseCallback callback, void* arg) {
    int result = 0;
    timebaseArg_.store(arg, std::memory_order_relaxed);
    // The argument is stored before the callback with release order, so a thread that loads the
    // callback with acquire also sees its argument.
    timebaseFn_.store(callback, std::memory_order_release);
    const bool ok = updateGraph([&](Graph& graph) {
        const uint64_t owner = graph.header.timebaseOwner;
        // A conditional request fails with EBUSY only when another owner exists that is still a
        // client in the graph. An owner that has left is taken over.
        if (conditional && owner != 0 && owner != uuid_ && clientIndexOf(graph, owner) >= 0) {
            result = EBUSY;
            return false;
        }
        graph.header.timebaseOwner = uuid_;
        return true;
    });
    if (!ok || result != 0) return result != 0 ? result : -1;
    // Ownership in the graph can be taken with a null callback, but then this client does not act
    // as master.
    timebaseMaster_.store(callback != nullptr);
    return 0;
}

int JackClient::releaseTimebase() {
    int result = 0;
    // Only the current owner can release; any other client gets EINVAL. Either way, the local
    // master flag is cleared.
    updateGraph([&](Graph& graph) {
        if (graph.header.timebaseOwner != uuid_) {
            result = EINVAL;
            return false;
        }
        graph.header.timebaseOwner = 0;
        return true;
    });
    timebaseMaster_.store(false);
    return result;
}

// --- The cycle-wait interface ---------------------------------------------------------------

jack_nframes_t JackClient::cycleWait() {
    // The wait is retried when a signal interrupts it; any other error falls through.
    while (sem_wait(&cycleStart_) != 0 && errno == EINTR) {
    }
    // pthread_exit ends the calling thread and never returns.
    if (processThreadEnding_) {
        // Deactivated: the program's thread ends here, as it would with the client gone.
        pthread_exit(nullptr);
    }
    return waitFrames_.load(std::memory_order_relaxed);
}

void JackClient::cycleSignal(int status) {
    // A non-zero status is only recorded; the end semaphore is posted in every case, so the cycle
    // goes on.
    if (status != 0) processFailed_.store(true, std::memory_order_relaxed);
    sem_post(&cycleEnd_);
}

}  // namespace zavo::jack
