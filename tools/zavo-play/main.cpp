// zavo-play: plays a sound file through the ZAVO server.
//
// A reader thread decodes the file (or standard input, "-") and converts its rate to the
// driver's with libsamplerate when they differ, into a ring; the audio callback takes one
// buffer per cycle from it. With equal rates the file's samples reach the server unchanged.
// Should the driver's rate change under it, the player falls silent and stops with a message:
// what is in the ring was made for the old rate.

#include <samplerate.h>
#include <sndfile.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <atomic>
#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

#include "tools/common/tool_support.h"

namespace {

using namespace zavo::tools;

constexpr const char* kProgram = "zavo-play";
constexpr size_t kReadFrames = 4096;
constexpr double kRingSeconds = 2.0;
constexpr int32_t kMaxCycleFrames = 8192;

struct Player {
    const Session* session = nullptr;
    int fileChannels = 0;
    std::unique_ptr<SampleRing> ring;
    std::vector<float> scratch;  // one cycle of interleaved file frames
    std::atomic<bool> readerDone{false};
    std::atomic<bool> readerFailed{false};
    std::atomic<bool> abandon{false};  // the reader is to stop early
    std::atomic<uint64_t> framesPlayed{0};
    std::atomic<uint64_t> cycles{0};
    std::atomic<uint64_t> cyclesAfterEnd{0};
    std::atomic<uint64_t> underruns{0};
};

void process(void* user, const float* const*, int32_t, float* const* outputs, int32_t outputCount,
             int32_t frames) {
    auto& p = *static_cast<Player*>(user);
    p.cycles.fetch_add(1, std::memory_order_relaxed);
    if (p.session->rateChanged()) return;  // silence: the ring holds the old rate
    frames = std::min(frames, kMaxCycleFrames);
    const size_t wanted = static_cast<size_t>(frames) * static_cast<size_t>(p.fileChannels);
    const size_t got = p.ring->read(p.scratch.data(), wanted);
    const size_t gotFrames = got / static_cast<size_t>(p.fileChannels);
    if (gotFrames == 0 && p.readerDone.load(std::memory_order_acquire)) {
        p.cyclesAfterEnd.fetch_add(1, std::memory_order_relaxed);
        return;  // the outputs are zeroed by the library
    }
    if (gotFrames < static_cast<size_t>(frames) && !p.readerDone.load(std::memory_order_acquire))
        p.underruns.fetch_add(1, std::memory_order_relaxed);
    for (int32_t o = 0; o < outputCount; ++o) {
        // A mono file plays on every listed channel.
        const int source = p.fileChannels == 1 ? 0 : o;
        for (size_t f = 0; f < gotFrames; ++f)
            outputs[o][f] =
                p.scratch[f * static_cast<size_t>(p.fileChannels) + static_cast<size_t>(source)];
    }
    p.framesPlayed.fetch_add(gotFrames, std::memory_order_relaxed);
}

// Pushes samples into the ring, waiting while it is full.
bool push(Player& p, const float* samples, size_t count) {
    while (count > 0) {
        const size_t n = p.ring->write(samples, count);
        samples += n;
        count -= n;
        if (count > 0) {
            if (p.abandon.load() || interrupted()) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    return true;
}

void readFile(Player& p, SNDFILE* file, double ratio) {
    std::vector<float> input(kReadFrames * static_cast<size_t>(p.fileChannels));
    std::vector<float> output;
    SRC_STATE* resampler = nullptr;
    if (ratio != 1.0) {
        int error = 0;
        resampler = src_new(SRC_SINC_MEDIUM_QUALITY, p.fileChannels, &error);
        if (resampler == nullptr) {
            p.readerFailed.store(true);
            p.readerDone.store(true, std::memory_order_release);
            return;
        }
        output.resize((static_cast<size_t>(kReadFrames * ratio) + 64) *
                      static_cast<size_t>(p.fileChannels));
    }
    bool going = true;
    while (going) {
        const sf_count_t got = sf_readf_float(file, input.data(), kReadFrames);
        const bool end = got < static_cast<sf_count_t>(kReadFrames);
        if (resampler == nullptr) {
            going = push(p, input.data(),
                         static_cast<size_t>(got) * static_cast<size_t>(p.fileChannels));
        } else {
            SRC_DATA data{};
            data.data_in = input.data();
            data.input_frames = static_cast<long>(got);
            data.src_ratio = ratio;
            data.end_of_input = end ? 1 : 0;
            // At the end the converter may hold more than one block back; drain it.
            do {
                data.data_out = output.data();
                data.output_frames =
                    static_cast<long>(output.size() / static_cast<size_t>(p.fileChannels));
                if (src_process(resampler, &data) != 0) {
                    p.readerFailed.store(true);
                    going = false;
                    break;
                }
                going = push(p, output.data(),
                             static_cast<size_t>(data.output_frames_gen) *
                                 static_cast<size_t>(p.fileChannels));
                data.data_in += data.input_frames_used * p.fileChannels;
                data.input_frames -= data.input_frames_used;
            } while (going && (data.input_frames > 0 || (end && data.output_frames_gen > 0)));
        }
        if (end) break;
    }
    if (resampler != nullptr) src_delete(resampler);
    p.readerDone.store(true, std::memory_order_release);
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Plays a sound file through the ZAVO server.", kProgram};
    std::string path, channelText;
    CommonOptions common;
    app.add_option("FILE", path,
                   "sound file (WAV, FLAC, AIFF, Ogg, ... as libsndfile reads), or - for "
                   "standard input")
        ->required();
    app.add_option("--channels", channelText,
                   "driver output channels for the file's channels, e.g. 0,1 (a mono file plays "
                   "on all of them); default: the first ones, and 0,1 for a mono file")
        ->type_name("LIST");
    addCommonOptions(app, common);
    if (const int code = parseCommandLine(app, argc, argv); code >= 0) return code;

    std::vector<int32_t> channels;
    std::string error;
    if (!channelText.empty() && !parseChannelList(channelText, channels, error)) {
        reportError(kProgram, error);
        return kExitUsage;
    }
    SF_INFO info{};
    const bool fromInput = path == "-";
    SNDFILE* file = fromInput ? sf_open_fd(STDIN_FILENO, SFM_READ, &info, SF_FALSE)
                              : sf_open(path.c_str(), SFM_READ, &info);
    if (fromInput) path = "standard input";
    if (file == nullptr) {
        reportError(kProgram, "cannot read " + path + ": " + sf_strerror(nullptr));
        return kExitRuntime;
    }
    struct Closer {
        SNDFILE* f;
        ~Closer() { sf_close(f); }
    } closer{file};
    if (!channels.empty() && info.channels != 1 &&
        static_cast<int>(channels.size()) != info.channels) {
        reportError(kProgram, path + " has " + std::to_string(info.channels) +
                                  " channels but --channels names " +
                                  std::to_string(channels.size()));
        return kExitUsage;
    }

    catchInterrupts();
    // Declared before the session, which is ended first: no callback outlives its state.
    Player player;
    Session session(kProgram);
    player.session = &session;
    if (!session.attach(common)) return kExitRuntime;
    const ZavoDriverFacts& facts = session.facts();
    // A mono file is meant for both speakers of a pair.
    if (channels.empty() && info.channels == 1)
        channels = facts.outputChannels >= 2 ? std::vector<int32_t>{0, 1} : std::vector<int32_t>{0};
    if (channels.empty()) {
        if (info.channels > facts.outputChannels) {
            reportError(kProgram, path + " has " + std::to_string(info.channels) +
                                      " channels; the driver has " +
                                      std::to_string(facts.outputChannels) + " outputs");
            return kExitRuntime;
        }
        for (int32_t c = 0; c < info.channels; ++c) channels.push_back(c);
    }
    if (!session.checkChannels(channels, false)) return kExitRuntime;

    player.fileChannels = info.channels;
    const double rate = facts.sampleRate;
    const double ratio = rate / info.samplerate;
    player.ring = std::make_unique<SampleRing>(static_cast<size_t>(rate * kRingSeconds) *
                                               static_cast<size_t>(info.channels));
    player.scratch.assign(static_cast<size_t>(kMaxCycleFrames) * static_cast<size_t>(info.channels),
                          0.0f);
    if (ratio != 1.0 && !common.quiet)
        std::fprintf(stderr, "%s: converting %d Hz to the driver's %.0f Hz\n", kProgram,
                     info.samplerate, rate);
    std::thread reader(readFile, std::ref(player), file, ratio);
    // Start with a filled ring, so that the first cycles don't run dry.
    while (!player.readerDone.load() && player.ring->writable() > player.ring->capacity() / 4 &&
           !interrupted())
        std::this_thread::sleep_for(std::chrono::milliseconds(2));

    zavo_client_set_process_callback(session.client(), process, &player);
    // A stream (standard input) may not know its length.
    const bool lengthKnown = info.frames > 0 && info.frames < SF_COUNT_MAX / 2;
    const double total = lengthKnown ? static_cast<double>(info.frames) / info.samplerate : 0.0;
    Progress progress(!common.quiet, total);
    int status = kExitOk;
    if (!session.start({}, channels)) {
        status = kExitRuntime;
    } else {
        // Ends once the file is through and two more cycles have carried its last samples.
        status = watchStream(
            session, player.cycles, "the server has stopped asking for audio",
            [&] { return player.cyclesAfterEnd.load() >= 2; },
            [&] { progress.update(static_cast<double>(player.framesPlayed.load()) / rate); });
        progress.finish(static_cast<double>(player.framesPlayed.load()) / rate);
        session.stop();
    }
    player.abandon.store(true);
    reader.join();
    if (player.readerFailed.load()) {
        reportError(kProgram, "decoding or converting " + path + " failed");
        status = kExitRuntime;
    }
    if (player.underruns.load() > 0)
        std::fprintf(stderr, "%s: the file could not be read fast enough %llu times\n", kProgram,
                     static_cast<unsigned long long>(player.underruns.load()));
    session.reportDropouts();
    return status;
}
