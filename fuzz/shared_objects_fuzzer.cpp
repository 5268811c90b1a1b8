// Whatever may already lie in /dev/shm under the names the server and its clients open: the
// region, the two global events, a slot's event, a slot lock and the instance lock, each as a
// regular file of any size (empty, odd, huge and sparse), mode and content, a file of another
// user (as root), a directory, a symbolic link, a FIFO, a socket, a device node, or a file
// whose lock someone holds. A server is made and ended on them, and a client's opens run.
//
// What must hold: no fault, undefined behaviour or hang, and nothing but a regular file of
// this user that grants nothing to others is ever used: every other object is refused.
//
// Input: per name one byte for what lies there, one for its size, one for its mode and owner,
// four for its first word.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "platform/instance_lock.h"
#include "platform/object_identity.h"
#include "platform/object_names.h"
#include "platform/shared_memory.h"
#include "platform/signal.h"
#include "platform/slot_lock.h"
#include "protocol/protocol.h"
#include "server/zavo_server.h"

namespace {

namespace fs = std::filesystem;

enum Name { kRegion, kRequestEvent, kReplyEvent, kSlotEvent, kSlotLock, kInstanceLock, kNames };
enum Kind { kFile, kDirectory, kLink, kFifo, kSocket, kDevice, kHeldFile, kNothing, kKinds };

constexpr size_t kBytesPerName = 7;

std::string pathOf(Name name) {
    std::optional<std::string> object;
    switch (name) {
        case kRegion:
            object = zavo::sharedMemoryObjectName(zavo::kSharedRegionName);
            break;
        case kRequestEvent:
            object = zavo::eventObjectName(zavo::kRequestEventName);
            break;
        case kReplyEvent:
            object = zavo::eventObjectName(zavo::kProcessReplyEventName);
            break;
        case kSlotEvent:
            object = zavo::eventObjectName(zavo::slotEventName(zavo::SlotEvent::ProcessRequest, 0));
            break;
        case kSlotLock:
            return *zavo::lockFilePath(zavo::slotLockName(0));
        default:
            return *zavo::lockFilePath(zavo::kInstanceLockName);
    }
    return std::string(zavo::kSharedDirectory) + *object;
}

// What was planted, and whether this process may use it.
struct Planted {
    Kind kind = kNothing;
    bool usable = true;  // nothing there, or a regular private file of this user
    off_t size = 0;
    int heldFd = -1;  // the lock someone else holds
};

const off_t kSizes[] = {0,
                        1,
                        3,
                        4095,
                        4096,
                        4097,
                        zavo::kSharedRegionSize - 1,
                        zavo::kSharedRegionSize,
                        zavo::kSharedRegionSize + 4096,
                        off_t{1} << 40,
                        off_t{1} << 62};
const mode_t kModes[] = {0600, 0644, 0640, 0604, 0700, 0400, 0000, 0660, 04600, 01600};

std::string asideFile() { return pathOf(kRegion) + ".aside"; }

Planted plant(Name name, const uint8_t* in) {
    const std::string path = pathOf(name);
    Planted p;
    p.kind = static_cast<Kind>(in[0] % kKinds);
    const mode_t mode = kModes[in[2] % std::size(kModes)];
    const bool foreign = (in[2] & 0x80) != 0 && ::geteuid() == 0;
    switch (p.kind) {
        case kFile:
        case kHeldFile: {
            const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            if (fd < 0) std::abort();
            p.size = kSizes[in[1] % std::size(kSizes)];
            if (::ftruncate(fd, p.size) != 0) std::abort();
            if (p.size >= 4) ::pwrite(fd, in + 3, 4, 0);
            ::fchmod(fd, mode);
            if (foreign) ::fchown(fd, 1, static_cast<gid_t>(-1));
            // Root opens a file whatever its owner bits say; others need both.
            p.usable = !foreign && (mode & 077) == 0 && (::geteuid() == 0 || (mode & 0600) == 0600);
            // The region's holder is a server marking it served; a lock's, a process holding it.
            const int operation = name == kRegion ? LOCK_SH : LOCK_EX;
            if (p.kind == kHeldFile && ::flock(fd, operation | LOCK_NB) == 0)
                p.heldFd = fd;
            else
                ::close(fd);
            break;
        }
        case kDirectory:
            ::mkdir(path.c_str(), 0700);
            p.usable = false;
            break;
        case kLink: {
            // To a private file of this user, to nothing, or to a device.
            const int fd = ::open(asideFile().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
            if (fd >= 0) {
                ::ftruncate(fd, zavo::kSharedRegionSize);
                ::close(fd);
            }
            const std::string targets[] = {asideFile(), "/nonexistent/zavo", "/dev/zero"};
            const std::string& target = targets[in[1] % 3];
            ::symlink(target.c_str(), path.c_str());
            p.usable = false;
            break;
        }
        case kFifo:
            ::mkfifo(path.c_str(), mode);
            p.usable = false;
            break;
        case kSocket: {
            const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
            ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
            ::close(fd);
            p.usable = false;
            break;
        }
        case kDevice:
            // /dev/null's numbers; only root may make it, and then it is refused as well.
            ::mknod(path.c_str(), S_IFCHR | 0600, makedev(1, 3));
            p.usable = false;
            break;
        default:
            break;
    }
    // What this user may not make (a device node but as root) is simply not there.
    struct stat st {};
    if (p.kind != kNothing && ::lstat(path.c_str(), &st) != 0) p = Planted{};
    return p;
}

void removeAll() {
    const std::string prefix = fs::path(pathOf(kRegion)).filename().string();
    const std::string stem = prefix.substr(0, prefix.size() - std::strlen(zavo::kSharedRegionName));
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(zavo::kSharedDirectory, error))
        if (entry.path().filename().string().rfind(stem, 0) == 0) fs::remove_all(entry.path(), error);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    zavo::fuzz::prepareEnvironment();
    removeAll();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < kBytesPerName * kNames) return 0;
    Planted planted[kNames];
    for (int n = 0; n < kNames; ++n)
        planted[n] = plant(static_cast<Name>(n), data + n * kBytesPerName);
    const Planted& region = planted[kRegion];
    // The server maps the whole object, and only one that holds the region.
    const bool regionFits = region.kind == kNothing ||
                            (region.size >= static_cast<off_t>(zavo::kSharedRegionSize) &&
                             region.size <= (off_t{1} << 40));

    {
        zavo::ZavoServer server(nullptr, 0);
        if (server.region() != nullptr && !region.usable) std::abort();
        if (region.usable && regionFits && server.region() == nullptr) std::abort();

        // A client's opens while the server is up.
        zavo::SharedMemory view;
        if (view.map(zavo::kSharedRegionName, zavo::kSharedRegionSize) != nullptr &&
            !region.usable)
            std::abort();
        zavo::isSharedMemoryServed(zavo::kSharedRegionName);
        zavo::sectionObjectId(zavo::kSharedRegionName);
        const std::string slotEvent = zavo::slotEventName(zavo::SlotEvent::ProcessRequest, 0);
        const zavo::EventHandle event = zavo::Signal::createEvent(slotEvent);
        if (event != zavo::kNoEvent) {
            if (!planted[kSlotEvent].usable) std::abort();
            zavo::Signal::signal(event);
            zavo::Signal::signalAndWait(event, 0);
            zavo::Signal::closeEvent(event);
        }
        zavo::eventObjectId(slotEvent);
        for (const char* name : {zavo::kRequestEventName, zavo::kProcessReplyEventName}) {
            zavo::Signal global;
            const Planted& p = planted[name == zavo::kRequestEventName ? kRequestEvent : kReplyEvent];
            if (global.create(name) && !p.usable) std::abort();
        }

        zavo::SlotLock lock;
        const zavo::SlotLockResult locked = lock.acquire(0, 0);
        const Planted& slotLock = planted[kSlotLock];
        if (locked == zavo::SlotLockResult::Acquired && (!slotLock.usable || slotLock.heldFd >= 0))
            std::abort();
        zavo::LockWatch watch;
        if (watch.open(zavo::slotLockName(0)) && !slotLock.usable) std::abort();
        watch.state();

        const Planted& instance = planted[kInstanceLock];
        const zavo::InstanceState state = zavo::probeInstanceLock(zavo::kInstanceLockName);
        if (state != zavo::InstanceState::Unusable && !instance.usable) std::abort();
        if (state == zavo::InstanceState::Running && instance.heldFd < 0) std::abort();
    }
    for (const Planted& p : planted)
        if (p.heldFd >= 0) ::close(p.heldFd);
    removeAll();
    return 0;
}
