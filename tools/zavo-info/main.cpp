// zavo-info: shows what the running server publishes in its shared region (driver, state,
// channels, clock sources, clients with their cycle counts). Reads only; --watch reads again
// and again.

#include <CLI/CLI.hpp>
#include <cstdio>
#include <string>

#include "tools/common/cli.h"
#include "tools/common/server_view.h"

using namespace zavo;

namespace {

// Prints the state of the running server, passing printText to the shared showServerView and
// watchServerView helpers together with the --json choice. printText takes one JSON view: a closed
// driver gets a short summary, an open one the full listing from printOpenDriver, and the client
// list follows in both cases. A single run turns the helper's result into an exit code; --watch
// repeats at the chosen interval.
constexpr const char* kProgram = "zavo-info";

using json = tools::Json;
using tools::textOf;

// Every top-level key is read without a contains check; only cycles here and each client's
// counters are treated as optional.
void printOpenDriver(const json& info) {
    std::printf("Driver:          %s (%s)\n", textOf(info["driver"]).c_str(),
                info["state"].get<std::string>().c_str());
    std::printf("Status text:     %s\n", textOf(info["message"]).c_str());
    std::printf("Sample rate:     %g Hz\n", info["sampleRate"].get<double>());
    std::printf("Buffer size:     %d frames\n", info["bufferSize"].get<int>());
    std::printf("Latencies:       %d in, %d out (frames)\n", info["inputLatency"].get<int>(),
                info["outputLatency"].get<int>());
    std::printf("Output collected %s\n", info["outputReadySupported"].get<int>() != 0
                                             ? "by the reply thread (lower latency)"
                                             : "in the buffer switch");
    // Inputs come first, then outputs; each direction is walked twice so that its count line comes
    // before its rows.
    for (const bool input : {true, false}) {
        int count = 0;
        // The comparison yields a bool, so each channel of the wanted direction adds one.
        for (const json& c : info["channels"]) count += c["input"].get<bool>() == input;
        std::printf("%s channels: %d\n", input ? "Input" : "Output", count);
        for (const json& c : info["channels"]) {
            if (c["input"].get<bool>() != input) continue;
            std::printf("  %3d  %-32s %-8s %s\n", c["channel"].get<int>(), textOf(c["name"]).c_str(),
                        c["active"].get<bool>() ? "active" : "",
                        c["sampleTypeName"].get<std::string>().c_str());
        }
    }
    std::printf("Clock sources: %zu\n", info["clockSources"].size());
    for (const json& k : info["clockSources"])
        std::printf("  %3d  %s%s\n", k["index"].get<int>(), textOf(k["name"]).c_str(),
                    k["current"].get<bool>() ? " (current)" : "");
    if (info.contains("cycles")) {
        const json& k = info["cycles"];
        // load and maxLoad are fractions; a load of 0.42 is multiplied by 100 and printed as 42 %.
        std::printf("Cycles:          %llu, %llu handed over without someone, load %.0f %% "
                    "(max %.0f %%)\n",
                    k["cycles"].get<unsigned long long>(),
                    k["incompleteCycles"].get<unsigned long long>(),
                    100.0 * k["load"].get<double>(), 100.0 * k["maxLoad"].get<double>());
        std::printf("Driver:          %llu switches late, %llu overruns\n",
                    k["driverLateCycles"].get<unsigned long long>(),
                    k["driverOverloads"].get<unsigned long long>());
    }
}

void printClients(const json& info) {
    std::printf("Clients:\n");
    for (const json& c : info["clients"]) {
        std::printf("  slot %2d  %-40s %s", c["slot"].get<int>(),
                    c["name"].get<std::string>().c_str(),
                    tools::clientState(c).c_str());
        if (c.contains("counters")) {
            const json& n = c["counters"];
            std::printf("  woken %llu, late %llu, missed %llu, processing %.2f ms (max %.2f)",
                        n["cyclesWoken"].get<unsigned long long>(),
                        n["repliesLate"].get<unsigned long long>(),
                        n["repliesMissed"].get<unsigned long long>(),
                        n["meanProcessMs"].get<double>(), n["maxProcessMs"].get<double>());
        }
        std::printf("\n");
    }
    // An empty list still prints the Clients: heading, followed by none.
    if (info["clients"].empty()) std::printf("  none\n");
}

void printText(const json& info) {
    const std::string driver = textOf(info["driver"]);
    // Only the exact state closed takes this branch; any other state is treated as an open driver.
    if (info["state"] == "closed") {
        // Nothing of the driver is known before it is opened: no rate, buffer or channels.
        if (driver.empty())
            std::printf("Driver:          closed; no driver is chosen\n");
        else
            std::printf("Driver:          closed until a client attaches, then it loads %s\n",
                        driver.c_str());
        if (const std::string message = textOf(info["message"]); !message.empty())
            std::printf("Status text:     %s\n", message.c_str());
        std::printf("Sample rate, buffer size, latencies and channels: shown once the driver "
                    "is open\n");
    } else {
        printOpenDriver(info);
    }
    printClients(info);
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Shows the state of the running ZAVO server: driver, channels, clients.",
                 kProgram};
    tools::addVersionFlag(app, kProgram);
    bool asJson = false;
    bool watch = false;
    double interval = 1.0;
    app.add_flag("--json", asJson, "print JSON for scripts (with --watch: one line per refresh)");
    app.add_flag("--watch", watch,
                 "show the state again every --interval seconds until interrupted, also while "
                 "no server runs");
    // Only read with --watch, and limited to between 0.1 and 3600 seconds.
    app.add_option("--interval", interval, "seconds between refreshes of --watch (default 1)")
        ->check(tools::between(0.1, 3600.0, "s"));
    // A non-negative code means the program ends here, for example after help or a parse error; a
    // negative one means go on.
    if (const int code = tools::parseCommandLine(app, argc, argv); code >= 0) return code;

    if (!watch) return tools::showServerView(kProgram, asJson, printText) ? tools::kExitOk : tools::kExitRuntime;
    // Falling off the end of main returns 0 once the watch loop returns.
    tools::watchServerView(kProgram, asJson, interval, printText);
}
