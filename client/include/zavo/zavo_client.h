/* The ZAVO client library: lets a program use the audio driver that the ZAVO server has
 * loaded, beside up to 15 other programs.
 *
 * A plain C interface, usable from C and through any foreign-function interface. All calls
 * return ZAVO_OK (0) or a negative ZAVO_E_* code unless stated otherwise; every call that
 * waits has a bounded time. Every call that returns an error code for a client also sets the
 * text that zavo_client_last_error gives, so the text always belongs to the latest failure.
 *
 * One ZavoClient is used from one host thread at a time; the callbacks run on the library's
 * own threads:
 *   process callback          the audio thread, once per buffer cycle while started
 *   rate / message / reset / server / xrun callbacks   the notification thread
 * The callback setters may be called at any time, from any thread, callbacks included.
 * zavo_client_attach, zavo_client_detach and zavo_client_destroy refuse to work from a
 * callback of the same client (they start or join its threads); zavo_client_set_channels
 * refuses to work from its process callback.
 */
#ifndef ZAVO_CLIENT_H
#define ZAVO_CLIENT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define ZAVO_CLIENT_API __attribute__((visibility("default")))
#else
#define ZAVO_CLIENT_API
#endif

enum {
    ZAVO_OK = 0,
    ZAVO_E_INVALID = -1,       /* a bad argument (a channel the driver lacks, say), a call in
                                  the wrong state, or a call a callback may not make */
    ZAVO_E_NO_SERVER = -2,     /* no server runs and none could be started */
    ZAVO_E_NO_SLOT = -3,       /* all 16 client slots are taken */
    ZAVO_E_TIMEOUT = -4,       /* the server did not answer in time */
    ZAVO_E_REFUSED = -5,       /* the server answered the command with failure */
    ZAVO_E_SYSTEM = -6         /* an event, the shared region or the single-instance lock could
                                  not be opened (another user's file under its name, say) */
};

/* The most channels a driver has in each direction: the server's region holds no more. */
#define ZAVO_MAX_CHANNELS 128

typedef struct ZavoClient ZavoClient;

typedef struct ZavoClientOptions {
    const char* name;          /* shown in the server's window (UTF-8); NULL: "ZAVO client" */
    int startServer;           /* nonzero: start the server program when none runs */
    const char* serverProgram; /* NULL: $ZAVO_SERVER_PROGRAM, else the zavo-serverd of the
                                  installation this library belongs to; a bare name is looked
                                  up in PATH */
    int timeoutMs;             /* bound for each command; 0: 2000 ms */
    int serverStartTimeoutMs;  /* bound for a server started on demand; 0: 5000 ms */
} ZavoClientOptions;

/* What the server publishes about the loaded driver. */
typedef struct ZavoDriverFacts {
    double sampleRate;
    int32_t inputChannels;
    int32_t outputChannels;
    int32_t bufferSize;          /* frames per cycle */
    int32_t inputLatency;
    int32_t outputLatency;
    int32_t outputReadySupported;
    int32_t clockSourceCount;
    int32_t driverRunning;
    char driverName[128];
    char driverMessage[128];     /* status text of the latest driver open */
} ZavoDriverFacts;

typedef struct ZavoChannelFacts {
    int32_t channel;
    int32_t isInput;
    int32_t isActive;
    int32_t sampleType;
    char name[32];
} ZavoChannelFacts;

/* Once per cycle: one pointer per wanted input (in the order given to
 * zavo_client_set_channels) and per wanted output; `frames` samples each. Outputs start
 * zeroed; whatever the callback leaves there is played. */
typedef void (*ZavoProcessCallback)(void* user, const float* const* inputs, int32_t inputCount,
                                    float* const* outputs, int32_t outputCount, int32_t frames);
typedef void (*ZavoRateCallback)(void* user, double sampleRate);
/* A driver message the server asks the host about; the answer goes back to the driver. */
typedef int32_t (*ZavoMessageCallback)(void* user, int32_t selector);
/* The driver was reset and the library re-attached (status ZAVO_OK) or could not; then
 * zavo_client_last_error says why. ZAVO_E_INVALID: the driver came back without a channel the
 * host wants; the client stays attached but silent (its buffers are not made and it is not
 * started) until the host sets channels the driver has and starts it, or a later reset brings
 * the channel back. */
typedef void (*ZavoResetCallback)(void* user, int32_t status);

/* Events of the server callback. */
enum {
    /* The server has ended (or has dropped this client): no audio flows, and commands fail
     * with ZAVO_E_NO_SERVER. Reported within about 250 ms. The library lets go of its slot
     * and attaches again by itself as soon as a server serves again. */
    ZAVO_SERVER_LOST = 1,
    /* Attached again, with the channels and the started state the host had set. The slot
     * index and the driver facts may have changed. */
    ZAVO_SERVER_REATTACHED = 2,
    /* A server serves again but attaching to it failed (zavo_client_last_error says why,
     * e.g. that its driver lacks a wanted channel); the library tries again later, at
     * growing intervals up to 30 s. */
    ZAVO_SERVER_REATTACH_FAILED = 3
};
typedef void (*ZavoServerCallback)(void* user, int32_t event);

/* Kinds of the xrun callback: what the host's stream suffered. */
enum {
    /* This client's reply came after its cycle had been handed over: the cycle went to the
     * device without it (also counted as missed) and the late output was dropped. */
    ZAVO_XRUN_LATE_REPLY = 1,
    /* Cycles handed over without this client's output: it was not ready by the cycle's
     * deadline, or the server no longer waited for it (see the server's log). */
    ZAVO_XRUN_MISSED = 2,
    /* Cycles handed over without some other client's output: this client's sound went out
     * whole, but the mix lacked someone. */
    ZAVO_XRUN_INCOMPLETE_CYCLE = 3
};
/* `count` events of `kind` since the last call. Called on the notification thread, about a
 * tenth of a second after they happened (the server publishes its counts ten times a
 * second), while the client is attached to a server that publishes them. */
typedef void (*ZavoXrunCallback)(void* user, int32_t kind, uint32_t count);

/* This client's cycle counts and the server's, from the client's attach on (the server's
 * from its start). Processing time runs from the wake of the client's audio thread to its
 * reply; "mean" is over about the last second, "max" over the last one to two. */
typedef struct ZavoClientCounters {
    uint64_t cyclesWoken;        /* cycles this client was woken for */
    uint64_t repliesLate;        /* see ZAVO_XRUN_LATE_REPLY */
    uint64_t repliesMissed;      /* see ZAVO_XRUN_MISSED */
    int64_t lastProcessNs;
    int64_t meanProcessNs;
    int64_t maxProcessNs;
    uint64_t serverCycles;       /* buffer switches the server handled */
    uint64_t incompleteCycles;   /* cycles handed over without someone's output */
    int64_t periodNs;            /* the cycle's period; 0 while the driver does not run */
    int64_t deadlineNs;          /* how far into the period a cycle is handed over at the latest */
} ZavoClientCounters;

/* The server's whole cycle, from its buffer switch to the hand-over to the driver, against
 * the period: over the period it is the load (what a JACK program calls the DSP load). */
typedef struct ZavoCycleLoad {
    int64_t periodNs;            /* 0 while the driver does not run */
    int64_t lastCycleNs;         /* the latest cycle */
    int64_t meanCycleNs;         /* over about the last second */
    int64_t maxCycleNs;          /* the longest over the last one to two seconds */
} ZavoCycleLoad;

ZAVO_CLIENT_API void zavo_client_default_options(ZavoClientOptions* options);
ZAVO_CLIENT_API ZavoClient* zavo_client_create(const ZavoClientOptions* options);
/* Detaches if attached, then frees. Called from a callback of the same client it does
 * nothing (freeing the client under its own running thread would crash it): the client stays
 * as it was, zavo_client_last_error says so, and the host destroys it from another thread. */
ZAVO_CLIENT_API void zavo_client_destroy(ZavoClient* client);
/* The text of the latest failure of this client ("" when none). For a command the server
 * refused (ZAVO_E_REFUSED) it names the command, e.g. "the ZAVO server refused SetSampleRate
 * (12345 Hz)", followed by the header's driverMessage when that tells something (it is left
 * out while it holds the stock text of a good open). */
ZAVO_CLIENT_API const char* zavo_client_last_error(const ZavoClient* client);

/* Each setter stores the function and its user pointer as one pair; a callback is always
 * called with the user pointer that was set with it. They may be called at any time, from any
 * thread, and from within any callback. A notification or cycle already under way may still
 * call the previous pair once, so keep its user data valid until the client is detached.
 * Changing the process callback from another thread waits for a running cycle to end; from
 * within the process callback it takes effect at the next cycle. */
ZAVO_CLIENT_API void zavo_client_set_process_callback(ZavoClient* client, ZavoProcessCallback cb,
                                                      void* user);
ZAVO_CLIENT_API void zavo_client_set_rate_callback(ZavoClient* client, ZavoRateCallback cb,
                                                   void* user);
ZAVO_CLIENT_API void zavo_client_set_message_callback(ZavoClient* client, ZavoMessageCallback cb,
                                                      void* user);
ZAVO_CLIENT_API void zavo_client_set_reset_callback(ZavoClient* client, ZavoResetCallback cb,
                                                    void* user);
/* The server's end and return while attached (ZAVO_SERVER_* events). */
ZAVO_CLIENT_API void zavo_client_set_server_callback(ZavoClient* client, ZavoServerCallback cb,
                                                     void* user);
/* Dropouts of this client's stream (ZAVO_XRUN_* kinds), as they happen. */
ZAVO_CLIENT_API void zavo_client_set_xrun_callback(ZavoClient* client, ZavoXrunCallback cb,
                                                   void* user);

/* Claims a slot and attaches; the server opens its driver for the first client. From the
 * claim to the detach the library holds the slot's lock file, so that the server drops the
 * slot at once when this process ends, whatever the way. ZAVO_E_INVALID when called from a
 * callback of the same client. */
ZAVO_CLIENT_API int32_t zavo_client_attach(ZavoClient* client);
/* Lets go of the slot and ends the library's threads. ZAVO_E_INVALID, and nothing done, when
 * called from a callback of the same client (its thread would have to wait for itself):
 * detach from another thread. */
ZAVO_CLIENT_API int32_t zavo_client_detach(ZavoClient* client);
ZAVO_CLIENT_API int32_t zavo_client_is_attached(const ZavoClient* client);
/* The slot index (0..15) while attached and served, else -1. */
ZAVO_CLIENT_API int32_t zavo_client_slot(const ZavoClient* client);

ZAVO_CLIENT_API int32_t zavo_client_driver_facts(ZavoClient* client, ZavoDriverFacts* facts);
ZAVO_CLIENT_API int32_t zavo_client_channel_facts(ZavoClient* client, int32_t isInput,
                                                  int32_t channel, ZavoChannelFacts* facts);

/* Marks the driver channels this client uses and has the server create buffers for them.
 * Every channel must exist in the loaded driver (inputs 0 .. inputChannels - 1, outputs
 * 0 .. outputChannels - 1 of the driver facts): otherwise ZAVO_E_INVALID, the text names the
 * channel and the driver's channel count, and the channels set before stay in use.
 * ZAVO_E_REFUSED when the driver could not create the buffers. ZAVO_E_INVALID when called
 * from the process callback. */
ZAVO_CLIENT_API int32_t zavo_client_set_channels(ZavoClient* client, const int32_t* inputs,
                                                 int32_t inputCount, const int32_t* outputs,
                                                 int32_t outputCount);
/* Starts this client's audio. The wanted channels are checked again, as the driver may have
 * changed since they were set (after a reset, or under another server): ZAVO_E_INVALID as
 * for zavo_client_set_channels. ZAVO_E_REFUSED when the driver did not start. */
ZAVO_CLIENT_API int32_t zavo_client_start(ZavoClient* client);
ZAVO_CLIENT_API int32_t zavo_client_stop(ZavoClient* client);
/* ZAVO_OK when the driver can run at / was set to the rate. */
ZAVO_CLIENT_API int32_t zavo_client_can_sample_rate(ZavoClient* client, double rate);
ZAVO_CLIENT_API int32_t zavo_client_set_sample_rate(ZavoClient* client, double rate);
ZAVO_CLIENT_API int32_t zavo_client_set_clock_source(ZavoClient* client, int32_t index);
/* The driver's extension call. `block` (may be NULL) is copied into and back out of the
 * parameter block that the selector uses (at most 144 bytes). The driver's answer goes to
 * *answer. */
ZAVO_CLIENT_API int32_t zavo_client_future(ZavoClient* client, int32_t selector, void* block,
                                           int32_t blockSize, int32_t* answer);
/* This client's counts and the server's (see ZavoClientCounters). Any thread but the audio
 * thread. ZAVO_E_INVALID when not attached, ZAVO_E_SYSTEM when the server publishes none. */
ZAVO_CLIENT_API int32_t zavo_client_counters(ZavoClient* client, ZavoClientCounters* counters);
/* The server's cycle load (see ZavoCycleLoad), as it publishes it ten times a second. Any
 * thread but the audio thread. ZAVO_E_INVALID when not attached, ZAVO_E_SYSTEM when the
 * server publishes none. */
ZAVO_CLIENT_API int32_t zavo_client_cycle_load(ZavoClient* client, ZavoCycleLoad* load);
/* The time stamps of the current cycle, as the driver gave them with its buffer switch: its
 * system time (ns of the driver's clock, CLOCK_MONOTONIC for the bundled drivers) and the
 * sample position (frames since the driver started) of the cycle's first frame. From the
 * process callback they belong to the cycle being processed; from another thread to the
 * latest one. Lock-free. ZAVO_E_INVALID when no cycle has run since the attach. */
ZAVO_CLIENT_API int32_t zavo_client_cycle_time(ZavoClient* client, int64_t* systemTimeNs,
                                               int64_t* samplePosition);

/* Posts any command code and returns the server's `result` in *result (raw protocol access
 * for tools and tests). */
ZAVO_CLIENT_API int32_t zavo_client_post_command(ZavoClient* client, int32_t command,
                                                 int32_t* result);

#ifdef __cplusplus
}
#endif

#endif /* ZAVO_CLIENT_H */
