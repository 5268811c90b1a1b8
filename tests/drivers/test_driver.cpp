// A driver library for the catalogue and call-layer tests. One library serves any class id;
// what an object does comes from the Settings values of its class key:
//   tag           name of the object in the journal (default "driver")
//   createResult  nonzero: the entry point answers this and creates nothing
//   createNull    1: the entry point answers 0 without an object, as a broken library might
//   refuseInit    1: init refuses; errorText then tells why
//   name, version what the name and version slots answer
//   result        what every other slot with a result code answers (default 0)
// Every call is written to a journal, "tag:operation(arguments);" each, which the tests read
// through the extra exports at the end. The reference count is the plug-ins' own.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "drivers/class_id_text.h"
#include "drivers/zavo_driver.h"
#include "platform/registry.h"
#include "plugins/common/driver_object.h"

namespace {

using zavo::BufferInfo;
using zavo::ChannelInfoRecord;
using zavo::ClockSourceRecord;
using zavo::DriverCallbacks;
using zavo::WideValue;
using zavo::ZavoClassId;

// Answered by queryInterface, and by the entry point when the interface asked for is not the class
// id.
constexpr int32_t kNoInterface = static_cast<int32_t>(0x80004002);

// One journal for every object of every class in the process. It grows until
// zavoTestDriverClearJournal empties it.
std::string journal;
// Raised in the constructor and lowered in the private destructor, so it counts objects not yet
// deleted.
int32_t liveObjects = 0;

// Entries have no separator but their trailing ';'. For example, tag "a", operation "init" and
// arguments "7" give "a:init(7);".
void addToJournal(const std::string& tag, const char* operation, const std::string& arguments) {
    journal += tag + ":" + operation + "(" + arguments + ");";
}

// These defaults hold when the class key, its Settings or a single value is missing. A field
// changes only when its own value reads.
struct Settings {
    std::string tag = "driver";
    int32_t createResult = 0;
    bool createNull = false;
    bool refuseInit = false;
    std::string errorText = "refused";
    std::string name = "Test Driver";
    int32_t version = 1;
    int32_t result = 0;
};

// Reads the Settings of the class key whose name matches `classId` in any letter case.
Settings readSettings(const ZavoClassId& classId) {
    Settings settings;
    // The id text is lowered once, so each subkey name, lowered the same way, can be compared with
    // ==.
    std::string wanted = zavo::formatClassId(classId);
    zavo::asciiLowerCase(wanted.data());
    zavo::RegistryKey classes;
    if (!classes.open("clsid")) return settings;
    for (const std::string& keyName : classes.subkeyNames(512)) {
        std::string lowered = keyName;
        zavo::asciiLowerCase(lowered.data());
        if (lowered != wanted) continue;
        zavo::RegistryKey values;
        // The first matching key ends the search even when its Settings cannot be opened, which
        // leaves every default.
        if (!values.open(classes, (keyName + "/Settings").c_str())) break;
        char text[256];
        // All values share one 256-byte buffer, so each field is copied out right after its own
        // read succeeds.
        auto read = [&](const char* name) { return values.readValue(name, text, sizeof text); };
        if (read("tag")) settings.tag = text;
        // The value is read wide and then narrowed, so under C++20's modular conversion a decimal
        // 4294967295 becomes -1.
        if (read("createResult")) settings.createResult = static_cast<int32_t>(std::atoll(text));
        // Any nonzero integer sets the flag. Text that is not a number reads as 0 and leaves it
        // off.
        if (read("createNull")) settings.createNull = std::atoi(text) != 0;
        if (read("refuseInit")) settings.refuseInit = std::atoi(text) != 0;
        if (read("errorText")) settings.errorText = text;
        if (read("name")) settings.name = text;
        if (read("version")) settings.version = std::atoi(text);
        if (read("result")) settings.result = std::atoi(text);
        break;
    }
    return settings;
}

// Each object keeps the Settings read at its creation, so later registry writes do not change live
// objects. The reference count is DriverObject's; the overrides only add journal entries.
class TestDriver final : public zavo::plugin::DriverObject<TestDriver> {
public:
    explicit TestDriver(Settings settings) : settings_(std::move(settings)) {
        // The count is logged before it is raised, so the first object writes "live 0".
        note("new", "live " + std::to_string(liveObjects));
        ++liveObjects;
    }

    int32_t queryInterface(const ZavoClassId*, void** object) override {
        note("queryInterface");
        // The out pointer is cleared before the refusal, so the caller never keeps an old value.
        if (object != nullptr) *object = nullptr;
        return kNoInterface;
    }
    uint32_t addRef() override {
        note("addRef");
        return DriverObject::addRef();
    }
    uint32_t release() override {
        // The last release deletes the object: its entry is written with a copy of the tag.
        const std::string tag = settings_.tag;
        // After this call the object may be deleted, so nothing below touches members. The
        // remaining count, 0 on the last release, is logged under the copied tag.
        const uint32_t left = DriverObject::release();
        addToJournal(tag, "release", std::to_string(left));
        return left;
    }
    int32_t init(uint32_t systemHandle) override {
        note("init", std::to_string(systemHandle));
        // Success here is 1 and refusal is 0, unlike the result codes the other slots answer.
        return settings_.refuseInit ? 0 : 1;
    }
    void getDriverName(char* name) override {
        note("name");
        // The caller's buffer is taken to hold 32 bytes, so names longer than 31 characters are
        // cut.
        std::snprintf(name, 32, "%s", settings_.name.c_str());
    }
    int32_t getDriverVersion() override {
        note("version");
        return settings_.version;
    }
    void getErrorMessage(char* text) override {
        note("errorText");
        // The same applies to error text, with 124 bytes, which keeps at most 123 characters.
        std::snprintf(text, 124, "%s", settings_.errorText.c_str());
    }
    int32_t start() override { return answer("start"); }
    int32_t stop() override { return answer("stop"); }
    // Out values are written before answer, so they are filled even when a nonzero result is
    // configured.
    int32_t getChannels(int32_t* inputs, int32_t* outputs) override {
        *inputs = 2;
        *outputs = 3;
        return answer("channels");
    }
    int32_t getLatencies(int32_t* input, int32_t* output) override {
        *input = 64;
        *output = 96;
        return answer("latencies");
    }
    int32_t getBufferSize(int32_t* minimum, int32_t* maximum, int32_t* preferred,
                          int32_t* granularity) override {
        *minimum = 32;
        *maximum = 8192;
        *preferred = 256;
        *granularity = 16;
        return answer("bufferSize");
    }
    int32_t canSampleRate(double rate) override {
        // Rates are logged truncated, so 44100.5 is written as "44100".
        return answer("canSampleRate", std::to_string(static_cast<int64_t>(rate)));
    }
    int32_t getSampleRate(double* rate) override {
        *rate = 44100.0;
        return answer("sampleRate");
    }
    int32_t setSampleRate(double rate) override {
        return answer("setSampleRate", std::to_string(static_cast<int64_t>(rate)));
    }
    int32_t getClockSources(ClockSourceRecord* sources, int32_t* count) override {
        // The capacity the caller offered is logged, not the number filled. A capacity of 1 fills
        // only "Clock 0", and 5 fills "Clock 0" and "Clock 1" and sets *count to 2.
        std::string capacity = std::to_string(*count);
        int32_t filled = *count < 2 ? *count : 2;
        for (int32_t i = 0; i < filled; ++i) {
            sources[i] = ClockSourceRecord{i, -1, 0, i == 0 ? 1 : 0, {}};
            std::snprintf(sources[i].name, sizeof sources[i].name, "Clock %d", i);
        }
        *count = filled;
        return answer("clockSources", capacity);
    }
    int32_t setClockSource(int32_t index) override {
        return answer("setClockSource", std::to_string(index));
    }
    int32_t getSamplePosition(WideValue* position, WideValue* timeStamp) override {
        *position = WideValue{1, 2};
        *timeStamp = WideValue{3, 4};
        return answer("samplePosition");
    }
    int32_t getChannelInfo(ChannelInfoRecord* info) override {
        info->isActive = 1;
        // Values derive from the channel: input channel 3 gets driverValue 103 and the name "In
        // 3".
        info->driverValue = 100 + info->channel;
        info->sampleType = 18;
        std::snprintf(info->name, sizeof info->name, "%s %d", info->isInput ? "In" : "Out",
                      info->channel);
        return answer("channelInfo", std::to_string(info->channel));
    }
    int32_t createBuffers(BufferInfo* infos, int32_t count, int32_t bufferSize,
                          const DriverCallbacks* callbacks) override {
        // Two zeroed buffers per channel share one vector. For example, count 2 and bufferSize 256
        // give 1024 floats, and channel i takes slices 2i and 2i+1. A second call reallocates, so
        // pointers handed out earlier stop being valid.
        memory_.assign(static_cast<size_t>(count) * 2 * static_cast<size_t>(bufferSize), 0.0f);
        for (int32_t i = 0; i < count; ++i) {
            infos[i].buffers[0] = &memory_[static_cast<size_t>(2 * i) * bufferSize];
            infos[i].buffers[1] = &memory_[static_cast<size_t>(2 * i + 1) * bufferSize];
        }
        return answer("createBuffers", std::to_string(count) + "," + std::to_string(bufferSize) +
                                           (callbacks != nullptr ? ",callbacks" : ",none"));
    }
    int32_t disposeBuffers() override {
        // Buffer pointers from createBuffers must not be used after this call.
        memory_.clear();
        return answer("disposeBuffers");
    }
    int32_t controlPanel() override { return answer("controlPanel"); }
    int32_t future(int32_t selector, void* option) override {
        return answer("future",
                      std::to_string(selector) + (option != nullptr ? ",option" : ",none"));
    }
    int32_t outputReady() override { return answer("outputReady"); }

private:
    friend class zavo::plugin::DriverObject<TestDriver>;
    // Only DriverObject, as a friend, can delete, so objects end through release alone.
    ~TestDriver() { --liveObjects; }

    void note(const char* operation, const std::string& arguments = "") {
        addToJournal(settings_.tag, operation, arguments);
    }
    // Every slot with a result code passes through here, so one "result" setting steers them all
    // and each call is journaled.
    int32_t answer(const char* operation, const std::string& arguments = "") {
        note(operation, arguments);
        return settings_.result;
    }

    Settings settings_;
    std::vector<float> memory_;
};

}  // namespace

// Settings come from the class id first. A nonzero createResult is logged as "tag:refused(code);"
// and returned with no object. createNull answers 0 with *object still null. Only then must the
// interface equal the class id.
extern "C" int32_t zavoCreateInstance(const ZavoClassId* classId, const ZavoClassId* interfaceId,
                                      void** object) {
    *object = nullptr;
    Settings settings = readSettings(*classId);
    if (settings.createResult != 0) {
        journal += settings.tag + ":refused(" + std::to_string(settings.createResult) + ");";
        return settings.createResult;
    }
    if (settings.createNull) return 0;
    // Objects of this library answer only to their own class id as the interface.
    if (!(*interfaceId == *classId)) return kNoInterface;
    *object = static_cast<zavo::ZavoDriver*>(new TestDriver(std::move(settings)));
    return 0;
}

// Lets tests confirm that every object created has been released.
extern "C" int32_t zavoTestDriverLiveObjects() {
    return liveObjects;
}
extern "C" const char* zavoTestDriverJournal() {
    // The pointer is valid only until the journal next changes.
    return journal.c_str();
}
extern "C" void zavoTestDriverClearJournal() {
    journal.clear();
}
