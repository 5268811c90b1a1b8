// zavo-record: records driver inputs through the ZAVO server into a sound file.
//
// The audio callback puts each cycle's input into a ring; the main thread empties the ring
// into the file, so a slow disk never holds up a cycle. The file has the driver's rate; should
// that change under it, the recording stops there with a message. "-" writes to standard
// output (a pipe takes AU, FLAC, Ogg or raw samples; AU unless --type says otherwise).

#include <sndfile.h>
#include <strings.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <atomic>
#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include "tools/common/tool_support.h"

namespace {

using namespace zavo::tools;

constexpr const char* kProgram = "zavo-record";
constexpr double kRingSeconds = 4.0;
constexpr int32_t kMaxCycleFrames = 8192;

struct Recorder {
    const Session* session = nullptr;
    int channels = 0;
    uint64_t target = 0;  // frames to record (without an end: as many as there can be)
    std::unique_ptr<SampleRing> ring;
    std::vector<float> scratch;
    std::atomic<uint64_t> recorded{0};  // frames put into the ring
    std::atomic<uint64_t> lost{0};      // frames the ring had no room for
    std::atomic<uint64_t> cycles{0};
};

void process(void* user, const float* const* inputs, int32_t inputCount, float* const*, int32_t,
             int32_t frames) {
    auto& r = *static_cast<Recorder*>(user);
    r.cycles.fetch_add(1, std::memory_order_relaxed);
    if (r.session->rateChanged()) return;  // the file's rate is the old one
    const uint64_t done = r.recorded.load(std::memory_order_relaxed);
    if (done >= r.target) return;
    const size_t n = static_cast<size_t>(std::min<uint64_t>(
        static_cast<uint64_t>(std::min(frames, kMaxCycleFrames)), r.target - done));
    const auto channels = static_cast<size_t>(inputCount);
    for (size_t f = 0; f < n; ++f)
        for (size_t c = 0; c < channels; ++c) r.scratch[f * channels + c] = inputs[c][f];
    const size_t written = r.ring->write(r.scratch.data(), n * channels) / channels;
    if (written < n) r.lost.fetch_add(n - written, std::memory_order_relaxed);
    r.recorded.fetch_add(n, std::memory_order_release);
}

struct FileType {
    const char* extension;
    int major;
    int defaultSubtype;
};

constexpr FileType kFileTypes[] = {
    {"wav", SF_FORMAT_WAV, SF_FORMAT_FLOAT},    {"w64", SF_FORMAT_W64, SF_FORMAT_FLOAT},
    {"flac", SF_FORMAT_FLAC, SF_FORMAT_PCM_24}, {"aiff", SF_FORMAT_AIFF, SF_FORMAT_FLOAT},
    {"aif", SF_FORMAT_AIFF, SF_FORMAT_FLOAT},   {"caf", SF_FORMAT_CAF, SF_FORMAT_FLOAT},
    {"ogg", SF_FORMAT_OGG, SF_FORMAT_VORBIS},   {"au", SF_FORMAT_AU, SF_FORMAT_FLOAT},
    {"raw", SF_FORMAT_RAW, SF_FORMAT_FLOAT},
};

// The libsndfile format for the type asked for (or, without one, the file name's extension;
// AU for standard output) and the sample format asked for; 0 when unknown.
int fileFormat(const std::string& path, const std::string& typeName,
               const std::string& sampleFormat, std::string& error) {
    const size_t dot = path.rfind('.');
    std::string extension = dot == std::string::npos ? "" : path.substr(dot + 1);
    if (!typeName.empty()) extension = typeName;
    if (extension.empty() && path == "-") extension = "au";
    const FileType* type = nullptr;
    for (const FileType& t : kFileTypes)
        if (strcasecmp(t.extension, extension.c_str()) == 0) type = &t;
    if (type == nullptr) {
        error = "can't tell the file type of '" + path +
                "': use .wav, .w64, .flac, .aiff, .caf, .ogg, .au or .raw, or --type";
        return 0;
    }
    int subtype = type->defaultSubtype;
    if (sampleFormat == "float") subtype = SF_FORMAT_FLOAT;
    if (sampleFormat == "pcm16") subtype = SF_FORMAT_PCM_16;
    if (sampleFormat == "pcm24") subtype = SF_FORMAT_PCM_24;
    if (sampleFormat == "pcm32") subtype = SF_FORMAT_PCM_32;
    return type->major | subtype;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Records driver inputs through the ZAVO server into a sound file.", kProgram};
    std::string path, channelText = "0,1", sampleFormat;
    double seconds = 0;
    CommonOptions common;
    std::string typeName;
    app.add_option("FILE", path,
                   "file to write (.wav, .w64, .flac, .aiff, .caf, .ogg, .au or .raw), or - for "
                   "standard output")
        ->required();
    app.add_option("--type", typeName,
                   "file type instead of the name's extension (for standard output: au unless "
                   "given; a pipe takes au, flac, ogg or raw)")
        ->check(CLI::IsMember({"wav", "w64", "flac", "aiff", "aif", "caf", "ogg", "au", "raw"}));
    app.add_option("--seconds", seconds,
                   "how long to record (default: until interrupted by Ctrl-C or SIGTERM)")
        ->check(moreThan(0.0, "s"));
    app.add_option("--channels", channelText,
                   "driver input channels to record, e.g. 0,1 (default: 0,1, or 0 on a driver "
                   "with one input)")
        ->type_name("LIST");
    app.add_option("--format", sampleFormat,
                   "sample format of the file (default: float, pcm24 for FLAC)")
        ->check(CLI::IsMember({"float", "pcm16", "pcm24", "pcm32"}));
    addCommonOptions(app, common);
    if (const int code = parseCommandLine(app, argc, argv); code >= 0) return code;
    const bool channelsGiven = app.count("--channels") > 0;

    std::vector<int32_t> channels;
    std::string error;
    if (!parseChannelList(channelText, channels, error)) {
        reportError(kProgram, error);
        return kExitUsage;
    }
    const int format = fileFormat(path, typeName, sampleFormat, error);
    if (format == 0) {
        reportError(kProgram, error);
        return kExitUsage;
    }
    const bool toOutput = path == "-";
    if (toOutput && isatty(STDOUT_FILENO) == 1) {
        reportError(kProgram, "standard output is a terminal: send it to a file or a pipe");
        return kExitUsage;
    }
    // A format the file type can't hold is a mistake on the command line: said before any
    // server is started, at a common rate (the driver's is checked again below).
    {
        SF_INFO probe{};
        probe.samplerate = 48000;
        probe.channels = static_cast<int>(channels.size());
        probe.format = format;
        if (!sf_format_check(&probe)) {
            reportError(kProgram, "this file type can't hold " + std::to_string(probe.channels) +
                                      " channels of that sample format");
            return kExitUsage;
        }
    }

    catchInterrupts();
    // Declared before the session, which is ended first: no callback outlives its state.
    Recorder recorder;
    Session session(kProgram);
    recorder.session = &session;
    if (!session.attach(common)) return kExitRuntime;
    const ZavoDriverFacts& facts = session.facts();
    if (!channelsGiven && facts.inputChannels == 1) channels = {0};
    if (!session.checkChannels(channels, true)) return kExitRuntime;

    SF_INFO info{};
    info.samplerate = static_cast<int>(std::lround(facts.sampleRate));
    info.channels = static_cast<int>(channels.size());
    info.format = format;
    if (!sf_format_check(&info)) {
        reportError(kProgram, "this file type can't hold " + std::to_string(info.channels) +
                                  " channels of that sample format at " +
                                  std::to_string(info.samplerate) + " Hz");
        return kExitUsage;
    }
    SNDFILE* file = toOutput ? sf_open_fd(STDOUT_FILENO, SFM_WRITE, &info, SF_FALSE)
                             : sf_open(path.c_str(), SFM_WRITE, &info);
    if (toOutput) path = "standard output";
    if (file == nullptr) {
        reportError(kProgram, "cannot write " + path + ": " + sf_strerror(nullptr));
        return kExitRuntime;
    }
    // Float files take the samples as they are; integer files clip rather than wrap.
    sf_command(file, SFC_SET_CLIPPING, nullptr, SF_TRUE);

    recorder.channels = info.channels;
    // Without a length the recording ends with an interrupt, as it would with arecord.
    const bool untilInterrupted = app.count("--seconds") == 0;
    recorder.target = untilInterrupted
                          ? std::numeric_limits<uint64_t>::max()
                          : static_cast<uint64_t>(std::llround(seconds * facts.sampleRate));
    recorder.ring = std::make_unique<SampleRing>(
        static_cast<size_t>(facts.sampleRate * kRingSeconds) * channels.size());
    recorder.scratch.assign(static_cast<size_t>(kMaxCycleFrames) * channels.size(), 0.0f);
    zavo_client_set_process_callback(session.client(), process, &recorder);

    Progress progress(!common.quiet, seconds);
    int status = kExitOk;
    std::vector<float> block(8192 * channels.size());
    uint64_t written = 0;
    bool writeFailed = false;
    auto drain = [&] {
        size_t n;
        while ((n = recorder.ring->read(block.data(), block.size())) > 0) {
            const auto frames = static_cast<sf_count_t>(n / channels.size());
            writeFailed = writeFailed || sf_writef_float(file, block.data(), frames) != frames;
            written += static_cast<uint64_t>(frames);
        }
    };
    if (!session.start(channels, {})) {
        status = kExitRuntime;
    } else {
        status = watchStream(
            session, recorder.cycles, "the server has stopped delivering audio",
            [&] { return recorder.recorded.load(std::memory_order_acquire) >= recorder.target; },
            [&] {
                drain();
                progress.update(static_cast<double>(written) / facts.sampleRate);
            });
        session.stop();
        drain();
        progress.finish(static_cast<double>(written) / facts.sampleRate);
        if (status == kExitOk && interrupted() && !untilInterrupted &&
            recorder.recorded.load(std::memory_order_acquire) < recorder.target) {
            char text[160];
            std::snprintf(text, sizeof text,
                          "interrupted after %.1f s of %.1f s; %s holds what was recorded",
                          static_cast<double>(written) / facts.sampleRate, seconds, path.c_str());
            reportError(kProgram, text);
            status = kExitRuntime;
        }
    }
    if (sf_close(file) != 0 || writeFailed) {
        reportError(kProgram, "writing " + path + " failed");
        status = kExitRuntime;
    }
    if (recorder.lost.load() > 0) {
        reportError(kProgram, std::to_string(recorder.lost.load()) +
                                  " frames were lost: the file could not be written fast enough");
        status = kExitRuntime;
    }
    session.reportDropouts();
    return status;
}
