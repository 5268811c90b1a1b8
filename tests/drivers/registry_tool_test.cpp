// The zavo-registry tool, run as a real process against a registry root of the test's own.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "drivers/call_layer.h"
#include "drivers/class_id.h"
#include "drivers/driver_list.h"
#include "platform/instance_lock.h"
#include "platform/object_names.h"
#include "plugins/common/driver_settings.h"
#include "protocol/protocol.h"
#include "temp_registry.h"
#include "tests/support/simulator_class_id.h"

// The child gets this process's environment, so the tool reads the registry roots the test has
// set.
extern char** environ;

namespace zavo {
namespace {

using test::TempRegistry;
using test::TempRoots;

// A class id as a user may type it, and as the tool writes it.
const std::string kClassUpper = test::kSimulatorClassText;
// A lower-case copy of the class id, to check that the tool writes class ids in upper case
// whatever was typed.
const std::string kClass = [] {
    std::string lower = kClassUpper;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower;
}();

struct ToolRun {
    // Stays -1 when the process could not be started.
    int exitCode = -1;
    std::string out;
    std::string err;
};

// An unopenable file yields an empty string, so a missing file compares as empty text.
std::string readFile(const std::string& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// Runs the tool with the test process's environment; its output goes through files in
// `scratch`.
ToolRun runTool(const std::vector<std::string>& arguments, const std::string& scratch) {
    // The tool's path comes from the build and becomes argv[0]. posix_spawn does no PATH search,
    // so it must name the file itself.
    std::vector<std::string> words = {ZAVO_REGISTRY_TOOL};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    // argv points into words' buffers, so words must stay unchanged until posix_spawn has
    // returned.
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);

    const std::string outPath = scratch + ".out";
    const std::string errPath = scratch + ".err";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard output and error go to files, not pipes, so a child writing a lot never blocks
    // while this process waits for it to exit. Each file is truncated per run.
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    ToolRun result;
    pid_t pid = 0;
    int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(spawned, 0);
    // On a failed spawn the result keeps exitCode -1 and empty output, and the caller's own checks
    // then fail.
    if (spawned != 0) return result;
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    // A child ended by a signal reports 128 plus its number, as shells do; a SIGSEGV (11) gives
    // 139.
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.out = readFile(outPath);
    result.err = readFile(errPath);
    // Removed after reading, so scratch files do not pile up beside the registry root.
    std::filesystem::remove(outPath);
    std::filesystem::remove(errPath);
    return result;
}

// Each test gets its own TempRegistry root, which the environment points the tool and DriverList
// at.
class RegistryToolTest : public ::testing::Test {
protected:
    TempRegistry registry;

    ToolRun run(const std::vector<std::string>& arguments) {
        // Scratch files sit beside the root, named after it, not inside it, where they would show
        // up as keys or values.
        return runTool(arguments, registry.root() + "/../" + outName_);
    }

    std::string library() const { return TEST_DRIVER_PATH; }
    bool exists(const std::string& relative) const {
        return std::filesystem::exists(registry.path(relative));
    }

private:
    // Declared after registry, so registry is already constructed when this initializer calls
    // root().
    std::string outName_ = std::filesystem::path(registry.root()).filename().string();
};

// Round trip. add writes the class id in upper case although it was typed in lower case, and
// stores each --setting as a value under the class's Settings key. DriverList lists the driver by
// its description. remove finds the key in any case and drops the class key too, since no other
// driver uses it.
TEST_F(RegistryToolTest, AddListRemoveRoundTrip) {
    ToolRun added =
        run({"add", "Simulator", "--description", "ZAVO Simulator", "--clsid", kClass, "--library",
             library(), "--setting", "inputs=4", "--setting", "input=sine"});
    ASSERT_EQ(added.exitCode, 0) << added.err;
    const std::string classKey = std::string("clsid/") + kClassUpper;
    EXPECT_EQ(readFile(registry.path("software/zavo/Simulator/clsid")),
              kClassUpper + "\n");
    EXPECT_EQ(readFile(registry.path("software/zavo/Simulator/description")), "ZAVO Simulator\n");
    EXPECT_EQ(readFile(registry.path(classKey + "/InprocServer32/@")), library() + "\n");
    EXPECT_EQ(readFile(registry.path(classKey + "/Settings/inputs")), "4\n");
    EXPECT_EQ(readFile(registry.path(classKey + "/Settings/input")), "sine\n");

    {
        DriverList list;  // what the server will see
        ASSERT_EQ(list.count(), 1);
        char name[128];
        ASSERT_EQ(list.driverName(0, name, sizeof name), 0);
        EXPECT_STREQ(name, "ZAVO Simulator");
    }

    ToolRun listed = run({"list"});
    ASSERT_EQ(listed.exitCode, 0) << listed.err;
    EXPECT_NE(listed.out.find("Simulator"), std::string::npos) << listed.out;
    EXPECT_NE(listed.out.find("ZAVO Simulator"), std::string::npos) << listed.out;
    EXPECT_NE(listed.out.find(kClassUpper), std::string::npos) << listed.out;
    EXPECT_NE(listed.out.find(library()), std::string::npos) << listed.out;
    EXPECT_NE(listed.out.find("present"), std::string::npos) << listed.out;
    // The position of the first "\n0 " equals that of the first newline when the row right after
    // the header line starts with index 0.
    EXPECT_EQ(listed.out.find("\n0 "), listed.out.find('\n')) << "first row has index 0\n"
                                                              << listed.out;

    ToolRun removed = run({"remove", "simulator"});  // key names match in any case
    ASSERT_EQ(removed.exitCode, 0) << removed.err;
    EXPECT_FALSE(exists("software/zavo/Simulator"));
    EXPECT_FALSE(exists(classKey));
    EXPECT_EQ(DriverList().count(), 0);
}

// Drivers the server would not offer get "-" instead of an index. "A Gone" loses its library after
// being added and shows "missing". "C Unregistered" has no class registration and shows
// "unregistered". "B Here" is the only driver offered, so it gets 0 though listed second.
TEST_F(RegistryToolTest, ListShowsDriversTheServerWillNotOffer) {
    const std::string copy = registry.path("lib/copy.so");
    std::filesystem::create_directories(registry.path("lib"));
    std::filesystem::copy_file(library(), copy);
    ASSERT_EQ(run({"add", "A Gone", "--clsid", kClass, "--library", copy}).exitCode, 0);
    ASSERT_EQ(run({"add", "B Here", "--clsid", "{00000000-0000-0000-0000-000000000001}",
                   "--library", library()})
                  .exitCode,
              0);
    // Writes only the driver key and its clsid value, with no class registered.
    registry.addDriverKey("C Unregistered", "{00000000-0000-0000-0000-0000000000FF}");
    std::filesystem::remove(copy);

    ToolRun listed = run({"list"});
    ASSERT_EQ(listed.exitCode, 0);
    std::vector<std::string> lines;
    std::istringstream stream(listed.out);
    for (std::string line; std::getline(stream, line);) lines.push_back(line);
    // One header line and one row per driver key, in key-name order.
    ASSERT_EQ(lines.size(), 4u) << listed.out;
    EXPECT_EQ(lines[1].rfind("-", 0), 0u) << lines[1];
    EXPECT_NE(lines[1].find("missing"), std::string::npos) << lines[1];
    EXPECT_EQ(lines[2].rfind("0", 0), 0u) << lines[2];
    EXPECT_NE(lines[2].find("present"), std::string::npos) << lines[2];
    EXPECT_EQ(lines[3].rfind("-", 0), 0u) << lines[3];
    EXPECT_NE(lines[3].find("unregistered"), std::string::npos) << lines[3];
}

// Every refusal exits non-zero with a message, and nothing is written. The first class id is one
// digit short and the second lacks braces. "/tmp" exists but is a directory. The 31-byte limit is
// on bytes, not characters, as the last row shows.
TEST_F(RegistryToolTest, RefusesBadInput) {
    struct Case {
        std::vector<std::string> arguments;
        const char* message;
    };
    const Case cases[] = {
        {{"add", "K", "--clsid", "{2A5F0C1E-7A10-4C3B-9E55-5A41564F534}", "--library"},
         "malformed class id"},
        {{"add", "K", "--clsid", "2A5F0C1E-7A10-4C3B-9E55-5A41564F5349", "--library"},
         "malformed class id"},
        {{"add", "K", "--clsid", kClass, "--library", "/nonexistent/driver.so"},
         "library file not found"},
        {{"add", "K", "--clsid", kClass, "--library", "/tmp"}, "library file not found"},
        {{"add", "a/b", "--clsid", kClass, "--library"}, "unusable key name"},
        {{"add", "K", "--clsid", kClass, "--setting", "novalue", "--library"}, "name=value"},
        {{"add", "K", "--clsid", kClass, "--setting", "a\rb=1", "--library"},
         "no line break or other control"},
        {{"add", "K", "--clsid", kClass, "--setting", "a=1\nb=2", "--library"}, "one line"},
        {{"add", "K", "--clsid", kClass, "--description", std::string(256, 'd'), "--library"},
         "description"},
        {{"remove", "Nothing"}, "no driver key"},
        // The server could list these names but never load a driver by them.
        {{"add", std::string(32, 'k'), "--clsid", kClass, "--library"}, "at most 31 bytes"},
        {{"add", "K", "--description", std::string(32, 'd'), "--clsid", kClass, "--library"},
         "at most 31 bytes"},
        {{"add", "K", "--description", "Cr\xc3\xa8me " + std::string(25, 'd'), "--clsid", kClass,
          "--library"},
         "is 32 bytes long"},  // 31 characters, 32 bytes
    };
    for (const Case& c : cases) {
        std::vector<std::string> arguments = c.arguments;
        // Rows ending in "--library" get the working test library, so only the row's own fault is
        // reported.
        if (arguments.back() == "--library") arguments.push_back(library());
        ToolRun result = run(arguments);
        EXPECT_NE(result.exitCode, 0) << arguments[1];
        EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
    }
    EXPECT_FALSE(exists("software")) << "nothing written by a refused command";
    EXPECT_FALSE(exists("clsid"));
}

// The bundled drivers describe their Settings: show lists them, and set refuses a value a
// driver would not take, saying what it takes.
TEST_F(RegistryToolTest, TheBundledDriversSettingsAreListedAndChecked) {
    // Each bundled driver is added, and show must print the settings it describes, "inputs" among
    // them.
    struct Driver {
        const char* name;
        const char* clsid;
    };
    const Driver drivers[] = {{"ZAVO Simulator", "{2A5F0C1E-7A10-4C3B-9E55-5A41564F5349}"},
                              {"ZAVO ALSA", "{41B7E6C2-5D0A-4F3E-8C21-9A4C5A41534C}"},
                              {"ZAVO JACK", "{6E2D9F14-3B8C-4A70-B5E3-1D4A5A4A4143}"}};
    // The libraries come as one '|'-separated list, in the same order as drivers.
    std::string libraries = ZAVO_PLUGIN_LIBRARIES;
    for (const Driver& d : drivers) {
        const std::string library = libraries.substr(0, libraries.find('|'));
        // Drops the part just taken and its separator. For the last part find gives npos, the part
        // is the whole rest, and the erase simply empties the string.
        libraries.erase(0, library.size() + 1);
        ASSERT_EQ(run({"add", d.name, "--clsid", d.clsid, "--library", library}).exitCode, 0);
        const ToolRun shown = run({"show", d.name});
        ASSERT_EQ(shown.exitCode, 0) << shown.err;
        EXPECT_NE(shown.out.find("Settings the driver takes"), std::string::npos) << shown.out;
        EXPECT_NE(shown.out.find("  inputs: 0 to "), std::string::npos) << shown.out;
    }
    EXPECT_NE(run({"show", "ZAVO ALSA"}).out.find("  bufferSize: 16 to 8192 (default 256)\n"),
              std::string::npos);

    struct Case {
        std::vector<std::string> arguments;
        int exitCode;
        const char* says;  // on standard error for a refusal, else on standard output
    };
    // A refusal exits 1 and states the allowed values; an accepted value exits 0. A known setting
    // is found in any case ("buffersize" for "bufferSize"), and an indexed name such as
    // "outputSampleType.3" is accepted. An unknown name is stored with a note.
    const Case cases[] = {
        {{"ZAVO ALSA", "bufferSize", "100000"}, 1,
         "bufferSize of driver 'ZAVO ALSA' takes a whole number from 16 to 8192 (default 256), "
         "not 100000"},
        {{"ZAVO ALSA", "buffersize", "512"}, 0, "Set buffersize = 512"},
        {{"ZAVO ALSA", "clock", "wall"}, 1, "takes device or system (default device), not wall"},
        {{"ZAVO Simulator", "input", "whitenoise"}, 1, "takes silence, sine, ramp or loopback"},
        {{"ZAVO Simulator", "outputSampleType.3", "17"}, 0, "Set outputSampleType.3 = 17"},
        {{"ZAVO JACK", "connect", "yes"}, 1, "connect of driver 'ZAVO JACK' takes 0 or 1"},
        // A name the driver does not know is kept, with a word.
        {{"ZAVO ALSA", "bufersize", "128"}, 0, "the driver describes no setting 'bufersize'"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> arguments = {"set"};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        SCOPED_TRACE(c.arguments[0] + " " + c.arguments[1] + " " + c.arguments[2]);
        const ToolRun result = run(arguments);
        EXPECT_EQ(result.exitCode, c.exitCode) << result.err;
        EXPECT_NE((c.exitCode == 0 ? result.out : result.err).find(c.says), std::string::npos)
            << result.out << result.err;
    }
    // Refused values leave no file behind.
    EXPECT_FALSE(exists("clsid/{41B7E6C2-5D0A-4F3E-8C21-9A4C5A41534C}/Settings/bufferSize"));
    EXPECT_FALSE(exists("clsid/{6E2D9F14-3B8C-4A70-B5E3-1D4A5A4A4143}/Settings/connect"));
}

// Every name the tool accepts is one the server can load its driver by.
TEST_F(RegistryToolTest, AcceptedNamesCanBeLoaded) {
    // The listed name is the description when given, else the key. A 100-character key is accepted
    // because the 31-byte limit falls on the listed name, and each case checks that selectDriver
    // loads the driver by exactly that name.
    struct Case {
        std::string key;
        std::string description;  // empty: none, the key is the name
        std::string listed;
    };
    const Case cases[] = {
        {std::string(31, 'k'), "", std::string(31, 'k')},
        {"Short Key", std::string(31, 'd'), std::string(31, 'd')},
        {std::string(100, 'k'), "Long Key, Short Name", "Long Key, Short Name"},
        {"Utf8", "Cr\xc3\xa8me Br\xc3\xbbl\xc3\xa9" + std::string(15, '0'),  // 31 bytes
         "Cr\xc3\xa8me Br\xc3\xbbl\xc3\xa9" + std::string(15, '0')},
    };
    for (const Case& c : cases) {
        std::vector<std::string> arguments = {"add",       c.key,     "--clsid", kClass,
                                              "--library", library(), "--force"};
        if (!c.description.empty())
            arguments.insert(arguments.end(), {"--description", c.description});
        ToolRun added = run(arguments);
        ASSERT_EQ(added.exitCode, 0) << c.listed << "\n" << added.err;

        DriverList list;
        EXPECT_TRUE(list.selectDriver(c.listed.c_str())) << c.listed;
        theDriver.store(nullptr);
        list.releaseCurrent();
        // Each case removes its key, so the next add starts from an empty registry.
        ASSERT_EQ(run({"remove", c.key}).exitCode, 0);
    }
}

// Key names clash without regard to case: adding "DEVICE" is refused while "Device" exists, and
// the old description stays. --force replaces the whole key, so a value the new add does not give
// disappears.
TEST_F(RegistryToolTest, AnExistingKeyNeedsForce) {
    ASSERT_EQ(
        run({"add", "Device", "--description", "Old", "--clsid", kClass, "--library", library()})
            .exitCode,
        0);
    ToolRun again = run({"add", "DEVICE", "--clsid", kClass, "--library", library()});
    EXPECT_NE(again.exitCode, 0);
    EXPECT_NE(again.err.find("exists already"), std::string::npos) << again.err;
    EXPECT_EQ(readFile(registry.path("software/zavo/Device/description")), "Old\n");

    ToolRun forced = run({"add", "Device", "--clsid", kClass, "--library", library(), "--force"});
    ASSERT_EQ(forced.exitCode, 0) << forced.err;
    EXPECT_FALSE(exists("software/zavo/Device/description")) << "the key was replaced";

    // Another key on the same class but another library needs --force too.
    std::filesystem::create_directories(registry.path("lib"));
    std::filesystem::copy_file(library(), registry.path("lib/other.so"));
    ToolRun other =
        run({"add", "Second", "--clsid", kClass, "--library", registry.path("lib/other.so")});
    EXPECT_NE(other.exitCode, 0);
    EXPECT_NE(other.err.find("another library"), std::string::npos) << other.err;
}

// One and Two share a class typed in different cases, so class ids compare without case. remove
// keeps the class while another key uses it, or when --keep-class is given.
TEST_F(RegistryToolTest, RemoveKeepsAClassThatIsStillUsedOrAskedFor) {
    ASSERT_EQ(run({"add", "One", "--clsid", kClass, "--library", library()}).exitCode, 0);
    ASSERT_EQ(run({"add", "Two", "--clsid", kClassUpper, "--library", library()}).exitCode, 0);
    const std::string classKey = std::string("clsid/") + kClassUpper;

    ASSERT_EQ(run({"remove", "One"}).exitCode, 0);
    EXPECT_TRUE(exists(classKey)) << "Two still uses it";
    ASSERT_EQ(run({"remove", "Two", "--keep-class"}).exitCode, 0);
    EXPECT_TRUE(exists(classKey));
    EXPECT_FALSE(exists("software/zavo/Two"));
    ToolRun missing = run({"remove", "Two"});
    EXPECT_NE(missing.exitCode, 0);
    EXPECT_NE(missing.err.find("no driver key 'Two'"), std::string::npos) << missing.err;
}

// TempRegistry other, constructed later, takes over the environment. --root still sends the tool
// to this test's root, whether given before or after the command, and a plain list afterwards sees
// other's empty root.
TEST_F(RegistryToolTest, RootOptionOverridesTheEnvironment) {
    TempRegistry other;  // now the environment points here
    ToolRun added = run(
        {"--root", registry.root(), "add", "Device", "--clsid", kClass, "--library", library()});
    ASSERT_EQ(added.exitCode, 0) << added.err;
    EXPECT_TRUE(exists("software/zavo/Device"));
    EXPECT_FALSE(std::filesystem::exists(other.path("software")));
    ToolRun listed = run({"list", "--root", registry.root()});
    EXPECT_NE(listed.out.find("Device"), std::string::npos) << listed.out;
    ToolRun empty = run({"list"});
    EXPECT_EQ(empty.exitCode, 0);
    EXPECT_NE(empty.out.find("No drivers registered"), std::string::npos) << empty.out;
}

// Usage errors exit 2, apart from runtime failures, which exit 1 (RuntimeFailuresEndWithOne). The
// rows cover no command, an unknown command, add without --clsid, set without a value, unset
// without a name, use without a driver, show with an extra word and an unknown option.
TEST_F(RegistryToolTest, HelpVersionAndUsageErrors) {
    ToolRun help = run({"--help"});
    EXPECT_EQ(help.exitCode, 0);
    for (const char* word :
         {"list", "add", "remove", "show", "set", "unset", "use", "--root", "--system"})
        EXPECT_NE(help.out.find(word), std::string::npos) << word << "\n" << help.out;
    ToolRun addHelp = run({"add", "--help"});
    EXPECT_EQ(addHelp.exitCode, 0);
    EXPECT_NE(addHelp.out.find("--setting"), std::string::npos) << addHelp.out;
    ToolRun version = run({"--version"});
    EXPECT_EQ(version.exitCode, 0);
    EXPECT_EQ(version.out.rfind("zavo-registry ", 0), 0u) << version.out;

    // Usage errors end with 2, whatever the command; nothing is written.
    const std::vector<std::vector<std::string>> usage = {
        {},
        {"frobnicate"},
        {"add", "K", "--library", library()},
        {"set", "Device", "inputs"},
        {"unset", "Device"},
        {"use"},
        {"show", "Device", "extra"},
        {"list", "--no-such-option"},
    };
    for (const auto& arguments : usage) {
        ToolRun result = run(arguments);
        EXPECT_EQ(result.exitCode, 2) << (arguments.empty() ? "(none)" : arguments[0]);
        EXPECT_FALSE(result.err.empty());
    }
    EXPECT_FALSE(exists("software"));
}

// A user's and the machine's root, with the tool run as the user would, and the settings file
// that the window and the headless program read.
class RegistryToolRootsTest : public ::testing::Test {
protected:
    TempRoots roots;

    // The first XDG_CONFIG_DIRS entry is placed under the test's base, so the machine's choice
    // file is written there and not below /etc/xdg.
    void SetUp() override {
        saved_ = getenv("XDG_CONFIG_DIRS") != nullptr ? getenv("XDG_CONFIG_DIRS") : "";
        setenv("XDG_CONFIG_DIRS", (roots.base() + "/xdg:/etc/xdg").c_str(), 1);
    }
    void TearDown() override {
        // An original empty value is restored as unset.
        if (saved_.empty())
            unsetenv("XDG_CONFIG_DIRS");
        else
            setenv("XDG_CONFIG_DIRS", saved_.c_str(), 1);
    }

    ToolRun run(const std::vector<std::string>& arguments) {
        return runTool(arguments, roots.base() + "/tool");
    }
    // The settings file read for this user; the tests expect it under base()/config.
    std::string userChoice() const { return roots.base() + "/config/Vandrell/ZAVO Server.ini"; }
    std::string systemChoice() const { return roots.base() + "/xdg/Vandrell/ZAVO Server.ini"; }
    // The machine's "Simulator" driver, added as an installer would.
    void addSystemDriver() {
        ToolRun added =
            run({"--system", "add", "Simulator", "--description", "ZAVO Simulator", "--clsid",
                 kClass, "--library", TEST_DRIVER_PATH, "--setting", "inputs=2"});
        ASSERT_EQ(added.exitCode, 0) << added.err;
    }
    // Upper case, as the tool writes class ids.
    std::string settingsKey() const { return std::string("clsid/") + kClassUpper + "/Settings"; }

private:
    std::string saved_;
};

// Without --system, changes go to the user root; with it, to the machine root. A set by its listed
// name "ZAVO Simulator" and a set by key "simulator" reach the same driver. A system value that a
// user value of the same name in another case hides is still written, with a note naming the
// user's directory.
TEST_F(RegistryToolRootsTest, ChangesGoToTheUserRootAndWithSystemToTheMachines) {
    addSystemDriver();
    EXPECT_TRUE(std::filesystem::exists(roots.system().path("software/zavo/Simulator/clsid")));
    EXPECT_FALSE(std::filesystem::exists(roots.user().root())) << "--system wrote the user root";

    ToolRun set = run({"set", "ZAVO Simulator", "BufferSize", "256"});  // by its listed name
    ASSERT_EQ(set.exitCode, 0) << set.err;
    EXPECT_EQ(readFile(roots.user().path(settingsKey() + "/BufferSize")), "256\n");
    ToolRun setSystem = run({"set", "simulator", "inputs", "4", "--system"});  // by its key
    ASSERT_EQ(setSystem.exitCode, 0) << setSystem.err;
    EXPECT_EQ(readFile(roots.system().path(settingsKey() + "/inputs")), "4\n");
    EXPECT_FALSE(std::filesystem::exists(roots.system().path(settingsKey() + "/BufferSize")));
    // No note here, because the user root has no "inputs" value to hide the system's.
    EXPECT_EQ(setSystem.out.find("still decides"), std::string::npos) << setSystem.out;
    ToolRun shadowed = run({"--system", "set", "Simulator", "buffersize", "1024"});
    ASSERT_EQ(shadowed.exitCode, 0) << shadowed.err;
    EXPECT_NE(shadowed.out.find("BufferSize in " + roots.user().path(settingsKey()) +
                                " still decides it for this user"),
              std::string::npos)
        << shadowed.out;

    // What the plug-in gets: each value from the root that decides it.
    ZavoClassId id{};
    ASSERT_TRUE(parseClassId(kClass.c_str(), &id));
    // The plug-in gets the user's 256 over the system's 1024, and inputs 4 from the system root.
    auto settings = plugin::settingsForClass(id, ZavoClassId{});
    ASSERT_TRUE(settings.has_value());
    EXPECT_EQ(settings->integer("buffersize", 0, 8192), 256);
    EXPECT_EQ(settings->integer("inputs", 0, 64), 4);

    ToolRun shown = run({"show", "Simulator"});
    ASSERT_EQ(shown.exitCode, 0) << shown.err;
    for (const char* line :
         {"(user)   BufferSize = 256", "(system) inputs = 4", "(system) buffersize = 1024",
          "(system) description = ZAVO Simulator", "(system) library = "})
        EXPECT_NE(shown.out.find(line), std::string::npos) << line << "\n" << shown.out;

    // The user's value in another letter case replaces the user's, not just shadows it.
    ToolRun again = run({"set", "Simulator", "buffersize", "512"});
    ASSERT_EQ(again.exitCode, 0);
    EXPECT_EQ(again.out.find("still decides"), std::string::npos) << again.out;
    EXPECT_FALSE(std::filesystem::exists(roots.user().path(settingsKey() + "/BufferSize")));
    EXPECT_EQ(readFile(roots.user().path(settingsKey() + "/buffersize")), "512\n");

    // A value that only the system root holds cannot be unset from the user root: exit 1, with a
    // hint.
    ToolRun unsetSystemOnly = run({"unset", "Simulator", "inputs"});
    EXPECT_EQ(unsetSystemOnly.exitCode, 1);
    EXPECT_NE(unsetSystemOnly.err.find("--system removes it"), std::string::npos)
        << unsetSystemOnly.err;
    ASSERT_EQ(run({"unset", "Simulator", "inputs", "--system"}).exitCode, 0);
    EXPECT_FALSE(std::filesystem::exists(roots.system().path(settingsKey() + "/inputs")));
    // unset finds the user's value in any case.
    ASSERT_EQ(run({"unset", "Simulator", "BUFFERSIZE"}).exitCode, 0);
    EXPECT_FALSE(std::filesystem::exists(roots.user().path(settingsKey() + "/buffersize")));
    EXPECT_EQ(run({"unset", "Simulator", "buffersize"}).exitCode, 1) << "nothing left to remove";

    // remove: the user root has no driver key; the system's goes with --system, class and all.
    ToolRun removeUser = run({"remove", "Simulator"});
    EXPECT_EQ(removeUser.exitCode, 1);
    EXPECT_NE(removeUser.err.find("--system removes it"), std::string::npos) << removeUser.err;
    // A user's key of the same name: removing it leaves the system's listed, and says so.
    ASSERT_EQ(run({"add", "SIMULATOR", "--clsid", kClass, "--library", TEST_DRIVER_PATH}).exitCode,
              0);
    // Removing the user's key leaves the user's class registration, because the system's key uses
    // the same class id, and the output says the system's key remains.
    ToolRun removeOwn = run({"remove", "simulator"});
    ASSERT_EQ(removeOwn.exitCode, 0) << removeOwn.err;
    EXPECT_NE(removeOwn.out.find("driver key 'Simulator' remains in " + roots.system().root()),
              std::string::npos)
        << removeOwn.out;
    EXPECT_FALSE(std::filesystem::exists(roots.user().path("software/zavo/SIMULATOR")));
    EXPECT_TRUE(std::filesystem::exists(
        roots.user().path(std::string("clsid/") + kClassUpper + "/InprocServer32/@")))
        << "the system's key still uses the class";
    // No note about a remaining key, since none is left in any root.
    ToolRun removeSystem = run({"remove", "Simulator", "--system"});
    ASSERT_EQ(removeSystem.exitCode, 0) << removeSystem.err;
    EXPECT_EQ(removeSystem.out.find("remains"), std::string::npos) << removeSystem.out;
    EXPECT_FALSE(std::filesystem::exists(roots.system().path("software/zavo/Simulator")));
    EXPECT_FALSE(std::filesystem::exists(roots.system().path(std::string("clsid/") + kClassUpper)));
}

// Runtime failures exit 1, and none of them creates the user root or the choice file. Names with
// control characters are refused so that show cannot print one setting as two lines.
TEST_F(RegistryToolRootsTest, RuntimeFailuresEndWithOne) {
    addSystemDriver();
    struct Case {
        std::vector<std::string> arguments;
        const char* message;
    };
    const Case cases[] = {
        {{"show", "Nothing"}, "no driver 'Nothing'"},
        {{"set", "Nothing", "inputs", "2"}, "no driver 'Nothing'"},
        {{"set", "Simulator", "a/b", "2"}, "unusable setting name"},
        {{"set", "Simulator", "@", "2"}, "unusable setting name"},
        // A name that would print as two lines, one looking like another setting.
        {{"set", "Simulator", "inputs\noutputs = 64", "2"}, "no line break or other control"},
        {{"set", "Simulator", std::string("tab\tname"), "2"}, "no line break or other control"},
        {{"set", "Simulator", "inputs", "2\noutputs = 64"}, "one line"},
        {{"unset", "Nothing", "inputs"}, "no driver 'Nothing'"},
        {{"use", "Nothing"}, "no installed driver 'Nothing'"},
        {{"remove", "Nothing"}, "no driver key 'Nothing'"},
    };
    for (const Case& c : cases) {
        ToolRun result = run(c.arguments);
        EXPECT_EQ(result.exitCode, 1) << c.arguments[0] << " " << c.arguments[1];
        EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
    }
    EXPECT_FALSE(std::filesystem::exists(roots.user().root()));
    EXPECT_FALSE(std::filesystem::exists(userChoice()));

    // A driver the server would not list cannot be chosen.
    std::filesystem::remove_all(roots.system().path(std::string("clsid/") + kClassUpper));
    ToolRun unlisted = run({"use", "Simulator"});
    EXPECT_EQ(unlisted.exitCode, 1);
    EXPECT_FALSE(std::filesystem::exists(userChoice()));

    // Without a home there is no user root to write.
    unsetenv("HOME");
    unsetenv("XDG_CONFIG_HOME");
    ToolRun homeless = run({"set", "Simulator", "inputs", "2"});
    EXPECT_EQ(homeless.exitCode, 1);
    EXPECT_NE(homeless.err.find("no per-user registry root"), std::string::npos) << homeless.err;
}

// use stores the listed name even when given the key, and rewrites only the driverName line. Every
// other line of the file stays byte for byte.
TEST_F(RegistryToolRootsTest, UseStoresTheListedNameAndKeepsTheRestOfTheFile) {
    addSystemDriver();
    // A file the window wrote, with a choice to replace in the middle of it.
    const std::string before =
        "[General]\nlast=1\n\n[driver]\ndriverName=Old Driver\nother=kept\n\n"
        "[mainwindow]\ngeometry=@ByteArray(\\x1\\x2)\n";
    std::filesystem::create_directories(roots.base() + "/config/Vandrell");
    std::ofstream(userChoice()) << before;

    ToolRun used = run({"use", "simulator"});  // the key, stored as the listed name
    ASSERT_EQ(used.exitCode, 0) << used.err;
    std::string expected = before;
    // 10 is the length of "Old Driver".
    expected.replace(expected.find("Old Driver"), 10, "ZAVO Simulator");
    EXPECT_EQ(readFile(userChoice()), expected);
    EXPECT_FALSE(std::filesystem::exists(systemChoice()));

    // The machine's choice: a new file, below the first of XDG_CONFIG_DIRS.
    ToolRun system = run({"use", "ZAVO Simulator", "--system"});
    ASSERT_EQ(system.exitCode, 0) << system.err;
    EXPECT_EQ(readFile(systemChoice()), "[driver]\ndriverName=ZAVO Simulator\n");
    EXPECT_EQ(readFile(userChoice()), expected);

    // A file behind a link is changed where it is.
    const std::string elsewhere = roots.base() + "/dotfiles.ini";
    std::filesystem::rename(userChoice(), elsewhere);
    std::filesystem::create_symlink(elsewhere, userChoice());
    // The file is written through the link and the link stays a link.
    ASSERT_EQ(run({"use", "Simulator"}).exitCode, 0);
    EXPECT_TRUE(std::filesystem::is_symlink(userChoice()));
    EXPECT_EQ(readFile(elsewhere), expected);
    std::filesystem::remove(userChoice());

    // No [driver] section yet: one is added after the rest.
    std::ofstream(userChoice(), std::ios::trunc) << "[mainwindow]\ngeometry=x\n";
    // A missing [driver] section is appended after a blank line.
    ASSERT_EQ(run({"use", "ZAVO Simulator"}).exitCode, 0);
    EXPECT_EQ(readFile(userChoice()),
              "[mainwindow]\ngeometry=x\n\n[driver]\ndriverName=ZAVO Simulator\n");
}

// `list` numbers the drivers the server offers; `use` takes that number.
TEST_F(RegistryToolRootsTest, UseTakesTheIndexThatListShows) {
    addSystemDriver();
    ASSERT_EQ(run({"add", "Another", "--clsid", "{00000000-0000-0000-0000-000000000001}",
                   "--library", TEST_DRIVER_PATH})
                  .exitCode,
              0);
    const ToolRun listed = run({"list"});
    ASSERT_EQ(listed.exitCode, 0) << listed.err;
    std::istringstream lines(listed.out);
    std::string line, index;
    while (std::getline(lines, line))
        if (line.find("ZAVO Simulator") != std::string::npos) index = line.substr(0, line.find(' '));
    ASSERT_EQ(index, "1") << listed.out;

    const ToolRun used = run({"use", index});
    ASSERT_EQ(used.exitCode, 0) << used.err;
    EXPECT_EQ(readFile(userChoice()), "[driver]\ndriverName=ZAVO Simulator\n");
    const ToolRun beyond = run({"use", "2"});
    EXPECT_EQ(beyond.exitCode, 1);
    EXPECT_NE(beyond.err.find("no installed driver '2'"), std::string::npos) << beyond.err;
}

// A note to restart appears only while the server's instance lock is held, and both use and set
// print it.
TEST_F(RegistryToolRootsTest, ARunningServerIsToldToRestart) {
    addSystemDriver();
    // The process id makes the namespace differ between test processes, keeping this lock apart
    // from any other.
    const std::string ns = "regtool" + std::to_string(getpid());
    setenv("ZAVO_NAMESPACE", ns.c_str(), 1);
    ToolRun quiet = run({"use", "ZAVO Simulator"});
    ASSERT_EQ(quiet.exitCode, 0) << quiet.err;
    EXPECT_EQ(quiet.out.find("running"), std::string::npos) << quiet.out;

    // The server's instance lock, held by this process as a server would hold it.
    ASSERT_EQ(acquireInstanceLock(kInstanceLockName), InstanceLockResult::Acquired);
    ToolRun used = run({"use", "ZAVO Simulator"});
    ASSERT_EQ(used.exitCode, 0) << used.err;
    EXPECT_NE(used.out.find("A ZAVO server is running: restart it"), std::string::npos) << used.out;
    ToolRun set = run({"set", "Simulator", "inputs", "8"});
    ASSERT_EQ(set.exitCode, 0) << set.err;
    EXPECT_NE(set.out.find("A ZAVO server is running"), std::string::npos) << set.out;

    // Deletes the lock file if its path is known, so later runs find no leftover lock.
    if (auto path = lockFilePath(kInstanceLockName)) unlink(path->c_str());
    unsetenv("ZAVO_NAMESPACE");
}

}  // namespace
}  // namespace zavo
