// zavo-top: a live view of the running server's cycle: the driver, its rate and buffer size,
// the load and the cycles handed over without someone, and per client its processing time
// and the cycles it was late for or missed. Reads the region and the cycle statistics only.

#include <CLI/CLI.hpp>
#include <cstdio>
#include <string>

#include "tools/common/cli.h"
#include "tools/common/server_view.h"

using namespace zavo;
using tools::Json;

namespace {

constexpr const char* kProgram = "zavo-top";

// Counters are read as unsigned long long to match the %llu conversions in printView.
unsigned long long count(const Json& value) {
    return value.get<unsigned long long>();
}

// Prints a header with the driver, its state, rate and buffer size, then the cycle statistics,
// then one table row per client. For example, 256 frames at 48000 Hz is shown as 5.33 ms.
void printView(const Json& view) {
    const double rate = view["sampleRate"].get<double>();
    const int frames = view["bufferSize"].get<int>();
    const std::string driver = tools::textOf(view["driver"]);
    // A closed server may have no driver name, so an empty name is replaced by "no driver chosen".
    if (view["state"] == "closed")
        std::printf("%s (closed until a client attaches)\n",
                    driver.empty() ? "no driver chosen" : driver.c_str());
    else
        std::printf("%s (%s)  %g Hz  %d frames (%.2f ms)\n", driver.c_str(),
                    view["state"].get<std::string>().c_str(), rate, frames,
                    rate > 0 ? 1000.0 * frames / rate : 0.0);
    if (view.contains("cycles")) {
        const Json& k = view["cycles"];
        // load and maxLoad are fractions, scaled by 100 for display as percentages.
        std::printf("load %3.0f %% (max %3.0f %%)  cycles %llu  incomplete %llu  driver late %llu"
                    "  overruns %llu\n",
                    100.0 * k["load"].get<double>(), 100.0 * k["maxLoad"].get<double>(),
                    count(k["cycles"]), count(k["incompleteCycles"]), count(k["driverLateCycles"]),
                    count(k["driverOverloads"]));
    } else {
        std::printf("the server publishes no cycle statistics\n");
    }
    std::printf("\n%4s  %-24s %-22s %9s %9s %9s %10s %7s %7s\n", "SLOT", "NAME", "STATE",
                "LAST ms", "MEAN ms", "MAX ms", "WOKEN", "LATE", "MISSED");
    for (const Json& c : view["clients"]) {
        // %-24.24s pads and truncates the name to 24 characters so that the columns stay aligned.
        std::printf("%4d  %-24.24s %-22s", c["slot"].get<int>(),
                    c["name"].get<std::string>().c_str(), tools::clientState(c).c_str());
        // Without counters, the row ends after the state column and the timing columns stay blank.
        if (c.contains("counters")) {
            const Json& n = c["counters"];
            std::printf(" %9.3f %9.3f %9.3f %10llu %7llu %7llu", n["lastProcessMs"].get<double>(),
                        n["meanProcessMs"].get<double>(), n["maxProcessMs"].get<double>(),
                        count(n["cyclesWoken"]), count(n["repliesLate"]),
                        count(n["repliesMissed"]));
        }
        std::printf("\n");
    }
    if (view["clients"].empty()) std::printf("      no client\n");
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Shows the ZAVO server's cycle live: load, dropouts and each client's timing.",
                 kProgram};
    tools::addVersionFlag(app, kProgram);
    bool once = false, asJson = false;
    double interval = 0.5;
    app.add_flag("--once", once, "show the state once and end (1 when no server runs)");
    app.add_flag("--json", asJson, "print JSON for scripts, one line per refresh");
    app.add_option("--interval", interval, "seconds between refreshes (default 0.5)")
        ->check(tools::between(0.05, 3600.0, "s"));
    if (const int code = tools::parseCommandLine(app, argc, argv); code >= 0) return code;

    // --once shows one view and maps success to kExitOk and failure to kExitRuntime.
    if (once) return tools::showServerView(kProgram, asJson, printView) ? tools::kExitOk : tools::kExitRuntime;
    // Otherwise the view refreshes every interval seconds; when watchServerView returns, main ends
    // with the implicit return value 0.
    tools::watchServerView(kProgram, asJson, interval, printView);
}
