/*
 * Tests createPluginInstance, which loads the library at a path, calls its entry point for a class
 * id, and returns that result. On failure the out pointer is set to null. A missing file, a text
 * file, a directory, an empty path and a null path all give kLibraryNotFound, and a library
 * without the entry point gives kEntryPointMissing. The class's own failure code comes back
 * unchanged, while success with a null object becomes kClassNotRegistered.
 */
#include "platform/plugin_loader.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "drivers/class_id.h"
#include "drivers/zavo_driver.h"
#include "temp_registry.h"
#include "test_driver_probe.h"

namespace zavo {
namespace {

using test::TempRegistry;
using test::TestDriverProbe;

constexpr const char* kClass = "{00000000-1111-2222-3333-444444444444}";

// A bad text fails the calling test through EXPECT, but an id is still returned, all zeros.
ZavoClassId classId(const char* text) {
    ZavoClassId id{};
    EXPECT_TRUE(parseClassId(text, &id));
    return id;
}

// The failing cases all end with a null object, whatever was in it before.
TEST(PluginLoader, FailsCleanlyOnLibrariesThatAreNoDrivers) {
    TempRegistry registry;
    registry.writeFile("files", "notALibrary.so", "just text\n");
    registry.makeKey("files/directory.so");
    const ZavoClassId id = classId(kClass);
    struct Case {
        std::string path;
        int32_t expected;
    };
    const Case cases[] = {
        {registry.path("files/missing.so"), kLibraryNotFound},
        {registry.path("files/notALibrary.so"), kLibraryNotFound},
        {registry.path("files/directory.so"), kLibraryNotFound},
        {"", kLibraryNotFound},
        {NO_ENTRY_LIBRARY_PATH, kEntryPointMissing},
    };
    for (const Case& c : cases) {
        // A non-null start value shows that every failure actively writes null.
        void* object = &registry;
        EXPECT_EQ(createPluginInstance(c.path.c_str(), &id, &id, &object), c.expected) << c.path;
        EXPECT_EQ(object, nullptr) << c.path;
    }
    void* object = &registry;
    EXPECT_EQ(createPluginInstance(nullptr, &id, &id, &object), kLibraryNotFound);
    EXPECT_EQ(object, nullptr);
    // A null out pointer must fail; the exact code is not checked.
    EXPECT_NE(createPluginInstance(TEST_DRIVER_PATH, &id, &id, nullptr), 0);
}

TEST(PluginLoader, PassesTheEntryPointsAnswerOn) {
    TempRegistry registry;
    registry.addClass(kClass, TEST_DRIVER_PATH);
    const ZavoClassId id = classId(kClass);
    TestDriverProbe probe;
    const int32_t liveBefore = probe.liveObjects();

    void* object = nullptr;
    ASSERT_EQ(createPluginInstance(TEST_DRIVER_PATH, &id, &id, &object), 0);
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(probe.liveObjects(), liveBefore + 1);
    static_cast<ZavoDriver*>(object)->release();
    EXPECT_EQ(probe.liveObjects(), liveBefore);

    // The class refuses: its own result comes back unchanged.
    registry.addSetting(kClass, "createResult", "-2147221231");
    object = &registry;
    // The setting -2147221231 and 0x80040111 are the same 32-bit value, so the result is passed
    // through unchanged.
    EXPECT_EQ(createPluginInstance(TEST_DRIVER_PATH, &id, &id, &object),
              static_cast<int32_t>(0x80040111));
    EXPECT_EQ(object, nullptr);

    // Success without an object is taken as a class that could not be made.
    registry.addSetting(kClass, "createResult", "0");
    registry.addSetting(kClass, "createNull", "1");
    object = &registry;
    EXPECT_EQ(createPluginInstance(TEST_DRIVER_PATH, &id, &id, &object), kClassNotRegistered);
    EXPECT_EQ(object, nullptr);
    EXPECT_EQ(probe.liveObjects(), liveBefore);
}

TEST(PluginLoader, LoadsAPathWithoutSlashFromTheWorkingDirectory) {
    TempRegistry registry;
    registry.addClass(kClass, TEST_DRIVER_PATH);
    registry.makeKey("work");
    std::filesystem::copy_file(TEST_DRIVER_PATH, registry.path("work/libcopy.so"));
    const std::string previous = std::filesystem::current_path();
    ASSERT_EQ(chdir(registry.path("work").c_str()), 0);
    const ZavoClassId id = classId(kClass);
    void* object = nullptr;
    const int32_t result = createPluginInstance("libcopy.so", &id, &id, &object);
    // The previous directory is restored before any ASSERT can end the test, so a failure does not
    // leave the process in the temporary directory.
    ASSERT_EQ(chdir(previous.c_str()), 0);
    ASSERT_EQ(result, 0);
    ASSERT_NE(object, nullptr);
    static_cast<ZavoDriver*>(object)->release();
}

}  // namespace
}  // namespace zavo
