/*
 * Runs the headroom comparison and turns its results into a report. For each round, period size,
 * client count and load, every side gets one batch: ours once under each keeper mode, then JACK2
 * if enabled. Each batch adds into one Series per side and point, so the Series for a point holds
 * the sum of all its rounds. After all runs, the results become a markdown table, a console table,
 * pass/fail targets and a gnuplot data file and script. The series map is keyed by a side's
 * position in the sidesOf vector, so the runs, the tables, the targets and the plot all rely on
 * that one side order.
 */
#include "bench/compare_headroom.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <tuple>

namespace zavo::bench {
namespace {

// One client at 90 % of a 256-frame period: what a musician's host must be able to use.
constexpr int kPromisedLoad = 90;
// These two values pick the single point that gets an absolute target: 1 client, 256 frames, 90 %
// load, with kPromisedShare as the bound.
constexpr int kPromisedFrames = 256;
constexpr double kPromisedShare = 99.9;
// Lost shares below this are drawn at it on the plot's logarithmic axis.
constexpr double kLostFloor = 0.001;

// `keeper` matters only when `jack` is false; the JACK2 side carries KeeperMode::Off just to fill
// the field.
struct Side {
    bool jack;
    KeeperMode keeper;  // ours
    std::string name;
};

// Our sides come first, in the order of plan.keepers, and JACK2 comes last. Every series index
// below refers to this order.
std::vector<Side> sidesOf(const HeadroomPlan& plan) {
    std::vector<Side> sides;
    for (KeeperMode k : plan.keepers)
        sides.push_back({false, k, std::string("ours (keeper ") + keeperModeName(k) + ")"});
    if (plan.jack) sides.push_back({true, KeeperMode::Off, "JACK2"});
    return sides;
}

// Percent of the cycles due that the device got whole (ours) or whose clients all ended in
// time (JACK2).
double wholeShare(const Side& side, const Series& s) {
    // When no cycle is due, the share is 0 instead of a division by zero.
    if (s.due == 0) return 0;
    const uint64_t whole = side.jack ? s.clientsInTime : s.deviceWhole;
    // The clamp keeps the share at 100 or below when the counter overshoots the due count; for
    // example whole 4800 and due 4790 give 100.0.
    return 100.0 * static_cast<double>(std::min(whole, s.due)) / static_cast<double>(s.due);
}

// This counts client timing alone, whatever the side did with the output, and uses the same zero
// guard and clamp as wholeShare.
double inTimeShare(const Series& s) {
    if (s.due == 0) return 0;
    return 100.0 * static_cast<double>(std::min(s.clientsInTime, s.due)) /
           static_cast<double>(s.due);
}

using Point = std::tuple<int, int, int>;  // frames, clients, load

// `series` is non-const because operator[] inserts an empty Series for any key that was never run.
void writePlot(const HeadroomPlan& plan, const std::vector<Side>& sides,
               std::map<std::pair<size_t, Point>, Series>& series) {
    // One data block per (frames, N): load, every side's whole share, every side's lost share.
    std::ofstream dat(plan.out + "/headroom.dat");
    // The columns are: 1 is the load, 2 to 1+S are the whole shares, and 2+S to 1+2S are the lost
    // shares, where S is the number of sides.
    dat << "# load_percent";
    for (const Side& side : sides) dat << " \"" << side.name << " whole %\"";
    for (const Side& side : sides) dat << " \"" << side.name << " lost %\"";
    dat << '\n';
    // Blocks are written with frames outer and clients inner. The script below relies on that
    // order when it picks block f*clients.size()+n.
    for (int frames : plan.frames)
        for (int clients : plan.clients) {
            dat << "# " << frames << " frames, " << clients << " clients\n";
            for (int load : plan.loads) {
                dat << load;
                std::vector<double> shares;
                for (size_t i = 0; i < sides.size(); ++i)
                    shares.push_back(wholeShare(sides[i], series[{i, {frames, clients, load}}]));
                for (double share : shares) dat << ' ' << share;
                // The lost share is floored at kLostFloor so the logarithmic axis never gets a
                // zero; a whole share of 100 is written as 0.001.
                for (double share : shares) dat << ' ' << std::max(100.0 - share, kLostFloor);
                dat << '\n';
            }
            // Two blank lines end a gnuplot data block, and that is what lets `index` pick one
            // block.
            dat << "\n\n";
        }

    // Above: whole cycles against the load, one column per period; below: the cycles lost,
    // on a logarithmic axis, where 99 % and 99.9 % part.
    std::ofstream gp(plan.out + "/headroom.gp");
    // The grid has two rows (whole on top, lost below) and one column per period size.
    gp << "set terminal pngcairo size 1100,900 font ',10'\n"
       << "set output '" << plan.out << "/headroom.png'\n"
       << "set multiplot layout 2," << plan.frames.size() << "\n"
       << "set xlabel 'each client busy for this share of the period, %'\n"
       << "set xrange [" << plan.loads.front() - 5 << ":" << plan.loads.back() + 3 << "]\n"
       << "set key bottom left\nset grid\n";
    // Each panel draws one curve per (client count, side): the colour follows the side and the
    // dash type follows the client count, so the same side keeps one colour across panels.
    const auto plotRow = [&](int firstColumn, const char* ylabel, const char* what) {
        gp << "set ylabel '" << ylabel << "'\n";
        for (size_t f = 0; f < plan.frames.size(); ++f) {
            gp << "set title '" << plan.frames[f] << " frames at 48 kHz: " << what << "'\nplot ";
            const char* separator = "";
            for (size_t n = 0; n < plan.clients.size(); ++n)
                for (size_t i = 0; i < sides.size(); ++i) {
                    gp << separator << "'" << plan.out << "/headroom.dat' index "
                       << f * plan.clients.size() + n << " using 1:" << firstColumn + i
                       << " with linespoints lw 2 lc " << i + 1 << " dt " << n + 1
                       << " title '" << sides[i].name << ", N = " << plan.clients[n] << "'";
                    separator = ", ";
                }
            gp << '\n';
        }
    };
    gp << "set yrange [0:100.5]\n";
    plotRow(2, "cycles the device got whole, %", "whole cycles");
    gp << "set logscale y\nset yrange [" << kLostFloor << ":100]\nset key top left\n";
    // The lost columns start right after the S whole columns.
    plotRow(2 + static_cast<int>(sides.size()), "cycles lost, % (log)", "cycles lost");
    gp << "unset multiplot\n";
}

}  // namespace

// Returns false at the first failed run; in that case the report is not filled and no plot files
// are written.
bool runHeadroom(const HeadroomPlan& plan, ServerHost& host, OursOnSimulator& ours,
                 JackOnDummy& jack, HeadroomReport& report) {
    const std::vector<Side> sides = sidesOf(plan);
    std::map<std::pair<size_t, Point>, Series> series;  // (side, point)
    std::printf("\nheadroom: 1 and more clients each busy for a share of the period, %.0f s "
                "per side and point; %ld processors\n",
                plan.seconds, sysconf(_SC_NPROCESSORS_ONLN));
    std::fflush(stdout);
    // `turn` counts points across all rounds. Starting each point's sides one further along means
    // no side always runs first; with 3 sides and turn 4, the order is 1, 2, 0.
    int turn = 0;
    for (int round = 0; round < plan.rounds; ++round)
        for (int frames : plan.frames)
            for (int clients : plan.clients)
                for (int load : plan.loads) {
                    const double burn = load / 100.0;
                    for (size_t s = 0; s < sides.size(); ++s) {
                        const size_t i = (s + static_cast<size_t>(turn)) % sides.size();
                        Series& target = series[{i, {frames, clients, load}}];
                        // Each side runs `rounds` batches per point, all added into the same
                        // Series, so it totals plan.seconds; the defaults give 5 s per batch.
                        const double batch = plan.seconds / plan.rounds;
                        bool ok;
                        if (sides[i].jack) {
                            ok = jack.run(frames, clients, batch, target, burn);
                        } else {
                            // The keeper mode is set on the host before every one of our runs,
                            // because consecutive runs may use different modes.
                            host.server().runSupport().setKeeperMode(sides[i].keeper);
                            ok = ours.run(frames, clients, batch, target, {}, {burn, {}});
                        }
                        if (!ok) return false;
                    }
                    ++turn;
                    std::printf("  round %d, %d frames, %d clients, %d %% done\n", round + 1,
                                frames, clients, load);
                    std::fflush(stdout);
                }

    std::ostringstream md;
    md << "\n## Headroom: whole cycles with busy clients\n\n"
       << "N clients, each busy (a loop, not a sleep) for the given share of the period in "
          "every callback; "
       << plan.seconds << " s per side and point in " << plan.rounds
       << " alternating batches. Whole: of the cycles due, those whose output the device got "
          "complete (ours: the device's check of every client's marker, handed over before "
          "the next switch; JACK2: every client ended its callback before the driver's next "
          "wake). In time: every client ended its callback before the next cycle began, "
          "whatever the server did with it. Lost by ours: cycles handed over after the next "
          "switch / handed over without some client's output, under each keeper setting.\n\n"
          "| frames | N | load % |";
    for (const Side& side : sides) md << ' ' << side.name << " whole % |";
    md << " ours in time % | lost by ours | JACK2 xruns | cycles due |\n|---|---|---|";
    for (size_t i = 0; i < sides.size(); ++i) md << "---|";
    md << "---|---|---|---|\n";
    std::printf("\n%-6s %3s %5s", "frames", "N", "load");
    for (const Side& side : sides) std::printf(" %18s", side.name.c_str());
    std::printf(" %10s %6s  %s\n", "in time", "xruns", "lost by ours: late / incomplete");
    char cell[256];
    for (int frames : plan.frames)
        for (int clients : plan.clients)
            for (int load : plan.loads) {
                const Point point{frames, clients, load};
                md << "| " << frames << " | " << clients << " | " << load << " |";
                std::printf("%-6d %3d %5d", frames, clients, load);
                // A value of -1 means no JACK2 side exists; the vs-JACK2 targets are added only
                // when a real share was found.
                double jackShare = -1;
                uint64_t xruns = 0, due = 0;
                std::string lost;
                for (size_t i = 0; i < sides.size(); ++i) {
                    const Series& s = series[{i, point}];
                    const double share = wholeShare(sides[i], s);
                    std::snprintf(cell, sizeof cell, " %.2f |", share);
                    md << cell;
                    std::printf(" %18.2f", share);
                    // The cycles-due column shows the largest due count among the sides.
                    due = std::max(due, s.due);
                    if (sides[i].jack) {
                        jackShare = share;
                        xruns = s.late;
                    } else {
                        // The lost column joins one "late / incomplete" pair per side of ours, in
                        // side order, separated by "; ".
                        lost += (lost.empty() ? "" : "; ") + std::to_string(s.deviceLate) +
                                " / " + std::to_string(s.deviceIncomplete);
                    }
                }
                // The in-time column comes from side 0, which is the first side of ours whenever
                // plan.keepers is not empty.
                const Series& first = series[{0, point}];
                std::snprintf(cell, sizeof cell, " %.2f | %s | %s | %llu |\n",
                              inTimeShare(first), lost.c_str(),
                              plan.jack ? std::to_string(xruns).c_str() : "-",
                              static_cast<unsigned long long>(due));
                md << cell;
                std::printf(" %10.2f %6s  %s\n", inTimeShare(first),
                            plan.jack ? std::to_string(xruns).c_str() : "-", lost.c_str());
                // The tag names the point; for example 4 clients, 64 frames and 90 % load give
                // "_n4_f64_l90".
                const std::string tag = "_n" + std::to_string(clients) + "_f" +
                                        std::to_string(frames) + "_l" + std::to_string(load);
                for (size_t i = 0; i < sides.size(); ++i) {
                    if (sides[i].jack) continue;
                    const std::string keeper = keeperModeName(sides[i].keeper);
                    const double share = wholeShare(sides[i], series[{i, point}]);
                    // Our share at this point is set against JACK2's share at the same point as
                    // its bound.
                    if (jackShare >= 0)
                        report.targets.push_back(
                            {"headroom_vs_jack_" + keeper + tag, share, jackShare, false});
                    // The promised target is added only at the one point defined by
                    // kPromisedFrames and kPromisedLoad with a single client.
                    if (clients == 1 && frames == kPromisedFrames && load == kPromisedLoad)
                        report.targets.push_back(
                            {"headroom_" + keeper + tag, share, kPromisedShare, false});
                }
            }
    report.markdown = md.str();
    // The plot is written only after every run succeeded, reading the same map the table used.
    writePlot(plan, sides, series);
    return true;
}

}  // namespace zavo::bench
