// zavo-info reads what the running server publishes.

#include "server_fixture.h"

namespace zavo::test {
namespace {

using ZavoInfo = ServerFixture;

std::string runInfo(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {ZAVO_INFO_PROGRAM};
    argv.insert(argv.end(), args.begin(), args.end());
    ChildProcess info(argv, ChildOptions::conversation());
    std::string out;
    while (auto line = info.readLine(10000)) out += *line + "\n";
    info.wait();
    return out;
}

TEST_F(ZavoInfo, ShowsTheDriverItsChannelsAndTheClients) {
    setSetting("inputSampleType.1", "17");
    startServer();
    ChildProcess& c = client("Stage Left", {"attach", "channels", "0", "1", "start", "wait",
                                            "detach"});
    ASSERT_EQ(c.expect("start").value_or(""), "start 0");

    const std::string text = runInfo({});
    for (const char* expected : {"Driver:          ZAVO Simulator (running)",
                                 "Sample rate:     48000 Hz", "Buffer size:     256 frames",
                                 "int24 packed", "float32", "Stage Left", "started"})
        EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;

    const std::string json = runInfo({"--json"});
    for (const char* expected : {"\"driver\":\"ZAVO Simulator\"", "\"state\":\"running\"",
                                 "\"sampleType\":17", "\"name\":\"Stage Left\",\"started\":true"})
        EXPECT_NE(json.find(expected), std::string::npos) << expected << "\n" << json;
    c.send("go");
    c.wait();
}

}  // namespace
}  // namespace zavo::test
