// What the plug-ins share in plugins/common, tested on its own: the refusals of a buffer
// request with the texts the host shows, the buffer set, the sample position that the host
// reads while the device publishes it, and the time record.

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "plugins/common/buffer_request.h"
#include "plugins/common/channel_buffers.h"
#include "plugins/common/host_callbacks.h"
#include "plugins/common/sample_position.h"
#include "plugins/common/time_record.h"

namespace zavo::plugin {
namespace {

// plainSwitch ignores its arguments; kCallbacks fills only the plain switch entry, and the
// accepted cases below show that this is enough for checkCallbacks to pass.
void plainSwitch(int32_t, int32_t) {}
const DriverCallbacks kCallbacks = {plainSwitch, nullptr, nullptr, nullptr};

// The shared checks in the order the drivers make them, for a device of 4 inputs, 2 outputs.
std::optional<std::string> refusal(std::vector<BufferInfo>* infos, int32_t count,
                                   const DriverCallbacks* callbacks, RequestedChannels* requested) {
    // An empty vector becomes a null list. With count 1 that is the "no list" refusal; with count
    // 0 the "empty request" case is accepted. The checks run in a fixed order and the first
    // refusal is returned, so a bad list is reported before missing callbacks, and both before any
    // channel check. With 4 inputs and 2 outputs, valid indices are inputs 0..3 and outputs 0..1.
    BufferInfo* list = infos->empty() ? nullptr : infos->data();
    if (auto text = checkRequestList(list, count)) return text;
    if (auto text = checkCallbacks(callbacks)) return text;
    return checkChannels(list, count, 4, 2, requested);
}

// Before the checks, each entry's two buffer addresses are set to a local's address. Afterwards
// they must all be null, whether the request was refused or accepted. In the "no callbacks" case
// only checkRequestList and checkCallbacks run, so clearing cannot depend on reaching
// checkChannels.
TEST(BufferRequest, RefusesWithTheTextsTheHostShowsAndLeavesNoAddressBehind) {
    // refused holds the exact text the host shows, or nullopt when the request must be accepted;
    // what labels a failing case.
    struct Case {
        const char* what;
        std::vector<BufferInfo> infos;
        int32_t count;
        bool withCallbacks;
        std::optional<std::string> refused;
    };
    // Each entry is {isInput, channel, buffers}. In "output beyond the last", the valid input 3
    // comes first and output 2 is named. In "channel twice", input 1 does not clash with output 1,
    // so only the third entry, a second output 1, repeats.
    const std::vector<Case> cases = {
        {"negative count", {}, -1, true, "createBuffers: bad request list"},
        {"no list", {}, 1, true, "createBuffers: bad request list"},
        {"no callbacks", {{1, 0, {}}}, 1, false, "createBuffers: no callbacks"},
        {"input beyond the last", {{1, 4, {}}}, 1, true, "createBuffers: no input 4"},
        {"negative output", {{0, -1, {}}}, 1, true, "createBuffers: no output -1"},
        {"output beyond the last", {{1, 3, {}}, {0, 2, {}}}, 2, true, "createBuffers: no output 2"},
        {"channel twice",
         {{0, 1, {}}, {1, 1, {}}, {0, 1, {}}},
         3,
         true,
         "createBuffers: channel requested twice"},
        {"empty request", {}, 0, true, std::nullopt},
        {"every channel once", {{1, 3, {}}, {0, 1, {}}, {1, 0, {}}}, 3, true, std::nullopt},
    };
    // Each case is copied out of the const list because its entries are written to.
    for (Case c : cases) {
        // The marker's address serves only as a non-null value that the checks must remove.
        int marker = 0;
        for (BufferInfo& b : c.infos) b.buffers[0] = b.buffers[1] = &marker;
        RequestedChannels requested;
        EXPECT_EQ(refusal(&c.infos, c.count, c.withCallbacks ? &kCallbacks : nullptr, &requested),
                  c.refused)
            << c.what;
        for (const BufferInfo& b : c.infos) {
            EXPECT_EQ(b.buffers[0], nullptr) << c.what;
            EXPECT_EQ(b.buffers[1], nullptr) << c.what;
        }
    }
}

// requested holds one flag per device channel of each direction. Inputs 3 and 0 give {1,0,0,1},
// and output 1 gives {0,1}.
TEST(BufferRequest, FlagsEveryRequestedChannelOfItsDirection) {
    std::vector<BufferInfo> infos = {{1, 3, {}}, {0, 1, {}}, {1, 0, {}}};
    RequestedChannels requested;
    ASSERT_EQ(refusal(&infos, 3, &kCallbacks, &requested), std::nullopt);
    EXPECT_EQ(requested.inputs, (std::vector<uint8_t>{1, 0, 0, 1}));
    EXPECT_EQ(requested.outputs, (std::vector<uint8_t>{0, 1}));
}

// The device has 4 inputs and 3 outputs. checkChannels fills requested, which allocate then uses;
// width gives bytes per sample by direction only.
TEST(ChannelBuffers, HandsOutZeroedHalvesInRequestOrderAndClearsThemAgain) {
    ChannelBuffers buffers;
    buffers.setChannels(4, 3);
    std::vector<BufferInfo> infos = {{0, 2, {}}, {1, 3, {}}, {0, 0, {}}, {1, 1, {}}};
    RequestedChannels requested;
    ASSERT_EQ(checkChannels(infos.data(), 4, 4, 3, &requested), std::nullopt);
    constexpr int32_t kFrames = 64;
    // Inputs 3 bytes a sample, outputs 2: the halves must follow each channel's width.
    const auto width = [](bool input, int32_t) { return input ? 3 : 2; };
    ASSERT_TRUE(buffers.allocate(infos.data(), 4, kFrames, requested, width));

    for (const BufferInfo& b : infos) {
        // A half holds kFrames samples of the entry's width: 64 × 3 = 192 bytes for an input, 64 ×
        // 2 = 128 for an output. The second half starts right after the first, and both start
        // zeroed.
        const size_t halfBytes = kFrames * (b.isInput != 0 ? 3u : 2u);
        auto* first = static_cast<uint8_t*>(b.buffers[0]);
        auto* second = static_cast<uint8_t*>(b.buffers[1]);
        ASSERT_NE(first, nullptr);
        EXPECT_EQ(second, first + halfBytes);
        const std::vector<uint8_t> zeros(2 * halfBytes, 0);
        EXPECT_EQ(std::memcmp(first, zeros.data(), zeros.size()), 0);
    }
    // inputs() follows request order: input 3 from entry 1, then input 1 from entry 3, so
    // inputs()[1] shares entry 3's first half.
    ASSERT_EQ(buffers.inputs().size(), 2u);
    EXPECT_EQ(buffers.inputs()[0].channel, 3);
    EXPECT_EQ(buffers.inputs()[1].channel, 1);
    EXPECT_EQ(buffers.inputs()[1].half[0], infos[3].buffers[0]);
    ASSERT_EQ(buffers.outputs().size(), 2u);
    // outputIndex gives an output's place in outputs(). Output 2, requested first, is 0; output 0
    // is 1. Output 1 was never requested and 3 is beyond the device, so both give -1.
    EXPECT_EQ(buffers.outputIndex(0), 1);
    EXPECT_EQ(buffers.outputIndex(1), -1);
    EXPECT_EQ(buffers.outputIndex(2), 0);
    EXPECT_EQ(buffers.outputIndex(3), -1);  // no such output
    EXPECT_EQ(buffers.outputs()[1].half[1], infos[2].buffers[1]);
    // isActive is 1 only for a channel requested in that direction; input 1 and output 1 are told
    // apart.
    EXPECT_EQ(buffers.isActive(true, 1), 1);
    EXPECT_EQ(buffers.isActive(true, 2), 0);
    EXPECT_EQ(buffers.isActive(false, 2), 1);
    EXPECT_EQ(buffers.isActive(false, 1), 0);

    // After clear, both lists are empty and no channel counts as active or has an output index.
    buffers.clear();
    EXPECT_TRUE(buffers.inputs().empty());
    EXPECT_TRUE(buffers.outputs().empty());
    EXPECT_EQ(buffers.outputIndex(0), -1);
    EXPECT_EQ(buffers.isActive(true, 3), 0);
    EXPECT_EQ(buffers.isActive(false, 0), 0);
}

// Each published pair is (n, 3n + 1): a reader that ever sees another pair saw a torn one.
TEST(SamplePosition, AReaderNeverSeesHalfAPublish) {
    // The device thread publishes (n, 3n + 1) for n = 1, 2, ... until stopped.
    SamplePosition position;
    std::atomic<bool> stop{false};
    uint64_t published = 0;
    std::thread device([&] {
        while (!stop.load(std::memory_order_relaxed)) {
            ++published;
            position.publish(published, static_cast<int64_t>(3 * published + 1));
        }
    });
    while (position.frames() == 0) std::this_thread::yield();
    // Each read joins the high and low words of both values; a stamp other than 3f + 1 counts as
    // torn, and a frame count below the last read counts as backwards.
    uint64_t last = 0, torn = 0, backwards = 0;
    constexpr int kReads = 2000000;
    for (int i = 0; i < kReads; ++i) {
        WideValue frames{}, stamp{};
        position.read(&frames, &stamp);
        const uint64_t f = (uint64_t{frames.high} << 32) | frames.low;
        const uint64_t s = (uint64_t{stamp.high} << 32) | stamp.low;
        if (s != 3 * f + 1) ++torn;
        if (f < last) ++backwards;
        last = f;
    }
    stop.store(true);
    device.join();
    EXPECT_EQ(torn, 0u) << "of " << kReads << " reads";
    EXPECT_EQ(backwards, 0u);
    // After join, the last publish is the one frames() must return.
    EXPECT_EQ(position.frames(), published);
}

// timeRecord takes the position first and the stamp second. Position 0x0000000A00000002 becomes
// high 10, low 2, and the stamp becomes 7 and 5. The rate occupies driverData bytes 0 to 7 and the
// count bytes 8 to 15; every other byte stays zero.
TEST(TimeRecord, CarriesStampAndPositionHighWordFirstAndTheDriversRateAndCount) {
    const TimeInfoRecord time =
        timeRecord(0x0000000A00000002ull, 0x0000000700000005ll, 48000.0, 0x1122334455667788ull);
    EXPECT_EQ(time.systemTime.high, 7u);
    EXPECT_EQ(time.systemTime.low, 5u);
    EXPECT_EQ(time.samplePosition.high, 10u);
    EXPECT_EQ(time.samplePosition.low, 2u);
    double rate = 0;
    uint64_t count = 0;
    std::memcpy(&rate, time.driverData, sizeof rate);
    std::memcpy(&count, time.driverData + 8, sizeof count);
    EXPECT_EQ(rate, 48000.0);
    EXPECT_EQ(count, 0x1122334455667788ull);
    for (size_t i = 16; i < sizeof time.driverData; ++i) EXPECT_EQ(time.driverData[i], 0) << i;
    for (uint8_t byte : time.moreDriverData) EXPECT_EQ(byte, 0);
}

// What the host's switch entry points received, for the switch tests below.
struct Seen {
    int plain = 0;
    int timed = 0;
    uint64_t position = 0;
};
// The switch entry points are plain function pointers with no context argument, so they record
// into this global, which each case resets.
Seen seen;
void countPlain(int32_t, int32_t) {
    ++seen.plain;
}
TimeInfoRecord* countTimed(TimeInfoRecord* time, int32_t, int32_t) {
    ++seen.timed;
    seen.position = (uint64_t{time->samplePosition.high} << 32) | time->samplePosition.low;
    return time;
}

// The timed entry runs only when a record is sent and the host supplies a timed entry; otherwise
// the plain one runs once. The position 256 comes from timeRecord's first argument, and it stays 0
// when the plain entry is used.
TEST(HostCallbacks, TheSwitchTakesTheRecordOnlyWhenSentAndTaken) {
    struct Case {
        const char* what;
        bool hostTakesRecords;
        bool withTime;
        int plain, timed;
    };
    const Case cases[] = {
        {"record sent and taken", true, true, 0, 1},
        {"record not sent", true, false, 1, 0},
        {"record not taken", false, true, 1, 0},
    };
    for (const Case& c : cases) {
        // A fresh holder has no callbacks, set makes them current, and clear removes them again.
        HostCallbacks holder;
        EXPECT_FALSE(holder.current().has_value()) << c.what;
        holder.set({countPlain, nullptr, nullptr, c.hostTakesRecords ? countTimed : nullptr});
        const std::optional<DriverCallbacks> host = holder.current();
        ASSERT_TRUE(host.has_value()) << c.what;
        seen = {};
        switchBuffers(*host, 1, c.withTime, [] { return timeRecord(256, 1, 48000.0, 0); });
        EXPECT_EQ(seen.plain, c.plain) << c.what;
        EXPECT_EQ(seen.timed, c.timed) << c.what;
        EXPECT_EQ(seen.position, c.timed > 0 ? 256u : 0u) << c.what;
        holder.clear();
        EXPECT_FALSE(holder.current().has_value()) << c.what;
    }
}

}  // namespace
}  // namespace zavo::plugin
