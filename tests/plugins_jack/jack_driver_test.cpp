// The JACK plug-in on its own, created through the real loader against a JACK server that
// the test runs: what it reports comes from the server, and what it refuses it explains.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>

#include "drivers/zavo_driver.h"
#include "platform/plugin_loader.h"
#include "tests/plugins_jack/jack_fixture.h"

namespace zavo::test {
namespace {

constexpr ZavoClassId kJackClassId = {
    0x6E2D9F14, 0x3B8C, 0x4A70, {0xB5, 0xE3, 0x1D, 0x4A, 0x5A, 0x4A, 0x41, 0x43}};
constexpr char kJackClassText[] = "{6E2D9F14-3B8C-4A70-B5E3-1D4A5A4A4143}";

// Each of these tests must leave the driver released, so TearDown releases it only when a test has
// not already done so itself.
class JackDriverTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp rewrites the XXXXXX in place, so pattern then names the directory it made. A
        // null result makes the ASSERT end SetUp, and the test body does not run.
        char pattern[] = "/tmp/zavo-jack-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root_ = pattern;
        ::setenv("ZAVO_REGISTRY_ROOT", root_.c_str(), 1);
    }
    void TearDown() override {
        // A test that owns a JackServer releases the driver itself and clears driver_, because its
        // server stops when that test's scope ends.
        if (driver_ != nullptr) driver_->release();
        ::unsetenv("ZAVO_REGISTRY_ROOT");
        std::filesystem::remove_all(root_);
    }
    void set(const std::string& name, const std::string& value) {
        // Each setting is its own file under the class id's text form, holding the value and a
        // newline.
        const std::string dir = root_ + "/clsid/" + kJackClassText + "/Settings";
        std::filesystem::create_directories(dir);
        std::ofstream(dir + "/" + name) << value << "\n";
    }
    ZavoDriver* create() {
        void* object = nullptr;
        // EXPECT rather than ASSERT lets this helper return a pointer; on failure object stays
        // null and the caller's checks catch it.
        EXPECT_EQ(createPluginInstance(ZAVO_JACK_LIBRARY, &kJackClassId, &kJackClassId, &object),
                  0);
        // driver_ keeps the instance so TearDown can release it if the test ends early.
        driver_ = static_cast<ZavoDriver*>(object);
        return driver_;
    }
    std::string error() {
        // Zero-filled, so the text is terminated even if getErrorMessage writes nothing.
        char text[124] = {};
        driver_->getErrorMessage(text);
        return text;
    }

    std::string root_;
    ZavoDriver* driver_ = nullptr;
};

TEST_F(JackDriverTest, WithoutARunningServerInitSaysSo) {
    set("server", "zavo-no-such-server");
    ZavoDriver* driver = create();
    ASSERT_NE(driver, nullptr);
    // init reports failure as 0 and success as 1, as in the next test.
    EXPECT_EQ(driver->init(0), 0);
    EXPECT_EQ(error(), "no JACK server 'zavo-no-such-server' is running");
}

TEST_F(JackDriverTest, TheServerDecidesRateAndSizeAndEveryChannelIsFloat) {
    // The server's period, 512 here, is what the buffer-size checks below expect.
    JackServer jack(512);
    if (!jack.up()) GTEST_SKIP() << "jackd did not come up: " << jack.log();
    set("server", jack.name());
    set("clientName", jack.client("zavo"));
    set("inputs", "3");
    set("outputs", "1");
    ZavoDriver* driver = create();
    ASSERT_EQ(driver->init(0), 1) << error();

    int32_t inputs = 0, outputs = 0;
    driver->getChannels(&inputs, &outputs);
    EXPECT_EQ(inputs, 3);
    EXPECT_EQ(outputs, 1);
    int32_t minimum = 0, maximum = 0, preferred = 0, granularity = -1;
    driver->getBufferSize(&minimum, &maximum, &preferred, &granularity);
    // The server fixes the period, so the minimum, maximum and preferred sizes all equal it and
    // the granularity is 0.
    EXPECT_EQ(minimum, 512);
    EXPECT_EQ(maximum, 512);
    EXPECT_EQ(preferred, 512);
    EXPECT_EQ(granularity, 0);
    double rate = 0;
    driver->getSampleRate(&rate);
    EXPECT_EQ(rate, 48000.0);
    EXPECT_EQ(driver->canSampleRate(48000.0), 0);
    // A rate other than the server's 48000 is refused with -3, and setSampleRate's refusal also
    // leaves an error text.
    EXPECT_EQ(driver->canSampleRate(44100.0), -3);
    EXPECT_EQ(driver->setSampleRate(48000.0), 0);
    EXPECT_EQ(driver->setSampleRate(96000.0), -3);
    EXPECT_NE(error().find("runs at 48000 Hz"), std::string::npos) << error();
    // The output has to be complete when the buffer switch returns.
    EXPECT_EQ(driver->outputReady(), -3);
    for (int32_t isInput : {1, 0}) {
        ChannelInfoRecord info{};
        info.isInput = isInput;
        ASSERT_EQ(driver->getChannelInfo(&info), 0);
        EXPECT_EQ(info.sampleType, 19);
    }
    // Physical ports (the dummy backend's) are connected by default: their latency counts.
    int32_t in = 0, out = 0;
    driver->getLatencies(&in, &out);
    EXPECT_GE(in, 512);
    EXPECT_GE(out, 512);

    DriverCallbacks callbacks{};
    BufferInfo infos[2] = {{1, 0, {nullptr, nullptr}}, {0, 0, {nullptr, nullptr}}};
    // A size other than JACK's period fails with -1 and an error text; the same infos then succeed
    // at 512.
    EXPECT_EQ(driver->createBuffers(infos, 2, 256, &callbacks), -1);
    EXPECT_NE(error().find("JACK runs with 512 frames per period"), std::string::npos) << error();
    EXPECT_EQ(driver->createBuffers(infos, 2, 512, &callbacks), 0);
    EXPECT_NE(infos[0].buffers[0], nullptr);
    EXPECT_NE(infos[1].buffers[1], nullptr);
    EXPECT_EQ(driver->disposeBuffers(), 0);
    // This comes before jack's destructor stops the server at the end of this scope.
    driver_->release();  // before its JACK server goes
    driver_ = nullptr;
}

// A plain function is passed as the callback and it gets no user pointer, so the count lives here.
// It is atomic because the driver may call it from another thread.
std::atomic<int> resetRequests{0};

int32_t recordMessage(int32_t selector, int32_t, void*, double*) {
    if (selector == kMessageResetRequest) resetRequests.fetch_add(1);
    return 1;
}

TEST_F(JackDriverTest, APeriodChangedBeforeTheBuffersStillGivesTheToldSizeAndAReset) {
    // The period starts at 256 and is changed to 512 only after init, so the size told at init is
    // already out of date.
    JackServer jack(256);
    if (!jack.up()) GTEST_SKIP() << "jackd did not come up: " << jack.log();
    const std::string stats = root_ + "/stats.txt";
    set("server", jack.name());
    set("clientName", jack.client("zavo"));
    set("stats", stats);
    ZavoDriver* driver = create();
    ASSERT_EQ(driver->init(0), 1) << error();
    int32_t minimum = 0, maximum = 0, told = 0, granularity = 0;
    driver->getBufferSize(&minimum, &maximum, &told, &granularity);
    ASSERT_EQ(told, 256);

    jack_status_t status{};
    // A separate client changes the period. JackNoStartServer keeps it from launching a server,
    // and jack.client() gives it a name unused by other tests' servers.
    jack_client_t* control =
        jack_client_open(jack.client("control").c_str(),
                         static_cast<jack_options_t>(JackNoStartServer | JackServerName), &status,
                         jack.name().c_str());
    ASSERT_NE(control, nullptr);
    ASSERT_EQ(jack_set_buffer_size(control, 512), 0);
    jack_client_close(control);
    // The driver rewrites its statistics when it hears of the new period.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::string text;
    // The whole stats file is read again every 10 ms for up to 10 s, until it shows the new
    // period.
    while (text.find("bufferSize 512") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::ifstream in(stats);
        text.assign(std::istreambuf_iterator<char>(in), {});
    }
    ASSERT_NE(text.find("bufferSize 512"), std::string::npos) << text;

    DriverCallbacks callbacks{};
    callbacks.onDriverMessage = recordMessage;
    BufferInfo infos[1] = {{0, 0, {nullptr, nullptr}}};
    EXPECT_EQ(driver->createBuffers(infos, 1, 128, &callbacks), -1);
    // The count is cleared after the refused 128 call, so only the accepted call's reset requests
    // are counted.
    resetRequests = 0;
    // The size told at init, 256, is still accepted after the change, and the driver asks for
    // exactly one reset.
    ASSERT_EQ(driver->createBuffers(infos, 1, 256, &callbacks), 0) << error();
    EXPECT_EQ(resetRequests.load(), 1);
    driver->getBufferSize(&minimum, &maximum, &told, &granularity);
    // After the reset, getBufferSize reports JACK's new period.
    EXPECT_EQ(told, 512);
    driver->disposeBuffers();
    driver_->release();
    driver_ = nullptr;
}

}  // namespace
}  // namespace zavo::test
