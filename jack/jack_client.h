#pragma once
// A jack_client_t: one client of the server (a ZavoClient named after the JACK client), its
// record in the graph object, its ports, the program's callbacks and the thread that follows
// the graph.
//
// Threads:
//   program       the API calls; one lock (apiMutex_) orders them, never taken elsewhere
//                 on the audio thread
//   audio         cycle(): the library's audio thread, once per server cycle while active;
//                 reads the routing table, the transport and the port buffers, takes no lock
//                 and allocates nothing
//   notification  the library's thread: rate changes, the server's end, xruns
//   graph         follows the graph object (woken by the kernel when anyone writes it),
//                 calls the program's graph callbacks, rebuilds the routing table

#include <jack/jack.h>
#include <jack/transport.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <semaphore.h>
#include <functional>

#include "jack/graph_file.h"
#include "jack/jack_port.h"
#include "jack/routing.h"
#include "jack/transport_state.h"
#include "zavo/zavo_client.h"

namespace zavo::jack {

// The type's name as JACK programs know it.
const char* typeName(uint32_t type);

template <class Fn>
struct Hook {
    Fn fn = nullptr;
    void* arg = nullptr;
};

// The driver as the client sees it.
struct DriverView {
    uint32_t rate = 0;
    uint32_t bufferSize = 0;
    int inputs = 0;
    int outputs = 0;
    uint32_t inputLatency = 0;
    uint32_t outputLatency = 0;
    std::vector<std::string> inputNames;   // the channels' names: the system ports' aliases
    std::vector<std::string> outputNames;
};

class JackClient {
public:
    // jack_client_open: nullptr, with *status telling why, when it fails.
    static JackClient* open(const char* name, jack_options_t options, jack_status_t* status);
    ~JackClient();
    JackClient(const JackClient&) = delete;
    JackClient& operator=(const JackClient&) = delete;

    const char* name() const { return name_; }
    uint64_t uuid() const { return uuid_; }
    DriverView driver() const;
    uint32_t sampleRate() const { return rate_.load(std::memory_order_relaxed); }
    uint32_t bufferSize() const { return bufferSize_.load(std::memory_order_relaxed); }

    int activate();
    int deactivate();
    bool active() const { return active_.load(); }

    // Ports.
    _jack_port* registerPort(const char* shortName, const char* type, unsigned long flags);
    int unregisterPort(_jack_port* port);
    int renamePort(_jack_port* port, const char* shortName);
    // Any port by name ("client:port", or a system port's alias); nullptr when none.
    _jack_port* portByName(const char* name);
    _jack_port* portById(jack_port_id_t id);
    // Full names of every port that matches, NULL-terminated, allocated with malloc.
    const char** ports(const char* namePattern, const char* typePattern, unsigned long flags);
    // Names of the ports `port` is connected to (malloc'ed, NULL-terminated), or nullptr.
    const char** connections(const _jack_port* port);
    int connectionCount(const _jack_port* port);
    int connect(const char* source, const char* destination, bool on);
    int disconnectAll(_jack_port* port);
    bool mine(const _jack_port* port) const { return port != nullptr && port->client == this && port->kind == PortKind::Own; }
    jack_latency_range_t latencyOf(const _jack_port* port, jack_latency_callback_mode_t mode) const;
    // Other clients by name and uuid.
    std::string clientNameByUuid(uint64_t uuid);
    uint64_t uuidOfClient(const char* name);
    int clientPid(const char* name);

    // Times (any thread).
    jack_nframes_t frameTime() const;
    jack_nframes_t lastFrameTime() const;
    jack_nframes_t framesSinceCycleStart() const;
    int cycleTimes(jack_nframes_t* frames, jack_time_t* usecs, jack_time_t* next, float* period) const;
    jack_time_t framesToTime(jack_nframes_t frames) const;
    jack_nframes_t timeToFrames(jack_time_t usecs) const;
    float cpuLoad();
    bool realtime() const { return realtime_.load(); }
    pthread_t audioThread() const { return audioThread_.load(); }

    // Transport.
    jack_transport_state_t transportQuery(jack_position_t* position) const;
    int transportChange(uint32_t state, bool locate, uint64_t frame);
    int takeTimebase(bool conditional, JackTimebaseCallback callback, void* arg);
    int releaseTimebase();

    // The buffer-size request: only the size the driver has passes.
    int setBufferSize(jack_nframes_t frames);

    // The cycle-wait interface (jack_set_process_thread).
    jack_nframes_t cycleWait();
    void cycleSignal(int status);

    // The program's callbacks, set before activation (as the API asks).
    Hook<JackProcessCallback> process;
    Hook<JackThreadCallback> processThread;
    Hook<JackThreadInitCallback> threadInit;
    Hook<JackShutdownCallback> shutdown;
    Hook<JackInfoShutdownCallback> infoShutdown;
    Hook<JackBufferSizeCallback> bufferSizeChanged;
    Hook<JackSampleRateCallback> sampleRateChanged;
    Hook<JackClientRegistrationCallback> clientRegistered;
    Hook<JackPortRegistrationCallback> portRegistered;
    Hook<JackPortConnectCallback> portConnected;
    Hook<JackPortRenameCallback> portRenamed;
    Hook<JackGraphOrderCallback> graphOrder;
    Hook<JackXRunCallback> xrun;
    Hook<JackLatencyCallback> latency;
    // The two that may change while active, each as a pair under a sequence of its own.
    void setSync(JackSyncCallback fn, void* arg);
    // Whether the program set callbacks that only work before activation.
    bool callbacksLocked() const { return active_.load(); }

private:
    JackClient();
    bool start(const char* name, jack_options_t options, jack_status_t* status);

    // The audio thread's cycle.
    static void cycleEntry(void* user, const float* const* inputs, int32_t inputCount,
                           float* const* outputs, int32_t outputCount, int32_t frames);
    void cycle(const float* const* inputs, int32_t inputCount, float* const* outputs,
               int32_t outputCount, int32_t frames);
    void firstCycle();
    // The cycle's transport position; the sync callback after the transport changed.
    void runTransport(jack_nframes_t frames, uint64_t position, int64_t startNs);
    // The library's notification thread.
    static void rateEntry(void* user, double rate);
    static void serverEntry(void* user, int32_t event);
    static void xrunEntry(void* user, int32_t kind, uint32_t count);
    static void resetEntry(void* user, int32_t status);

    // The graph thread.
    void followGraph();
    // Has the kernel report writes to the graph object (notifyFd_).
    void watchGraph();
    void graphChanged(const Graph& now);
    // The transport as the object holds it now, for this process's cycles and queries.
    void adoptTransport(const GraphHeader& header);
    // The program's graph callbacks for what differs between two copies of the object.
    void tellChanges(const Graph& before, const Graph& now);
    // Reads the graph into `graph`; on failure tells the program once.
    bool readGraph(Graph& graph);
    bool updateGraph(const std::function<bool(Graph&)>& change);
    void refreshFacts();
    // Puts this client's record into `graph` (claiming an entry when it has none).
    bool publish(Graph& graph);
    // Own ports' connections from the record, then a new routing table. apiMutex_ held.
    void adoptConnections(const GraphClient& record);
    void rebuildRouting();
    // The program's latency callback, for both directions (graph thread, or activation).
    void tellLatencies();
    // A handle for a port found in the graph; apiMutex_ held.
    _jack_port* handleFor(const Graph& graph, int record, int entry);
    _jack_port* systemPort(bool capture, int channel);
    std::string fullName(const Graph& graph, int record, int entry) const;
    // Finds the port named `name` in `graph`: its kind, record and entry (or channel).
    struct Found {
        PortKind kind = PortKind::Other;
        int record = -1;
        int index = -1;
        uint32_t flags = 0;
        uint32_t type = kPortAudio;
    };
    bool find(const Graph& graph, const char* name, Found& found) const;
    void becomeZombie(const char* reason);
    // Waits until the output of the latest cycle that played something has left the device.
    void letLastOutputPlay();
    void wakeGraphThread();
    // A NULL-terminated list of `names` for the program (malloc'ed; the texts are interned).
    const char** nameList(const std::vector<std::string>& names);
    // The latest cycle's first frame and start, read whole.
    struct CycleMark {
        uint64_t position = 0;
        int64_t startNs = 0;
    };
    CycleMark readCycle() const;

    ZavoClient* zavo_ = nullptr;
    char name_[kClientNameBytes] = {};
    uint64_t uuid_ = 0;
    int record_ = -1;
    GraphFile graph_;
    mutable std::mutex apiMutex_;

    std::atomic<bool> active_{false};
    std::atomic<bool> zombie_{false};
    std::atomic<bool> processFailed_{false};

    // The driver, as the server published it.
    mutable std::mutex factsMutex_;
    DriverView facts_;
    std::atomic<uint32_t> rate_{0};
    std::atomic<uint32_t> bufferSize_{0};

    // Own ports by entry; foreign and system handles by id. Handles are kept until close.
    std::unique_ptr<_jack_port> own_[kGraphPortsPerClient];
    std::map<uint32_t, std::unique_ptr<_jack_port>> others_;
    std::vector<std::unique_ptr<_jack_port>> retired_;
    RoutingSlot routing_;

    // The latest cycle: its first frame and its start, under a sequence count.
    std::atomic<uint32_t> cycleSequence_{0};
    std::atomic<uint64_t> cyclePosition_{0};
    std::atomic<int64_t> cycleStartNs_{0};
    std::atomic<bool> cycled_{false};
    // The buffer size the program was told of, and the one the cycle found (graph thread
    // tells the program).
    std::atomic<uint32_t> announcedBufferSize_{0};
    std::atomic<uint32_t> pendingBufferSize_{0};
    std::atomic<bool> realtime_{false};
    std::atomic<pthread_t> audioThread_{0};
    bool firstCycleDone_ = false;  // audio thread only
    // When the latest cycle that sent a connected output port to the driver began.
    std::atomic<int64_t> lastOutputNs_{0};

    // The transport. Its copy has two writers, the graph thread and transportChange.
    SharedTransport transport_;
    std::mutex transportMutex_;
    std::atomic<bool> timebaseMaster_{false};
    std::atomic<JackTimebaseCallback> timebaseFn_{nullptr};
    std::atomic<void*> timebaseArg_{nullptr};
    std::atomic<JackSyncCallback> syncFn_{nullptr};
    std::atomic<void*> syncArg_{nullptr};
    // Audio thread only: the cycle's position (jack_transport_query from the process
    // callback gets it whole, with the timebase master's bar and beat), and which transport
    // change the sync and timebase callbacks last saw.
    jack_position_t position_{};
    jack_unique_t positionUnique_ = 0;
    jack_transport_state_t cycleTransportState_ = JackTransportStopped;
    uint32_t transportSeen_ = 0;
    uint32_t timebaseSeen_ = 0;

    // The cycle-wait interface.
    std::thread processThread_;
    sem_t cycleStart_{};
    sem_t cycleEnd_{};
    std::atomic<jack_nframes_t> waitFrames_{0};
    std::atomic<bool> processThreadEnding_{false};

    // The graph thread and what it saw last.
    std::atomic<bool> stopping_{false};
    std::thread graphThread_;
    int wakeFd_ = -1;
    int notifyFd_ = -1;
    std::unique_ptr<Graph> seen_;
    std::atomic<bool> graphProblemTold_{false};

    // Every port name given out in a list, kept until close.
    std::mutex namesMutex_;
    std::set<std::string> names_;
};

// The program's handle is the client itself.
inline JackClient* clientOf(jack_client_t* client) { return reinterpret_cast<JackClient*>(client); }
inline const JackClient* clientOf(const jack_client_t* client) {
    return reinterpret_cast<const JackClient*>(client);
}
inline jack_client_t* handleOf(JackClient* client) { return reinterpret_cast<jack_client_t*>(client); }

}  // namespace zavo::jack
