#include "platform/process_launch.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "tests/support/scoped_environment.h"
#include "tests/support/server_scene.h"
#include "tests/support/temp_dir.h"

namespace zavo {
namespace {

// A server started on demand by a program that zavo-jack runs must not load zavo-jack's
// libjack: the wrapper's directory leaves the library path, the rest stays.
TEST(ProcessLaunch, AWrappersLibraryDirectoryStaysWithTheCaller) {
    test::ScopedWorkingDirectory scratch;
    const std::string file = scratch.path() + "/environment";
    test::ScopedEnvironment path("LD_LIBRARY_PATH", "/wrapper/jack:/opt/other:/wrapper/jack");
    test::ScopedEnvironment wrapped("ZAVO_CLIENT_LIBRARY_PATH", "/wrapper/jack");
    std::string error;
    DetachedProgram shell;
    shell.program = "/bin/sh";
    shell.arguments = {"-c", "echo \"${LD_LIBRARY_PATH}|${ZAVO_CLIENT_LIBRARY_PATH-unset}\" > " +
                                 file + ".new && mv " + file + ".new " + file};
    ASSERT_TRUE(launchDetached(shell, error)) << error;
    std::string line;
    ASSERT_TRUE(test::waitUntil([&] { return std::ifstream(file) >> line && !line.empty(); }));
    EXPECT_EQ(line, "/opt/other|unset");
}

}  // namespace
}  // namespace zavo
