// Whatever lies already under a name that the server or its clients open (the region, the two
// global events, the instance lock): an empty or huge sparse file, a directory, a link, a
// FIFO, a file others may read (another user's objects: foreign_user_test.cpp). Only a regular
// file of this user that grants nothing to others is used; anything else is refused, with the
// reason, by the server and by a client, neither of which crashes or hangs (a client waits out
// the time a server may take to start before it gives up on the region).

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/instance_lock.h"
#include "platform/object_names.h"
#include "tests/support/server_fixture.h"

namespace zavo::test {
namespace {

namespace fs = std::filesystem;

enum class Name { Region, RequestEvent, ReplyEvent, InstanceLock };
enum class Kind { Empty, Sparse, Directory, Link, Fifo, Open };

std::string pathOf(Name name) {
    switch (name) {
        case Name::Region:
            return std::string(kSharedDirectory) + *sharedMemoryObjectName(kSharedRegionName);
        case Name::RequestEvent:
            return std::string(kSharedDirectory) + *eventObjectName(kRequestEventName);
        case Name::ReplyEvent:
            return std::string(kSharedDirectory) + *eventObjectName(kProcessReplyEventName);
        case Name::InstanceLock:
            break;
    }
    return *lockFilePath(kInstanceLockName);
}

// A private regular file of this user, of `size` bytes.
void privateFile(const std::string& path, off_t size) {
    std::ofstream(path).close();
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
    ASSERT_EQ(::truncate(path.c_str(), size), 0);
}

void plant(Kind kind, const std::string& path) {
    ::unlink(path.c_str());
    switch (kind) {
        case Kind::Empty:
            return privateFile(path, 0);
        case Kind::Sparse:
            return privateFile(path, off_t{1} << 62);  // more than any process can map
        case Kind::Directory:
            ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
            return;
        case Kind::Link:
            privateFile(path + ".target", kSharedRegionSize);
            ASSERT_EQ(::symlink((path + ".target").c_str(), path.c_str()), 0);
            return;
        case Kind::Fifo:
            ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
            return;
        case Kind::Open:
            privateFile(path, kSharedRegionSize);
            ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
            return;
    }
}

const char* nameTitle(Name name) {
    constexpr const char* titles[] = {"Region", "RequestEvent", "ReplyEvent", "InstanceLock"};
    return titles[static_cast<int>(name)];
}
const char* kindTitle(Kind kind) {
    constexpr const char* titles[] = {"Empty", "Sparse", "Directory", "Link", "Fifo", "Open"};
    return titles[static_cast<int>(kind)];
}

class PlantedObjects : public ServerFixture,
                       public ::testing::WithParamInterface<std::tuple<Name, Kind>> {
protected:
    void TearDown() override {
        ServerFixture::TearDown();
        std::error_code error;
        fs::remove_all(planted_, error);
        fs::remove(planted_ + ".target", error);
    }
    std::string planted_;
};

using PlantedObjectsSlotEvent = ServerFixture;

TEST_P(PlantedObjects, OnlyAPrivateRegularFileIsUsedAndAnythingElseIsRefused) {
    const auto [name, kind] = GetParam();
    planted_ = pathOf(name);
    plant(kind, planted_);
    if (HasFatalFailure()) return;
    // An empty or sparse file of this user is a usable event or lock; no region is usable:
    // an empty one holds nothing, and the sparse one is too big to map.
    const bool usable = (kind == Kind::Empty || kind == Kind::Sparse) && name != Name::Region;

    ZavoServer& s = startServer();
    EXPECT_EQ(s.region() == nullptr, name == Name::Region);
    EXPECT_EQ(s.serving(), name != Name::Region);
    const std::string eventName = name == Name::RequestEvent ? kRequestEventName
                                                             : kProcessReplyEventName;
    const bool eventPlanted = name == Name::RequestEvent || name == Name::ReplyEvent;
    EXPECT_EQ(logCount("*** ERROR: ZAVO Server could not create its event \"" + eventName + "\"!"),
              eventPlanted && !usable ? 1 : 0);

    if (name == Name::InstanceLock) {
        // The server's lock went with the name: the planted object is all a client finds.
        std::string problem;
        EXPECT_EQ(acquireInstanceLock(kInstanceLockName, &problem) == InstanceLockResult::Acquired,
                  usable);
        if (!usable) {
            EXPECT_NE(problem.find(planted_), std::string::npos) << problem;
        }
    }

    // A client that hung would leave no line (runClient reads for 10 s at most).
    const auto lines = runClient("planted", {"--timeout", "300", "attach", "detach"});
    ASSERT_FALSE(lines.empty());
    if (usable) {
        EXPECT_EQ(lines[0], "attach 0 0");
    } else {
        EXPECT_NE(lines[0].rfind("attach 0 ", 0), 0u) << lines[0];
    }
}

INSTANTIATE_TEST_SUITE_P(
    Names, PlantedObjects,
    ::testing::Combine(::testing::Values(Name::Region, Name::RequestEvent, Name::ReplyEvent,
                                         Name::InstanceLock),
                       ::testing::Values(Kind::Empty, Kind::Sparse, Kind::Directory, Kind::Link,
                                         Kind::Fifo, Kind::Open)),
    [](const auto& info) {
        return std::string(nameTitle(std::get<0>(info.param))) + kindTitle(std::get<1>(info.param));
    });

// An object that others may read under the name of slot 0's request event (what another
// user's would be, too): the server says so, naming the object and its owner, and a client
// passes the slot by and takes the next.
TEST_F(PlantedObjectsSlotEvent, AClientPassesTheSlotByAndTheServerNamesTheObject) {
    const std::string path = std::string(kSharedDirectory) +
                             *eventObjectName(slotEventName(SlotEvent::ServerRequest, 0));
    plant(Kind::Open, path);
    ASSERT_FALSE(HasFatalFailure());
    startServer();
    const std::string named = "*** ERROR: the event \"ZAVOS2C0Request\" of client slot 0 cannot be "
                              "used, so clients pass the slot by: " +
                              path + " is a regular file of ";
    ASSERT_TRUE(waitFor([&] {
        for (const std::string& line : logLines())
            if (line.rfind(named, 0) == 0 && line.find("with mode 0644") != std::string::npos)
                return true;
        return false;
    })) << ::testing::PrintToString(logLines());
    const auto lines = runClient("passing", {"attach", "detach"});
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "attach 0 1");
    // Said once while the object lies there.
    std::this_thread::sleep_for(std::chrono::milliseconds(kNameCheckMs + 200));
    int said = 0;
    for (const std::string& line : logLines()) said += line.rfind(named, 0) == 0;
    EXPECT_EQ(said, 1);
    ::unlink(path.c_str());
}

}  // namespace
}  // namespace zavo::test
