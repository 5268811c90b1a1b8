// The client library in this process against a server process of its own (the bundled
// simulator as its driver): wanted channels the driver lacks, the texts of failed calls, and
// the host's calls that meet the library's own threads.

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/shared_memory.h"
#include "protocol/shared_region.h"
#include "tests/support/server_fixture.h"
#include "zavo/zavo_client.h"

namespace zavo::test {
namespace {

using namespace std::chrono_literals;

class ClientLibrary : public ServerFixture {
protected:
    ClientLibrary() : ServerFixture(ServerRole::WhenStarted) {}
    void TearDown() override {
        library_.clear();  // before the server goes
        ServerFixture::TearDown();
    }

    // A server process with the settings written so far; true once it serves.
    bool serve() {
        ChildProcess& s = serverProcess();
        return expectServerLine(s, "ready") >= 0;
    }

    // A client of this process, attached; destroyed at the end of the test.
    ZavoClient* attached(const char* name) {
        ZavoClientOptions options;
        zavo_client_default_options(&options);
        options.name = name;
        options.startServer = 0;
        library_.emplace_back(zavo_client_create(&options), &zavo_client_destroy);
        ZavoClient* c = library_.back().get();
        EXPECT_EQ(zavo_client_attach(c), ZAVO_OK) << zavo_client_last_error(c);
        return c;
    }

    static int32_t setChannels(ZavoClient* c, const std::vector<int32_t>& in,
                               const std::vector<int32_t>& out) {
        return zavo_client_set_channels(c, in.data(), static_cast<int32_t>(in.size()),
                                        out.data(), static_cast<int32_t>(out.size()));
    }
    static std::string error(ZavoClient* c) { return zavo_client_last_error(c); }

private:
    std::vector<std::unique_ptr<ZavoClient, void (*)(ZavoClient*)>> library_;
};

bool says(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// The channel counts the process callback was last handed.
struct Counts {
    std::atomic<int32_t> inputs{-1};
    std::atomic<int32_t> outputs{-1};
};

void noteCounts(void* user, const float* const*, int32_t inputCount, float* const*,
                int32_t outputCount, int32_t) {
    auto* counts = static_cast<Counts*>(user);
    counts->inputs = inputCount;
    counts->outputs = outputCount;
}

TEST_F(ClientLibrary, WantedChannelsTheDriverLacksAreRefusedNamingTheChannel) {
    setSetting("inputs", "2");
    setSetting("outputs", "4");
    ASSERT_TRUE(serve());
    ZavoClient* c = attached("wanting");
    Counts counts;
    zavo_client_set_process_callback(c, noteCounts, &counts);
    ASSERT_EQ(setChannels(c, {1}, {3}), ZAVO_OK) << error(c);

    struct Case {
        std::vector<int32_t> in, out;
        const char* channel;
        const char* driverHas;
    };
    const Case cases[] = {
        {{0, 2}, {}, "input channel 2", "2 input channels"},
        {{}, {1, 4}, "output channel 4", "4 output channels"},
        {{1}, {0, 3, 127}, "output channel 127", "4 output channels"},
    };
    for (const Case& k : cases) {
        EXPECT_EQ(setChannels(c, k.in, k.out), ZAVO_E_INVALID) << k.channel;
        const std::string text = error(c);
        EXPECT_TRUE(says(text, k.channel) && says(text, k.driverHas)) << text;
    }

    // A refused list changes nothing: the last good one is what the host is handed.
    ASSERT_EQ(zavo_client_start(c), ZAVO_OK) << error(c);
    EXPECT_TRUE(waitFor([&] { return counts.inputs == 1 && counts.outputs == 1; }))
        << counts.inputs << " " << counts.outputs;
    EXPECT_EQ(zavo_client_stop(c), ZAVO_OK);
    EXPECT_EQ(zavo_client_detach(c), ZAVO_OK);
}

TEST_F(ClientLibrary, ChannelsADriverLostAtAResetAreRefusedAtTheLatestAtStart) {
    setSetting("outputs", "4");
    ASSERT_TRUE(serve());
    const ZavoResetCallback noteStatus = [](void* user, int32_t status) {
        static_cast<std::atomic<int32_t>*>(user)->store(status);
    };
    ZavoClient* c = attached("changed");
    std::atomic<int32_t> resetStatus{1};
    zavo_client_set_reset_callback(c, noteStatus, &resetStatus);
    // Another client keeps buffers made across the resets, so that the device can ask again
    // (it asks only while buffers exist).
    ZavoClient* steady = attached("steady");
    std::atomic<int32_t> steadyStatus{1};
    zavo_client_set_reset_callback(steady, noteStatus, &steadyStatus);
    ASSERT_EQ(setChannels(steady, {}, {0}), ZAVO_OK) << error(steady);
    ASSERT_EQ(setChannels(c, {}, {1, 3}), ZAVO_OK) << error(c);
    ASSERT_EQ(zavo_client_start(c), ZAVO_OK) << error(c);

    SharedMemory memory;
    void* base = memory.map(kSharedRegionName, kSharedRegionSize);
    ASSERT_NE(base, nullptr);
    auto started = [&] { return sharedLoad(regionAt(base)->slots[zavo_client_slot(c)].started); };
    // The device comes back from a reset with this many outputs; the client's reset status.
    auto resetWith = [&](const char* outputs) {
        setSetting("outputs", outputs);
        resetStatus = 1;
        steadyStatus = 1;
        EXPECT_EQ(control("reset"), "reset -> 1");
        EXPECT_TRUE(waitFor([&] { return resetStatus != 1 && steadyStatus != 1; }));
        EXPECT_EQ(steadyStatus, ZAVO_OK) << error(steady);
        return resetStatus.load();
    };

    EXPECT_EQ(resetWith("2"), ZAVO_E_INVALID);
    std::string text = error(c);
    EXPECT_TRUE(says(text, "output channel 3") && says(text, "2 output channels")) << text;
    // Left stopped: it would play output 1 and lose output 3.
    EXPECT_EQ(started(), 0);
    // The channel back, the client is started again as the host had it.
    EXPECT_EQ(resetWith("4"), ZAVO_OK) << error(c);
    EXPECT_EQ(started(), 1);

    EXPECT_EQ(resetWith("2"), ZAVO_E_INVALID);
    EXPECT_EQ(zavo_client_start(c), ZAVO_E_INVALID);
    text = error(c);
    EXPECT_TRUE(says(text, "output channel 3") && says(text, "2 output channels")) << text;

    // Channels the driver has are taken again, and the client starts.
    ASSERT_EQ(setChannels(c, {}, {1}), ZAVO_OK) << error(c);
    EXPECT_EQ(zavo_client_start(c), ZAVO_OK) << error(c);
    EXPECT_EQ(started(), 1);
    EXPECT_EQ(zavo_client_stop(c), ZAVO_OK);
    EXPECT_EQ(zavo_client_detach(c), ZAVO_OK);
    EXPECT_EQ(zavo_client_detach(steady), ZAVO_OK);
}

TEST_F(ClientLibrary, EveryFailedCallLeavesItsOwnTextNeverAnOlderOne) {
    setSetting("failCreateBuffers", "1");
    ASSERT_TRUE(serve());
    ZavoClient* c = attached("refused");
    ZavoChannelFacts channelFacts;
    struct Case {
        const char* call;
        std::function<int32_t()> run;
        int32_t code;
        const char* says;
    };
    const Case cases[] = {
        {"can_sample_rate", [&] { return zavo_client_can_sample_rate(c, 12345); },
         ZAVO_E_REFUSED, "CanSampleRate"},
        {"set_sample_rate", [&] { return zavo_client_set_sample_rate(c, 12345); },
         ZAVO_E_REFUSED, "SetSampleRate"},
        {"set_clock_source", [&] { return zavo_client_set_clock_source(c, 5); }, ZAVO_E_REFUSED,
         "SetClockSource"},
        {"set_channels", [&] { return setChannels(c, {0}, {0}); }, ZAVO_E_REFUSED,
         "CreateBuffers"},
        {"start", [&] { return zavo_client_start(c); }, ZAVO_E_REFUSED, "Start"},
        {"channel_facts", [&] { return zavo_client_channel_facts(c, 0, 128, &channelFacts); },
         ZAVO_E_INVALID, "channel 128"},
        {"driver_facts", [&] { return zavo_client_driver_facts(c, nullptr); }, ZAVO_E_INVALID,
         "facts"},
        {"future", [&] { return zavo_client_future(c, 3, nullptr, 4, nullptr); },
         ZAVO_E_INVALID, "block"},
    };
    for (const Case& k : cases) {
        // An older failure with a text of its own comes first.
        ASSERT_EQ(setChannels(c, {-1}, {}), ZAVO_E_INVALID);
        const std::string older = error(c);
        EXPECT_EQ(k.run(), k.code) << k.call;
        const std::string text = error(c);
        EXPECT_NE(text, older) << k.call;
        EXPECT_TRUE(says(text, k.says)) << k.call << ": " << text;
        // After a good open the driver's status text tells nothing: it is not passed on.
        EXPECT_FALSE(says(text, "open fails")) << k.call << ": " << text;
    }
    EXPECT_EQ(zavo_client_detach(c), ZAVO_OK);
}

// What a callback set by the test saw: it counts its calls and that it got its own pair.
struct Seen {
    char tag;
    std::atomic<int>* torn;
    std::atomic<int> rates{0};
    std::atomic<int> messages{0};
    std::atomic<int> cycles{0};
};

template <char Tag>
Seen* own(void* user) {
    auto* seen = static_cast<Seen*>(user);
    if (seen->tag != Tag) ++*seen->torn;
    return seen;
}
template <char Tag>
void onRate(void* user, double) {
    ++own<Tag>(user)->rates;
}
template <char Tag>
int32_t onMessage(void* user, int32_t) {
    ++own<Tag>(user)->messages;
    return 1;
}
template <char Tag>
void onReset(void* user, int32_t) {
    own<Tag>(user);
}
template <char Tag>
void onServer(void* user, int32_t) {
    own<Tag>(user);
}
template <char Tag>
void onProcess(void* user, const float* const*, int32_t, float* const*, int32_t, int32_t) {
    ++own<Tag>(user)->cycles;
}

template <char Tag>
void setAll(ZavoClient* c, Seen* seen) {
    zavo_client_set_rate_callback(c, onRate<Tag>, seen);
    zavo_client_set_message_callback(c, onMessage<Tag>, seen);
    zavo_client_set_reset_callback(c, onReset<Tag>, seen);
    zavo_client_set_server_callback(c, onServer<Tag>, seen);
    zavo_client_set_process_callback(c, onProcess<Tag>, seen);
}

TEST_F(ClientLibrary, CallbacksMayBeChangedWhileNotificationsArrive) {
    ASSERT_TRUE(serve());
    std::atomic<int> torn{0};
    Seen a{'A', &torn};
    Seen b{'B', &torn};
    ZavoClient* c = attached("changing");
    setAll<'A'>(c, &a);
    ASSERT_EQ(setChannels(c, {0}, {0}), ZAVO_OK) << error(c);
    ASSERT_EQ(zavo_client_start(c), ZAVO_OK) << error(c);

    std::atomic<bool> changing{true};
    std::thread changer([&] {
        for (bool first = false; changing; first = !first) {
            if (first)
                setAll<'A'>(c, &a);
            else
                setAll<'B'>(c, &b);
            std::this_thread::sleep_for(100us);
        }
    });
    // Every change of rate is announced once; driver messages come from the device's side.
    constexpr int kRateChanges = 20;
    for (int i = 0; i < kRateChanges; ++i)
        ASSERT_EQ(zavo_client_set_sample_rate(c, i % 2 == 0 ? 44100 : 48000), ZAVO_OK)
            << error(c);
    constexpr int kMessages = 3;
    for (int i = 0; i < kMessages; ++i) EXPECT_EQ(control("message 12 0"), "message 12 0 -> 1");
    EXPECT_TRUE(waitFor([&] { return a.rates + b.rates == kRateChanges; }))
        << a.rates + b.rates;
    changing = false;
    changer.join();

    EXPECT_EQ(torn, 0);
    EXPECT_EQ(a.rates + b.rates, kRateChanges);
    EXPECT_EQ(a.messages + b.messages, kMessages);
    EXPECT_GT(a.cycles + b.cycles, 0);
    EXPECT_EQ(zavo_client_stop(c), ZAVO_OK);
    EXPECT_EQ(zavo_client_detach(c), ZAVO_OK);
}

// Calls made by a callback on the client it belongs to.
struct Inside {
    ZavoClient* client = nullptr;
    std::atomic<bool> entered{false};
    std::atomic<bool> done{false};
    int32_t detached = ZAVO_OK;
    std::string detachText;
    std::string destroyText;
};

void detachAndDestroyInside(Inside* in) {
    if (in->entered.exchange(true)) return;
    in->detached = zavo_client_detach(in->client);
    in->detachText = zavo_client_last_error(in->client);
    zavo_client_destroy(in->client);
    in->destroyText = zavo_client_last_error(in->client);
    in->done.store(true, std::memory_order_release);
}

TEST_F(ClientLibrary, DetachAndDestroyFromTheClientsOwnCallbacksAreRefused) {
    ASSERT_TRUE(serve());
    struct Case {
        const char* thread;
        std::function<void(ZavoClient*, Inside*)> provoke;
    };
    const Case cases[] = {
        {"notification thread",
         [](ZavoClient* c, Inside* in) {
             zavo_client_set_rate_callback(
                 c, [](void* user, double) { detachAndDestroyInside(static_cast<Inside*>(user)); },
                 in);
             EXPECT_EQ(zavo_client_set_sample_rate(c, 44100), ZAVO_OK);
         }},
        {"audio thread",
         [](ZavoClient* c, Inside* in) {
             zavo_client_set_process_callback(
                 c,
                 [](void* user, const float* const*, int32_t, float* const*, int32_t, int32_t) {
                     detachAndDestroyInside(static_cast<Inside*>(user));
                 },
                 in);
             EXPECT_EQ(setChannels(c, {}, {0}), ZAVO_OK);
             EXPECT_EQ(zavo_client_start(c), ZAVO_OK);
         }},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.thread);
        Inside in;
        in.client = attached(k.thread);
        k.provoke(in.client, &in);
        ASSERT_TRUE(waitFor([&] { return in.done.load(std::memory_order_acquire); }));
        EXPECT_EQ(in.detached, ZAVO_E_INVALID);
        EXPECT_TRUE(says(in.detachText, "zavo_client_detach") && says(in.detachText, "callback"))
            << in.detachText;
        EXPECT_TRUE(says(in.destroyText, "zavo_client_destroy") &&
                    says(in.destroyText, "not destroyed"))
            << in.destroyText;
        // The client is whole and still attached; the host detaches it from its own thread.
        EXPECT_EQ(zavo_client_is_attached(in.client), 1);
        EXPECT_EQ(zavo_client_can_sample_rate(in.client, 48000), ZAVO_OK) << error(in.client);
        EXPECT_EQ(zavo_client_detach(in.client), ZAVO_OK);
    }
}

}  // namespace
}  // namespace zavo::test
