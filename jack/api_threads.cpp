// thread.h, statistics.h and uuid.h: threads made the way the client library makes its audio
// thread, the delay figures, and uuids as this library numbers clients and ports.

#include <jack/jack.h>
#include <jack/session.h>
#include <jack/statistics.h>
#include <jack/thread.h>
#include <jack/uuid.h>
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "jack/jack_client.h"

using zavo::jack::clientOf;

namespace {

// The client library's audio threads run at this SCHED_FIFO priority where the system allows.
constexpr int kAudioPriority = 80;

jack_thread_creator_t threadCreator = nullptr;

}  // namespace

extern "C" {

// Gives the audio priority only to a client whose realtime() is true; a null client, or one
// running without real-time scheduling, gets -1.
int jack_client_real_time_priority(jack_client_t* client) {
    return client != nullptr && clientOf(client)->realtime() ? kAudioPriority : -1;
}

// Any non-null client reports the same ceiling, whether or not it runs real time.
int jack_client_max_real_time_priority(jack_client_t* client) {
    return client != nullptr ? kAudioPriority : -1;
}

// pthread_setschedparam returns an error number rather than -1, so any nonzero result, such as a
// missing right to SCHED_FIFO or a priority outside its range, becomes -1 here.
int jack_acquire_real_time_scheduling(jack_native_thread_t thread, int priority) {
    sched_param param{};
    param.sched_priority = priority;
    return pthread_setschedparam(thread, SCHED_FIFO, &param) == 0 ? 0 : -1;
}

// The zeroed sched_param gives priority 0, the only value SCHED_OTHER takes.
int jack_drop_real_time_scheduling(jack_native_thread_t thread) {
    sched_param param{};
    return pthread_setschedparam(thread, SCHED_OTHER, &param) == 0 ? 0 : -1;
}

// The client argument is not used: the thread belongs to the caller, who must later pass it to
// jack_client_stop_thread or jack_client_kill_thread to join it.
int jack_client_create_thread(jack_client_t*, jack_native_thread_t* thread, int priority, int realtime,
                              void* (*start_routine)(void*), void* arg) {
    if (thread == nullptr || start_routine == nullptr) return -1;
    // A creator set through jack_set_thread_creator takes the place of pthread_create; in both
    // cases the thread gets default attributes.
    if (threadCreator != nullptr) {
        if (threadCreator(thread, nullptr, start_routine, arg) != 0) return -1;
    } else if (pthread_create(thread, nullptr, start_routine, arg) != 0) {
        return -1;
    }
    // Best effort, as for the library's own audio thread: without the right to real-time
    // scheduling the thread runs at normal priority.
    if (realtime != 0) jack_acquire_real_time_scheduling(*thread, priority > 0 ? priority : kAudioPriority);
    return 0;
}

// Waits until the thread returns by itself; nothing asks it to stop.
int jack_client_stop_thread(jack_client_t*, jack_native_thread_t thread) {
    return pthread_join(thread, nullptr) == 0 ? 0 : -1;
}

// The cancel only takes effect at a cancellation point in the thread; the join then waits for it
// to finish.
int jack_client_kill_thread(jack_client_t*, jack_native_thread_t thread) {
    pthread_cancel(thread);
    return pthread_join(thread, nullptr) == 0 ? 0 : -1;
}

// Passing null goes back to pthread_create for later threads.
void jack_set_thread_creator(jack_thread_creator_t creator) { threadCreator = creator; }

// No delay figures are kept: both readings are always zero, and the reset has nothing to clear.
float jack_get_max_delayed_usecs(jack_client_t*) { return 0.0f; }

float jack_get_xrun_delayed_usecs(jack_client_t*) { return 0.0f; }

void jack_reset_max_delayed_usecs(jack_client_t*) {}

// The text is malloc'd, so the caller frees it with free; null comes back for a null client or a
// failed allocation.
char* jack_client_get_uuid(jack_client_t* client) {
    if (client == nullptr) return nullptr;
    char* text = static_cast<char*>(std::malloc(JACK_UUID_STRING_SIZE));
    if (text != nullptr) jack_uuid_unparse(clientOf(client)->uuid(), text);
    return text;
}

// Client uuids carry 2 in the high word and a counter from 1 in the low one: the first is (2 <<
// 32) | 1 = 8589934593. The atomic increment gives concurrent callers distinct values.
jack_uuid_t jack_client_uuid_generate() {
    static std::atomic<uint32_t> next{1};
    return (jack_uuid_t{2} << 32) | next++;
}

// Port uuids carry 1 in the high word, so they never equal a client uuid; port 5 gives 4294967301,
// and jack_uuid_to_index turns it back into 5.
jack_uuid_t jack_port_uuid_generate(uint32_t port_id) { return (jack_uuid_t{1} << 32) | port_id; }

uint32_t jack_uuid_to_index(jack_uuid_t uuid) { return static_cast<uint32_t>(uuid & 0xffffffffu); }

int jack_uuid_compare(jack_uuid_t a, jack_uuid_t b) { return a < b ? -1 : (a > b ? 1 : 0); }

void jack_uuid_copy(jack_uuid_t* dst, jack_uuid_t src) {
    if (dst != nullptr) *dst = src;
}

void jack_uuid_clear(jack_uuid_t* uuid) {
    if (uuid != nullptr) *uuid = 0;
}

// Accepts only base-10 text, as jack_uuid_unparse writes it: empty text or any trailing character,
// such as "12x", fails and leaves *uuid untouched.
int jack_uuid_parse(const char* buf, jack_uuid_t* uuid) {
    if (buf == nullptr || uuid == nullptr) return -1;
    char* end = nullptr;
    const unsigned long long value = std::strtoull(buf, &end, 10);
    if (end == buf || *end != 0) return -1;
    *uuid = value;
    return 0;
}

// The text is cut at JACK_UUID_STRING_SIZE bytes, terminator included.
void jack_uuid_unparse(jack_uuid_t uuid, char buf[JACK_UUID_STRING_SIZE]) {
    std::snprintf(buf, JACK_UUID_STRING_SIZE, "%" PRIu64, uuid);
}

// Zero is the empty uuid, the value jack_uuid_clear writes.
int jack_uuid_empty(jack_uuid_t uuid) { return uuid == 0 ? 1 : 0; }

}  // extern "C"
