#pragma once
// One process's handle on the graph object (graph_layout.h): opened with the owner check of
// every shared object of the system, read with pread under a shared flock, changed under an
// exclusive one and written back with pwrite. Never on the audio thread. Any other thread may
// call it: the flock is the open's, shared by its threads, so a mutex keeps them apart.

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "jack/graph_layout.h"

namespace zavo::jack {

class GraphFile {
public:
    GraphFile() = default;
    ~GraphFile() { close(); }
    GraphFile(const GraphFile&) = delete;
    GraphFile& operator=(const GraphFile&) = delete;

    // Opens the user's graph object, making it when there is none. False, with `problem`
    // naming the object (and its owner when it is not ours), when it cannot be used.
    bool open(std::string& problem);
    void close();
    bool isOpen() const;
    std::string path() const;

    // A copy of the graph; records whose owner has ended read as free.
    bool read(Graph& graph, std::string& problem);
    // Reads the graph under the exclusive lock, lets `change` alter the copy and writes it
    // back when `change` returns true (one more sequence number). When the object was
    // replaced since the last look, it is opened anew and `restore` (when set) first puts
    // this process's own record back into the new one.
    bool update(const std::function<bool(Graph&)>& change, std::string& problem);
    void setRestore(std::function<void(Graph&)> restore);

    // Marks record `index` as this open's own (the lock readers test); false when another
    // process holds it.
    bool lockRecord(int index);
    void unlockRecord(int index);

    // True when the name now refers to another object than the one held (or to none).
    bool replaced() const;

private:
    bool lock(int operation, std::string& problem);
    void unlock();
    // Reads the whole graph; false, with `problem`, when it is of another size or layout.
    bool readLocked(Graph& graph, std::string& problem);
    bool writeLocked(const Graph& graph, std::string& problem);
    void clearDeadRecords(Graph& graph) const;
    bool openPath(std::string& problem);

    // Recursive: `restore` runs inside update and marks its record (lockRecord).
    mutable std::recursive_mutex mutex_;
    std::string path_;
    int fd_ = -1;
    std::function<void(Graph&)> restore_;
};

// What a client record's index would be for a uuid of a live client, or -1.
int clientIndexOf(const Graph& graph, uint64_t uuid);
// The index of the live client named `name`, or -1.
int clientIndexNamed(const Graph& graph, const char* name);

}  // namespace zavo::jack
