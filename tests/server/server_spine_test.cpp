// The server's construction, its request loop and the region it publishes.

#include <cstddef>
#include <cstring>

#include "tests/support/server_fixture.h"

namespace zavo::test {
namespace {

using Spine = ServerFixture;

TEST(SharedRegionLayout, SampleAreasAddressAsTheFormatSays) {
    // The compiler's own addressing of the typed view (a member access through a null
    // pointer would be undefined).
    EXPECT_EQ(offsetof(SharedRegion, inputSamples[1][127][0]), 142612808u);
    // Slot 15 sits 15 slot sizes past the first slot, and the element inside it adds its half and
    // channel terms, so a wrong stride in any dimension shifts the sum.
    EXPECT_EQ(offsetof(SharedRegion, slots[15].outputSamples[1][3][0]),
              26056u + 15 * 8389432 + 820 + 4194304 + 3 * 32768);
    // The slots start at 26056 and are 8389432 bytes each: 26056 + 16 × 8389432 = 134256968, the
    // end of slot 15.
    EXPECT_EQ(offsetof(SharedRegion, slots[15]) + sizeof(ClientSlot), 134256968u);
}

TEST_F(Spine, ZeroesARegionThatAlreadyExisted) {
    SharedMemory earlier;
    auto* bytes = static_cast<uint8_t*>(earlier.map(kSharedRegionName, kSharedRegionSize));
    ASSERT_NE(bytes, nullptr);
    // The first byte, 256 bytes into slot 0, the first byte after slot 15 and the region's last
    // byte.
    const size_t offsets[] = {0, 26056 + 256, 134256968, kSharedRegionSize - 1};
    for (size_t o : offsets) bytes[o] = 0xAB;

    startServer();
    for (size_t o : offsets) EXPECT_EQ(bytes[o], 0) << "offset " << o;
    EXPECT_EQ(server().attachedClientCount(), 0);
}

TEST_F(Spine, RequestLoopServesARequestAtOnceAndIdlesOncePerSecond) {
    startServer();
    ClientSlot& slot = region().slots[4];
    sharedStore(slot.eventNumber, 4);
    sharedStore(slot.keepAlive, 0);
    // inUse is stored after the fields the loop reads for a slot in use.
    sharedStore(slot.inUse, 1);
    sharedStore(slot.command, static_cast<int32_t>(kCommandNoAction));
    Signal request(kRequestEventName);
    ASSERT_TRUE(request.signal());

    // A request makes a pass with no elapsed time.
    ASSERT_TRUE(waitFor([&] { return sharedLoad(slot.command) == 0; }, 900));
    EXPECT_EQ(sharedLoad(slot.keepAlive), 0);

    // Without requests, each 1000 ms time-out subtracts 1000.
    ASSERT_TRUE(waitFor([&] { return sharedLoad(slot.keepAlive) <= -2000; }, 5000));
    // Only whole idle passes subtract, so keepAlive stays a multiple of 1000: -2000 after two.
    EXPECT_EQ(sharedLoad(slot.keepAlive) % 1000, 0);
}

TEST_F(Spine, ARegionTooSmallToBeTheFormatIsReportedAndNothingIsServed) {
    SharedMemory squatter;
    // A 4096-byte object under the region's name is already there when the server starts.
    ASSERT_NE(squatter.map(kSharedRegionName, 4096), nullptr);
    startServer();
    EXPECT_EQ(server().region(), nullptr);
    EXPECT_EQ(logCount("*** ERROR: ZAVO Server could not aquire shared memory!"), 1);
    EXPECT_EQ(server().attachedClientCount(), 0);
    EXPECT_FALSE(server().serving());
}

TEST_F(Spine, DriverNameKeeps254CharactersAndAlwaysEndsThere) {
    const std::string exact(254, 'n');
    startServer(exact.c_str());
    EXPECT_EQ(server().driverName(), exact);
    // 300 characters are cut to the first 254.
    EXPECT_TRUE(server().setDriverName(std::string(300, 'm').c_str()));
    EXPECT_EQ(server().driverName(), std::string(254, 'm'));
}

}  // namespace
}  // namespace zavo::test
