/*
 * Tests the ZAVO call layer against a catalogue of six test drivers that a global gtest
 * environment installs once for the whole process. Five classes use the same test driver library,
 * and each one's settings steer how that library behaves; NoEntry points at a library without the
 * entry point. Each test loads a driver by name through ZAVOLoad, then checks the forwarded
 * results, the global theDriver pointer, theDriverList's currentIndex and the probe's journal of
 * calls made on driver objects. The list outlives every test, so the fixture's SetUp and TearDown
 * both end whatever driver an earlier step left held.
 */
#include "drivers/call_layer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "drivers/driver_list.h"
#include "temp_registry.h"
#include "test_driver_probe.h"

namespace zavo {
namespace {

using test::TempRegistry;
using test::TestDriverProbe;

// 39 characters; the catalogue lists it with a "!" added, 40 in all.
constexpr const char* kLongName = "A driver whose name is forty characters";
// The Refuser class reports this text after refusing init; the refusal test expects it copied
// unchanged into DriverInfo.errorMessage.
constexpr const char* kErrorText = "Device is busy elsewhere";

// The loader's list is built once per process and never goes away, so the whole catalogue
// of these tests is installed before the first test runs.
class CatalogueEnvironment : public ::testing::Environment {
public:
    // Registers each driver under its key with class id and library, then gives every class a
    // "tag" setting equal to its key, which is the prefix the probe's journal entries carry, as in
    // "Alpha:new(live 0);".
    void SetUp() override {
        // Kept on the heap until TearDown, which runs after all tests, because the driver list
        // read from it stays alive for the whole process.
        registry_ = new TempRegistry;
        struct Driver {
            const char* key;
            const char* clsid;
            const char* library;
        };
        // Unloadable uses the working test library but fails creation through its createResult
        // setting; Refuser is created but refuses init through refuseInit.
        const Driver drivers[] = {
            {"Alpha", "{A1000000-0000-0000-0000-000000000001}", TEST_DRIVER_PATH},
            {"Beta", "{B2000000-0000-0000-0000-000000000002}", TEST_DRIVER_PATH},
            {"Long", "{C3000000-0000-0000-0000-000000000003}", TEST_DRIVER_PATH},
            {"NoEntry", "{D4000000-0000-0000-0000-000000000004}", NO_ENTRY_LIBRARY_PATH},
            {"Refuser", "{E5000000-0000-0000-0000-000000000005}", TEST_DRIVER_PATH},
            {"Unloadable", "{F6000000-0000-0000-0000-000000000006}", TEST_DRIVER_PATH},
        };
        for (const Driver& d : drivers) {
            registry_->addDriver(d.key, d.clsid, d.library,
                                 std::string(d.key) == "Long" ? std::string(kLongName) + "!" : "");
            registry_->addSetting(d.clsid, "tag", d.key);
        }
        // Alpha's name and version are the values ZAVOInit is expected to report back in
        // LoadsInitialisesAndReleases.
        registry_->addSetting(drivers[0].clsid, "name", "Alpha Device");
        registry_->addSetting(drivers[0].clsid, "version", "5");
        // Beta answers 7 to every call that has a result code, so forwarded results can be told
        // apart from the layer's own codes.
        registry_->addSetting(drivers[1].clsid, "result", "7");
        registry_->addSetting(drivers[4].clsid, "refuseInit", "1");
        registry_->addSetting(drivers[4].clsid, "errorText", kErrorText);
        // -2147221231 is 0x80040111 read as a signed 32-bit value, the refusal the journal shows
        // as "Unloadable:refused(-2147221231);".
        registry_->addSetting(drivers[5].clsid, "createResult", "-2147221231");
    }
    void TearDown() override { delete registry_; }

private:
    TempRegistry* registry_ = nullptr;
};

// Registering at namespace scope hands the environment to gtest, which owns it and runs its SetUp
// before the first test.
[[maybe_unused]] ::testing::Environment* const catalogue =
    ::testing::AddGlobalTestEnvironment(new CatalogueEnvironment);

class CallLayerTest : public ::testing::Test {
protected:
    // Ends any driver left over; theDriverList stays null until the first load, hence the check
    // before releaseCurrent.
    void SetUp() override {
        // Whatever an earlier test left held (a refused driver stays with its entry).
        ZAVOExit();
        if (theDriverList != nullptr) theDriverList->releaseCurrent();
        probe.clearJournal();
        // ASSERT stops the test at once if a driver object from an earlier test is still alive, so
        // later counts start from zero.
        ASSERT_EQ(probe.liveObjects(), 0);
    }
    void TearDown() override {
        ZAVOExit();
        if (theDriverList != nullptr) theDriverList->releaseCurrent();
    }

    // Finds a list index by name, using the same 32-byte buffer size in which names longer than 31
    // characters come back cut with "...". It returns -2 when the name is absent, which differs
    // from currentIndex's -1, so a missing name never looks like "no current driver".
    int32_t indexOf(const char* name) const {
        for (int32_t i = 0; theDriverList != nullptr && i < theDriverList->count(); ++i) {
            char listed[32];
            if (theDriverList->driverName(i, listed, 32) == 0 && std::strcmp(listed, name) == 0)
                return i;
        }
        return -2;
    }

    TestDriverProbe probe;
};

// Every forwarding call without a current driver: the not-present code and the defaults.
void expectNoDriverAnswers() {
    EXPECT_EQ(theDriver.load(), nullptr);
    EXPECT_EQ(ZAVOStart(), kZAVONotPresent);
    EXPECT_EQ(ZAVOStop(), kZAVONotPresent);
    // Outputs start nonzero so the checks prove that the call clears them rather than leaving them
    // alone.
    int32_t a = 11, b = 12, c = 13, d = 14;
    EXPECT_EQ(ZAVOGetChannels(&a, &b), kZAVONotPresent);
    EXPECT_EQ(a, 0);
    EXPECT_EQ(b, 0);
    a = b = 9;
    EXPECT_EQ(ZAVOGetLatencies(&a, &b), kZAVONotPresent);
    EXPECT_EQ(a, 0);
    EXPECT_EQ(b, 0);
    a = b = c = d = 9;
    EXPECT_EQ(ZAVOGetBufferSize(&a, &b, &c, &d), kZAVONotPresent);
    // The sum is zero only if all four sizes were cleared.
    EXPECT_EQ(a + b + c + d, 0);
    EXPECT_EQ(ZAVOCanSampleRate(48000.0), kZAVONotPresent);
    double rate = 48000.0;
    EXPECT_EQ(ZAVOGetSampleRate(&rate), kZAVONotPresent);
    // Unlike the counts, the sample rate is left as the caller set it.
    EXPECT_EQ(rate, 48000.0);
    EXPECT_EQ(ZAVOSetSampleRate(44100.0), kZAVONotPresent);
    ClockSourceRecord sources[2];
    // Filling with 0x5A lets the check below see that no record was written, even though count is
    // reset to 0.
    std::memset(sources, 0x5A, sizeof sources);
    int32_t count = 2;
    EXPECT_EQ(ZAVOGetClockSources(sources, &count), kZAVONotPresent);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(sources[0].index, 0x5A5A5A5A) << "records untouched";
    EXPECT_EQ(ZAVOSetClockSource(1), kZAVONotPresent);
    WideValue position{5, 6}, stamp{7, 8};
    EXPECT_EQ(ZAVOGetSamplePosition(&position, &stamp), kZAVONotPresent);
    // 5 + 6 + 7 + 8 = 26, so both values must be untouched.
    EXPECT_EQ(position.high + position.low + stamp.high + stamp.low, 26u) << "untouched";
    // Output fields are reset to -1, 0 and "None", while the caller's channel, isInput and
    // isActive must survive unchanged.
    ChannelInfoRecord info{};
    info.channel = 3;
    info.isInput = 1;
    info.isActive = 4;
    info.driverValue = 5;
    info.sampleType = 18;
    std::strcpy(info.name, "Something longer");
    EXPECT_EQ(ZAVOGetChannelInfo(&info), kZAVONotPresent);
    EXPECT_EQ(info.driverValue, -1);
    EXPECT_EQ(info.sampleType, 0);
    EXPECT_STREQ(info.name, "None");
    EXPECT_EQ(info.channel, 3);
    EXPECT_EQ(info.isInput, 1);
    EXPECT_EQ(info.isActive, 4);
    BufferInfo buffers[4];
    // Four records, each pointing at a and b, but only three are passed, so the fourth must keep
    // its pointers.
    for (BufferInfo& buffer : buffers) buffer = BufferInfo{1, 2, {&a, &b}};
    EXPECT_EQ(ZAVOCreateBuffers(buffers, 3, 256, nullptr), kZAVONotPresent);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(buffers[i].buffers[0], nullptr);
        EXPECT_EQ(buffers[i].buffers[1], nullptr);
        EXPECT_EQ(buffers[i].channel, 2);
    }
    EXPECT_EQ(buffers[3].buffers[0], &a) << "only `count` records";
    EXPECT_EQ(ZAVODisposeBuffers(), kZAVONotPresent);
    EXPECT_EQ(ZAVOFuture(3, &a), kZAVONotPresent);
    EXPECT_EQ(ZAVOOutputReady(), kZAVONotPresent);
}

// Runs first in its own process under ctest, so this is truly before any load.
TEST_F(CallLayerTest, EveryCallAnswersNotPresentWithoutADriver) {
    expectNoDriverAnswers();
    // Without a driver, ZAVOInit resets the version and name but keeps the caller's errorMessage,
    // and ZAVOExit still returns 0 without touching any driver.
    DriverInfo info{};
    info.driverVersion = 3;
    std::strcpy(info.name, "caller's");
    std::strcpy(info.errorMessage, "caller's text");
    EXPECT_EQ(ZAVOInit(&info), kZAVONotPresent);
    EXPECT_EQ(info.driverVersion, 0);
    EXPECT_STREQ(info.name, "No ZAVO Driver");
    EXPECT_STREQ(info.errorMessage, "caller's text");
    EXPECT_EQ(ZAVOExit(), 0);
    EXPECT_EQ(probe.journal(), "");
}

TEST_F(CallLayerTest, LoadsInitialisesAndReleases) {
    ASSERT_TRUE(ZAVOLoad("Alpha"));
    ASSERT_NE(theDriverList, nullptr);
    // All six catalogue entries are listed, including NoEntry and Unloadable, so listing alone
    // never creates their objects.
    EXPECT_EQ(theDriverList->count(), 6);
    EXPECT_NE(theDriver.load(), nullptr);
    EXPECT_EQ(theDriverList->currentIndex, indexOf("Alpha"));
    EXPECT_EQ(theDriverList->entry(indexOf("Alpha"))->driver, theDriver.load());

    DriverInfo info{};
    // The handle must reach the driver unchanged; the journal records it as init(77).
    info.systemHandle = 77;
    ASSERT_EQ(ZAVOInit(&info), 0);
    EXPECT_STREQ(info.name, "Alpha Device");
    EXPECT_EQ(info.driverVersion, 5);
    // After a successful init, the layer writes "No ZAVO Driver Error" into errorMessage.
    EXPECT_STREQ(info.errorMessage, "No ZAVO Driver Error");
    EXPECT_EQ(ZAVOOutputReady(), 0);
    EXPECT_EQ(probe.liveObjects(), 1);

    EXPECT_EQ(ZAVOExit(), 0);
    EXPECT_EQ(probe.liveObjects(), 0);
    EXPECT_EQ(theDriverList->currentIndex, -1);
    // The journal fixes the order: creation, init, then the name and version queries ZAVOInit
    // makes, the forwarded call, and the release done by ZAVOExit.
    EXPECT_EQ(probe.journal(),
              "Alpha:new(live 0);Alpha:init(77);Alpha:name();Alpha:version();"
              "Alpha:outputReady();Alpha:release(0);");
    // After exit, every call must again answer as if no driver were loaded.
    expectNoDriverAnswers();

    probe.clearJournal();
    EXPECT_EQ(ZAVOExit(), 0);
    EXPECT_EQ(probe.journal(), "") << "a second exit does nothing";
}

TEST_F(CallLayerTest, ForwardsArgumentsAndResultsUnchanged) {
    ASSERT_TRUE(ZAVOLoad("Beta"));  // answers 7 to every call with a result code
    // Cleared so that the expected journal below holds only the forwarded calls, not the load's
    // creation.
    probe.clearJournal();

    EXPECT_EQ(ZAVOStart(), 7);
    EXPECT_EQ(ZAVOStop(), 7);
    int32_t inputs = 0, outputs = 0;
    EXPECT_EQ(ZAVOGetChannels(&inputs, &outputs), 7);
    // These values come from the test driver, not from the layer.
    EXPECT_EQ(inputs, 2);
    EXPECT_EQ(outputs, 3);
    int32_t input = 0, output = 0;
    EXPECT_EQ(ZAVOGetLatencies(&input, &output), 7);
    EXPECT_EQ(input, 64);
    EXPECT_EQ(output, 96);
    int32_t minimum = 0, maximum = 0, preferred = 0, granularity = 0;
    EXPECT_EQ(ZAVOGetBufferSize(&minimum, &maximum, &preferred, &granularity), 7);
    EXPECT_EQ(minimum, 32);
    EXPECT_EQ(maximum, 8192);
    EXPECT_EQ(preferred, 256);
    EXPECT_EQ(granularity, 16);
    EXPECT_EQ(ZAVOCanSampleRate(96000.0), 7);
    double rate = 48000.0;
    EXPECT_EQ(ZAVOGetSampleRate(&rate), 7);
    EXPECT_EQ(rate, 44100.0);
    EXPECT_EQ(ZAVOSetSampleRate(88200.0), 7);
    // Room for 256 records is offered; the journal's clockSources(256) shows the caller's count
    // reaches the driver, which reports 2 back.
    ClockSourceRecord sources[256]{};
    int32_t count = 256;
    EXPECT_EQ(ZAVOGetClockSources(sources, &count), 7);
    EXPECT_EQ(count, 2);
    EXPECT_STREQ(sources[1].name, "Clock 1");
    EXPECT_EQ(ZAVOSetClockSource(1), 7);
    WideValue position{}, stamp{};
    EXPECT_EQ(ZAVOGetSamplePosition(&position, &stamp), 7);
    EXPECT_EQ(position.high, 1u);
    EXPECT_EQ(position.low, 2u);
    EXPECT_EQ(stamp.high, 3u);
    EXPECT_EQ(stamp.low, 4u);
    ChannelInfoRecord info{};
    info.channel = 1;
    info.isInput = 1;
    EXPECT_EQ(ZAVOGetChannelInfo(&info), 7);
    EXPECT_EQ(info.driverValue, 101);
    EXPECT_EQ(info.sampleType, 18);
    EXPECT_STREQ(info.name, "In 1");
    // Three records for input and output channels; the driver must fill both buffer halves of each
    // one.
    BufferInfo buffers[3] = {{1, 0, {}}, {0, 0, {}}, {0, 1, {}}};
    DriverCallbacks callbacks{};
    EXPECT_EQ(ZAVOCreateBuffers(buffers, 3, 128, &callbacks), 7);
    for (const BufferInfo& buffer : buffers) {
        EXPECT_NE(buffer.buffers[0], nullptr);
        EXPECT_NE(buffer.buffers[1], nullptr);
    }
    EXPECT_EQ(ZAVODisposeBuffers(), 7);
    int32_t option = 0;
    EXPECT_EQ(ZAVOFuture(1234567, &option), 7);
    // A null option pointer must be forwarded too; the journal shows it as "none" and the earlier
    // pointer as "option".
    EXPECT_EQ(ZAVOFuture(-5, nullptr), 7);
    EXPECT_EQ(ZAVOOutputReady(), 7);

    // Every argument reaches Beta unchanged and in call order.
    EXPECT_EQ(probe.journal(),
              "Beta:start();Beta:stop();Beta:channels();Beta:latencies();Beta:bufferSize();"
              "Beta:canSampleRate(96000);Beta:sampleRate();Beta:setSampleRate(88200);"
              "Beta:clockSources(256);Beta:setClockSource(1);Beta:samplePosition();"
              "Beta:channelInfo(1);Beta:createBuffers(3,128,callbacks);Beta:disposeBuffers();"
              "Beta:future(1234567,option);Beta:future(-5,none);Beta:outputReady();");
}

// Loading the name that is already current releases the old object before making a new one, so
// only one stays alive.
TEST_F(CallLayerTest, LoadingTheCurrentNameMakesANewObject) {
    ASSERT_TRUE(ZAVOLoad("Alpha"));
    ASSERT_TRUE(ZAVOLoad("Alpha"));
    EXPECT_NE(theDriver.load(), nullptr);
    EXPECT_EQ(probe.liveObjects(), 1);
    EXPECT_EQ(probe.journal(), "Alpha:new(live 0);Alpha:release(0);Alpha:new(live 0);");
}

// Matching is exact: a different case, a trailing blank, an empty name or a null pointer are all
// refused, and none of them releases the current driver.
TEST_F(CallLayerTest, AnUnlistedNameChangesNothing) {
    ASSERT_TRUE(ZAVOLoad("Alpha"));
    ZavoDriver* current = theDriver.load();
    for (const char* name : {"Gamma", "alpha", "", "Alpha "})
        EXPECT_FALSE(ZAVOLoad(name)) << '"' << name << '"';
    EXPECT_FALSE(ZAVOLoad(nullptr));
    EXPECT_EQ(theDriver.load(), current);
    EXPECT_EQ(theDriverList->currentIndex, indexOf("Alpha"));
    EXPECT_EQ(probe.journal(), "Alpha:new(live 0);");
}

// A failed load first releases the current driver, then tries the new one, then creates a fresh
// object for the previous entry. NoEntry fails before any driver code runs, so it adds nothing to
// the journal.
TEST_F(CallLayerTest, AFailedLoadBringsThePreviousDriverBack) {
    for (const char* failing : {"Unloadable", "NoEntry"}) {
        ASSERT_TRUE(ZAVOLoad("Alpha"));
        probe.clearJournal();
        EXPECT_FALSE(ZAVOLoad(failing)) << failing;
        const std::string refusal =
            std::string(failing) == "Unloadable" ? "Unloadable:refused(-2147221231);" : "";
        EXPECT_EQ(probe.journal(), "Alpha:release(0);" + refusal + "Alpha:new(live 0);");
        EXPECT_NE(theDriver.load(), nullptr) << failing;
        EXPECT_EQ(theDriverList->currentIndex, indexOf("Alpha")) << failing;
        // The restored entry holds the same object that theDriver points at.
        EXPECT_EQ(theDriverList->entry(indexOf("Alpha"))->driver, theDriver.load());
        DriverInfo info{};
        EXPECT_EQ(ZAVOInit(&info), 0) << "the driver that came back works";
        EXPECT_EQ(ZAVOExit(), 0);
    }
}

// With no previous driver there is nothing to bring back, so the failed load leaves currentIndex
// at -1 and theDriver null.
TEST_F(CallLayerTest, AFailedLoadWithoutAPreviousDriverLeavesNone) {
    EXPECT_FALSE(ZAVOLoad("Unloadable"));
    EXPECT_EQ(theDriver.load(), nullptr);
    EXPECT_EQ(theDriverList->currentIndex, -1);
    EXPECT_EQ(probe.journal(), "Unloadable:refused(-2147221231);");

    // Failing again while the failing driver was asked for last brings nothing back either.
    EXPECT_FALSE(ZAVOLoad("NoEntry"));
    EXPECT_EQ(theDriver.load(), nullptr);
    expectNoDriverAnswers();
}

TEST_F(CallLayerTest, ARefusedInitialisationLeavesTheErrorTextAndNoDriver) {
    ASSERT_TRUE(ZAVOLoad("Refuser"));
    DriverInfo info{};
    info.systemHandle = 5;
    // A refused init makes ZAVOInit report kZAVONotPresent, copies the driver's error text, and
    // resets name and version as if no driver were present.
    EXPECT_EQ(ZAVOInit(&info), kZAVONotPresent);
    EXPECT_STREQ(info.errorMessage, kErrorText);
    EXPECT_STREQ(info.name, "No ZAVO Driver");
    EXPECT_EQ(info.driverVersion, 0);
    EXPECT_EQ(theDriver.load(), nullptr);
    expectNoDriverAnswers();

    // The refused object stays with the current entry, also through ZAVOExit ...
    EXPECT_EQ(theDriverList->currentIndex, indexOf("Refuser"));
    EXPECT_EQ(ZAVOExit(), 0);
    // The refused object is still alive after exit, which is why the fixture also calls
    // releaseCurrent.
    EXPECT_EQ(probe.liveObjects(), 1);
    EXPECT_EQ(theDriverList->currentIndex, indexOf("Refuser"));

    // ... until the next load releases it before anything new is made.
    ASSERT_TRUE(ZAVOLoad("Alpha"));
    // Still one live object: Refuser was released before Alpha was created.
    EXPECT_EQ(probe.liveObjects(), 1);
    EXPECT_EQ(probe.journal(),
              "Refuser:new(live 0);Refuser:init(5);Refuser:errorText();Refuser:release(0);"
              "Alpha:new(live 0);");
}

// The 40-character name never matches as written; only the form driverName returns in 32 bytes
// does, which is 28 characters plus "..." for 31 in all.
TEST_F(CallLayerTest, LongNamesMatchOnlyInTheirCutForm) {
    const std::string full = std::string(kLongName) + "!";
    ASSERT_EQ(full.size(), 40u);
    EXPECT_FALSE(ZAVOLoad(full.c_str()));
    EXPECT_EQ(probe.journal(), "");
    EXPECT_TRUE(ZAVOLoad((full.substr(0, 28) + "...").c_str()));
    EXPECT_EQ(probe.journal(), "Long:new(live 0);");
}

}  // namespace
}  // namespace zavo
