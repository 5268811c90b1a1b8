/*
 * Tests DriverList, which reads the driver subkeys under "software/zavo" from a TempRegistry when
 * it is constructed. It keeps only subkeys whose class id leads to a class key with a server
 * naming an existing file, and it numbers the survivors contiguously in case-insensitive key
 * order. The tests check naming (the description or else the key, cut to the buffer with "..."),
 * creating and releasing one driver object per entry, error codes passed through from the plugin
 * loader, and the object-use depth that a non-empty list raises by one for its lifetime.
 */
#include "drivers/driver_list.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "drivers/class_id.h"
#include "platform/plugin_loader.h"
#include "temp_registry.h"
#include "test_driver_probe.h"

namespace zavo {
namespace {

using test::TempRegistry;
using test::TestDriverProbe;

constexpr const char* kClassA = "{A0000000-0000-0000-0000-00000000000A}";
constexpr const char* kClassB = "{B0000000-0000-0000-0000-00000000000B}";
constexpr const char* kClassC = "{C0000000-0000-0000-0000-00000000000C}";

// Reads every entry's name into a 128-byte local buffer, so size must not exceed 128; each read is
// expected to succeed.
std::vector<std::string> names(const DriverList& list, int32_t size = 128) {
    std::vector<std::string> result;
    for (int32_t i = 0; i < list.count(); ++i) {
        char buffer[128];
        EXPECT_EQ(list.driverName(i, buffer, size), 0);
        result.push_back(buffer);
    }
    return result;
}

class DriverListTest : public ::testing::Test {
protected:
    TempRegistry registry;
    // An existing file that is not a driver: enough for a listing.
    std::string anyFile = registry.path("files/some.so");
    // The member initialiser computes the path before SetUp creates the file; the file only has to
    // exist for listing.
    void SetUp() override { registry.writeFile("files", "some.so", "x"); }
};

TEST_F(DriverListTest, WithoutTheDriversKeyTheListIsEmptyAndBeginsNothing) {
    registry.addClass(kClassA, anyFile);
    // The depth is recorded rather than assumed zero, because other tests in the process may hold
    // object use.
    const int32_t depth = objectUseDepth();
    {
        DriverList list;
        EXPECT_EQ(list.count(), 0);
        EXPECT_EQ(list.currentIndex, -1);
        EXPECT_EQ(objectUseDepth(), depth);
        char buffer[32];
        EXPECT_EQ(list.driverName(0, buffer, 32), kDriverListNotFound);
        ZavoDriver* driver = nullptr;
        EXPECT_EQ(list.createDriverObject(0, &driver), kDriverListNotFound);
    }
    EXPECT_EQ(objectUseDepth(), depth);

    // The drivers key without any usable subkey: also empty.
    registry.makeKey("software/zavo");
    DriverList list;
    EXPECT_EQ(list.count(), 0);
    EXPECT_EQ(objectUseDepth(), depth);
}

TEST_F(DriverListTest, ANonEmptyListBeginsObjectUseUntilItEnds) {
    registry.addDriver("One", kClassA, anyFile);
    const int32_t depth = objectUseDepth();
    {
        DriverList list;
        EXPECT_EQ(list.count(), 1);
        EXPECT_EQ(objectUseDepth(), depth + 1);
    }
    EXPECT_EQ(objectUseDepth(), depth);
}

TEST_F(DriverListTest, BrokenKeysDropOutAndIndexesStayContiguous) {
    registry.addDriver("A good", kClassA, anyFile, "First");
    registry.addDriverKey("B no clsid", "");
    registry.addDriverKey("C unregistered", "{DEAD0000-0000-0000-0000-000000000000}");
    registry.addDriverKey("D no server key", kClassC);
    registry.makeKey(std::string("clsid/") + kClassC + "/Settings");
    registry.addDriver("E missing file", "{E0000000-0000-0000-0000-00000000000E}",
                       registry.path("files/gone.so"));
    registry.addDriver("F directory", "{F0000000-0000-0000-0000-00000000000F}",
                       registry.path("files"));
    registry.addDriverKey("G clsid too long", std::string(256, 'x'));
    registry.addDriver("H good", kClassB, anyFile);
    registry.addDriverKey(std::string(128, 'K'), kClassA);  // name does not fit: left out
    registry.addDriverKey(std::string(127, 'L'), kClassA);  // fits
    registry.writeFile("software/zavo", "I a value", "not a key");

    DriverList list;
    ASSERT_EQ(list.count(), 3);
    EXPECT_EQ(names(list), (std::vector<std::string>{"First", "H good", std::string(127, 'L')}));
    for (int32_t i = 0; i < 3; ++i) EXPECT_EQ(list.entry(i)->index, i);
    EXPECT_EQ(formatClassId(list.entry(0)->classId), kClassA);
    EXPECT_EQ(formatClassId(list.entry(1)->classId), kClassB);
    EXPECT_EQ(list.entry(3), nullptr);
}

// Class ids match their class key whatever the case, and the parsed id is stored, so formatting
// always gives uppercase.
TEST_F(DriverListTest, ClassIdsMatchWhateverTheirCase) {
    std::string upper = "{ABCDEF00-ABCD-ABCD-ABCD-ABCDEFABCDEF}";
    std::string lower = "{abcdef00-abcd-abcd-abcd-abcdefabcdef}";
    std::string mixed = "{aBcDeF00-AbCd-aBcD-AbCd-aBcDeFaBcDeF}";
    registry.addDriverKey("Lower key upper class", lower);
    registry.addClass(upper, anyFile);
    registry.addDriverKey("Upper key lower class", "{12345678-ABCD-ABCD-ABCD-ABCDEFABCDEF}");
    registry.addClass("{12345678-abcd-abcd-abcd-abcdefabcdef}", anyFile);
    registry.addDriverKey("Mixed", mixed);

    DriverList list;
    ASSERT_EQ(list.count(), 3);
    EXPECT_EQ(names(list), (std::vector<std::string>{"Lower key upper class", "Mixed",
                                                     "Upper key lower class"}));
    EXPECT_EQ(formatClassId(list.entry(0)->classId), upper);
    EXPECT_EQ(formatClassId(list.entry(1)->classId), upper);
    EXPECT_EQ(formatClassId(list.entry(2)->classId), "{12345678-ABCD-ABCD-ABCD-ABCDEFABCDEF}");
}

// Lookup stops at the first class key whose id matches; its empty server drops the driver even
// though the second key would have worked.
TEST_F(DriverListTest, TheFirstMatchingClassKeyDecides) {
    // Two class keys differ only in case; the one enumerated first has no server.
    registry.addDriverKey("Device", "{ABCDEF00-ABCD-ABCD-ABCD-ABCDEFABCDEF}");
    registry.addClass("{ABCDEF00-ABCD-ABCD-ABCD-ABCDEFABCDEF}", "");
    registry.addClass("{abcdef00-abcd-abcd-abcd-abcdefabcdef}", anyFile);
    DriverList list;
    EXPECT_EQ(list.count(), 0);
}

// A 255-character description is cut to 127 when read, while a 256-character one counts as
// unreadable and the key is used instead. Results follow key order: Described, Fits, Long,
// NoDescription, Unreadable.
TEST_F(DriverListTest, NamesComeFromTheDescriptionOrTheKey) {
    registry.addDriver("NoDescription", kClassA, anyFile);
    registry.addDriver("Described", kClassA, anyFile, "Pretty Name");
    registry.addDriver("Long", kClassA, anyFile, std::string(200, 'd'));
    registry.addDriver("Unreadable", kClassA, anyFile, std::string(256, 'u'));
    registry.addDriver("Fits", kClassA, anyFile, std::string(255, 'f'));

    DriverList list;
    EXPECT_EQ(names(list),
              (std::vector<std::string>{"Pretty Name", std::string(127, 'f'), std::string(127, 'd'),
                                        "NoDescription", "Unreadable"}));
}

// '_' sorts after the letters, which is the order when keys are compared in upper case ('_' is
// 0x5F, above 'Z' at 0x5A).
TEST_F(DriverListTest, SubkeysEnumerateInCaseInsensitiveOrder) {
    for (const char* key : {"delta", "Charlie", "ALPHA", "bravo", "_last", "echo"})
        registry.addDriver(key, kClassA, anyFile);
    DriverList list;
    EXPECT_EQ(names(list),
              (std::vector<std::string>{"ALPHA", "bravo", "Charlie", "delta", "echo", "_last"}));
}

// A name fits only if it leaves room for the terminator. With 32 bytes, 31 characters fit, while a
// 32-character name is cut to 32 - 4 = 28 characters plus "..."; with 4 bytes, only "..." is left.
TEST_F(DriverListTest, DriverNameCutsToTheBuffer) {
    const std::string name31(31, 'a');
    const std::string name32 = std::string(28, 'b') + "cccc";
    const std::string name40 = "0123456789012345678901234567890123456789";
    registry.addDriver("k1", kClassA, anyFile, name31);
    registry.addDriver("k2", kClassA, anyFile, name32);
    registry.addDriver("k3", kClassA, anyFile, name40);
    DriverList list;
    ASSERT_EQ(list.count(), 3);

    EXPECT_EQ(names(list, 32), (std::vector<std::string>{name31, std::string(28, 'b') + "...",
                                                         "0123456789012345678901234567..."}));
    EXPECT_EQ(names(list, 128), (std::vector<std::string>{name31, name32, name40}));
    char small[4];
    ASSERT_EQ(list.driverName(2, small, 4), 0);
    EXPECT_STREQ(small, "...");
    char buffer[40];
    std::memset(buffer, '#', sizeof buffer);
    ASSERT_EQ(list.driverName(2, buffer, 32), 0);
    EXPECT_EQ(buffer[32], '#') << "nothing written past the given size";

    // The buffer is checked before the index, so even index 99 gets kDriverListInvalidArgument.
    EXPECT_EQ(list.driverName(0, nullptr, 32), kDriverListInvalidArgument);
    EXPECT_EQ(list.driverName(99, nullptr, 32), kDriverListInvalidArgument) << "buffer first";
    EXPECT_EQ(list.driverName(3, buffer, 32), kDriverListNotFound);
    EXPECT_EQ(list.driverName(-1, buffer, 32), kDriverListNotFound);
}

TEST_F(DriverListTest, CreatesReleasesAndRecreatesDriverObjects) {
    registry.addDriver("Device", kClassA, TEST_DRIVER_PATH);
    registry.addDriver("Other", kClassB, TEST_DRIVER_PATH);
    TestDriverProbe probe;
    const int32_t live = probe.liveObjects();
    {
        DriverList list;
        ASSERT_EQ(list.count(), 2);
        EXPECT_EQ(list.createDriverObject(0, nullptr), kDriverListInvalidArgument);
        ZavoDriver* first = nullptr;
        EXPECT_EQ(list.createDriverObject(2, &first), kDriverListNotFound);
        EXPECT_EQ(list.createDriverObject(-1, &first), kDriverListNotFound);
        EXPECT_EQ(first, nullptr);

        ASSERT_EQ(list.createDriverObject(0, &first), 0);
        ASSERT_NE(first, nullptr);
        EXPECT_EQ(list.entry(0)->driver, first);
        EXPECT_EQ(probe.liveObjects(), live + 1);

        // A non-null sentinel that is not a driver shows whether kDriverListAlreadyOpen leaves the
        // output alone.
        ZavoDriver* second = reinterpret_cast<ZavoDriver*>(&probe);
        EXPECT_EQ(list.createDriverObject(0, &second), kDriverListAlreadyOpen);
        EXPECT_EQ(second, reinterpret_cast<ZavoDriver*>(&probe)) << "output untouched";
        EXPECT_EQ(list.entry(0)->driver, first);
        EXPECT_EQ(probe.liveObjects(), live + 1);

        EXPECT_EQ(list.releaseDriverObject(0), 0);
        EXPECT_EQ(list.entry(0)->driver, nullptr);
        EXPECT_EQ(probe.liveObjects(), live);
        // Releasing an empty entry or an index out of range still returns 0.
        EXPECT_EQ(list.releaseDriverObject(0), 0);
        EXPECT_EQ(list.releaseDriverObject(7), 0);

        ASSERT_EQ(list.createDriverObject(0, &second), 0);
        ZavoDriver* other = nullptr;
        ASSERT_EQ(list.createDriverObject(1, &other), 0);
        EXPECT_EQ(probe.liveObjects(), live + 2);
    }
    EXPECT_EQ(probe.liveObjects(), live) << "destruction releases what entries hold";
}

// Sorted by name, the four entries take indexes 0 to 3. "Bad class id" is listed even though its
// id does not parse, and only creation fails.
TEST_F(DriverListTest, CreationFailuresPassThroughUnchanged) {
    registry.addDriver("Refusing", kClassA, TEST_DRIVER_PATH);
    registry.addSetting(kClassA, "createResult", "-2147221231");
    registry.addDriver("No entry point", kClassB, NO_ENTRY_LIBRARY_PATH);
    registry.addDriver("Vanishing", kClassC, anyFile);
    registry.addDriver("Bad class id", "not-a-class-id", TEST_DRIVER_PATH);
    DriverList list;
    ASSERT_EQ(list.count(), 4);
    // The library is gone by the time the object is wanted.
    std::filesystem::remove(anyFile);

    struct Case {
        int32_t index;
        const char* name;
        int32_t expected;
    };
    const Case cases[] = {
        {0, "Bad class id", kClassNotRegistered},
        {1, "No entry point", kEntryPointMissing},
        {2, "Refusing", static_cast<int32_t>(0x80040111)},
        {3, "Vanishing", kLibraryNotFound},
    };
    for (const Case& c : cases) {
        char name[32];
        ASSERT_EQ(list.driverName(c.index, name, 32), 0);
        EXPECT_STREQ(name, c.name);
        ZavoDriver* driver = reinterpret_cast<ZavoDriver*>(&list);
        EXPECT_EQ(list.createDriverObject(c.index, &driver), c.expected) << c.name;
        EXPECT_EQ(driver, nullptr) << c.name;
        EXPECT_EQ(list.entry(c.index)->driver, nullptr) << c.name;
    }
    // The id that could not be parsed is stored as all zeros.
    EXPECT_TRUE(list.entry(0)->classId == ZavoClassId{}) << "unparsed class id stays zero";
}

// Keys added after construction only appear in lists built later.
TEST_F(DriverListTest, ReadsTheRootAtConstruction) {
    registry.addDriver("Device", kClassA, anyFile);
    DriverList before;
    registry.addDriver("Later", kClassB, anyFile);
    DriverList after;
    EXPECT_EQ(before.count(), 1);
    EXPECT_EQ(after.count(), 2);
}

}  // namespace
}  // namespace zavo
