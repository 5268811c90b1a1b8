// The ALSA side: alsa-lib's I/O plug-in callbacks for a `type zavo` PCM, and its entry point.
// Everything here runs on the application's thread, called by alsa-lib; the stream does
// the rest (pcm_stream.h).

#include <alsa/asoundlib.h>
#include <alsa/pcm_external.h>
#include <errno.h>
#include <poll.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "alsa_pcm/pcm_options.h"
#include "alsa_pcm/pcm_stream.h"

// alsa-lib's error line, "ALSA lib <file>:<line>:(<function>) <text>", naming this file as the
// project does: SNDERR's __FILE__ is the path the compiler was given, the build tree's own.
#define ZAVO_SNDERR(...) \
    snd_lib_error("alsa_pcm/pcm_plugin.cpp", __LINE__, __func__, 0, __VA_ARGS__)

namespace zavo::alsa_pcm {
namespace {

// Periods are whole server cycles, up to this many frames (or four cycles when cycles are
// longer). The buffer (the ring) holds at least two cycles and at most four of the longest
// periods; it need not be a whole number of periods: alsa-lib settles the buffer before the
// period in snd_pcm_set_params, and its rate converter rounds both, so a whole number of
// periods of whole cycles would leave it nothing to choose for many latencies.
constexpr unsigned kLongestPeriodFrames = 8192;
constexpr unsigned kFewestPeriods = 2;
constexpr unsigned kMostPeriods = 4;

struct ZavoPcm {
    snd_pcm_ioplug_t io{};
    std::unique_ptr<PcmStream> stream;
    std::vector<snd_pcm_channel_area_t> ringAreas;
};

PcmStream& streamOf(snd_pcm_ioplug_t* io) { return *static_cast<ZavoPcm*>(io->private_data)->stream; }

int startPcm(snd_pcm_ioplug_t* io) { return streamOf(io).start(); }
int stopPcm(snd_pcm_ioplug_t* io) { return streamOf(io).stop(); }
snd_pcm_sframes_t pointerOf(snd_pcm_ioplug_t* io) { return streamOf(io).position(); }
int preparePcm(snd_pcm_ioplug_t* io) { return streamOf(io).prepare(); }
int drainPcm(snd_pcm_ioplug_t* io) { return streamOf(io).drain(io->nonblock != 0); }
int pausePcm(snd_pcm_ioplug_t* io, int enable) { return streamOf(io).pause(enable != 0); }

// The application's frames from `offset` on when they lie as the ring's do, interleaved in
// one block: the common case, copied at once rather than through alsa-lib's per-area work,
// which costs more than the copy of a period. nullptr for any other layout.
float* interleavedFrames(const snd_pcm_channel_area_t* areas, unsigned channels,
                         snd_pcm_uframes_t offset) {
    const snd_pcm_channel_area_t& first = areas[0];
    if (first.first % 8 != 0 || first.step != channels * 32) return nullptr;
    for (unsigned c = 1; c < channels; ++c)
        if (areas[c].addr != first.addr || areas[c].first != first.first + c * 32 ||
            areas[c].step != first.step)
            return nullptr;
    return reinterpret_cast<float*>(static_cast<char*>(first.addr) + first.first / 8) +
           offset * channels;
}

snd_pcm_sframes_t transfer(snd_pcm_ioplug_t* io, const snd_pcm_channel_area_t* areas,
                           snd_pcm_uframes_t offset, snd_pcm_uframes_t size) {
    auto& pcm = *static_cast<ZavoPcm*>(io->private_data);
    PcmStream& stream = *pcm.stream;
    const bool playback = io->stream == SND_PCM_STREAM_PLAYBACK;
    float* const application = interleavedFrames(areas, io->channels, offset);
    snd_pcm_uframes_t done = 0;
    // At most two pieces: up to the ring's end, then from its start.
    while (done < size) {
        const PcmStream::Span span = stream.ringSpan();
        if (span.count == 0) break;
        const auto n = std::min<snd_pcm_uframes_t>(size - done, span.count);
        if (application != nullptr) {
            float* const theirs = application + done * io->channels;
            const size_t bytes = n * io->channels * sizeof(float);
            std::memcpy(playback ? span.frames : theirs, playback ? theirs : span.frames, bytes);
        } else if (const int err =
                       playback ? snd_pcm_areas_copy(pcm.ringAreas.data(), span.offset, areas,
                                                     offset + done, io->channels, n,
                                                     SND_PCM_FORMAT_FLOAT)
                                : snd_pcm_areas_copy(areas, offset + done, pcm.ringAreas.data(),
                                                     span.offset, io->channels, n,
                                                     SND_PCM_FORMAT_FLOAT);
                   err < 0) {
            return err;
        }
        stream.commit(n);
        done += n;
    }
    return static_cast<snd_pcm_sframes_t>(done);
}

int closePcm(snd_pcm_ioplug_t* io) {
    delete static_cast<ZavoPcm*>(io->private_data);
    return 0;
}

int hwParams(snd_pcm_ioplug_t* io, snd_pcm_hw_params_t*) {
    auto& pcm = *static_cast<ZavoPcm*>(io->private_data);
    if (const int err = pcm.stream->configure(io->buffer_size, io->period_size); err < 0)
        return err;
    const unsigned channels = io->channels;
    pcm.ringAreas.assign(channels, snd_pcm_channel_area_t{});
    for (unsigned c = 0; c < channels; ++c) {
        pcm.ringAreas[c].addr = pcm.stream->ringBase();
        pcm.ringAreas[c].first = c * 32;
        pcm.ringAreas[c].step = channels * 32;
    }
    return 0;
}

int swParams(snd_pcm_ioplug_t* io, snd_pcm_sw_params_t* params) {
    snd_pcm_uframes_t availMin = 1, stopThreshold = 0, boundary = 0;
    snd_pcm_sw_params_get_avail_min(params, &availMin);
    snd_pcm_sw_params_get_stop_threshold(params, &stopThreshold);
    snd_pcm_sw_params_get_boundary(params, &boundary);
    // A stop threshold beyond the buffer asks for a stream that never stops on an xrun.
    streamOf(io).setSoftware(availMin, stopThreshold <= io->buffer_size, boundary);
    return 0;
}

int pollRevents(snd_pcm_ioplug_t* io, struct pollfd*, unsigned int, unsigned short* revents) {
    const unsigned short ready = io->stream == SND_PCM_STREAM_PLAYBACK ? POLLOUT : POLLIN;
    switch (streamOf(io).takeWakeUp()) {
    case PcmStream::Readiness::NotYet:
        *revents = 0;
        break;
    case PcmStream::Readiness::Ready:
        // A non-blocking drain ends here: the application polls for it.
        if (io->state == SND_PCM_STATE_DRAINING && streamOf(io).drained())
            snd_pcm_ioplug_set_state(io, SND_PCM_STATE_SETUP);
        *revents = ready;
        break;
    case PcmStream::Readiness::Error:
        // alsa-lib reads the error of a POLLERR from the PCM's state.
        snd_pcm_ioplug_set_state(io, streamOf(io).lost() ? SND_PCM_STATE_DISCONNECTED
                                                         : SND_PCM_STATE_XRUN);
        *revents = ready | POLLERR;
        break;
    }
    return 0;
}

int delayOf(snd_pcm_ioplug_t* io, snd_pcm_sframes_t* delay) {
    const int64_t d = streamOf(io).delay();
    if (d < 0) return static_cast<int>(d);
    *delay = static_cast<snd_pcm_sframes_t>(d);
    return 0;
}

void dumpPcm(snd_pcm_ioplug_t* io, snd_output_t* out) {
    const PcmStream& stream = streamOf(io);
    snd_output_printf(out, "ZAVO Server PCM: %u Hz, cycles of %d frames, %u channels\n",
                      stream.rate(), stream.cycleFrames(), stream.channelCount());
    if (io->state >= SND_PCM_STATE_SETUP) {
        snd_output_printf(out, "Its setup is:\n");
        snd_pcm_dump_setup(io->pcm, out);
    }
}

const snd_pcm_ioplug_callback_t kCallbacks = [] {
    snd_pcm_ioplug_callback_t c{};
    c.start = startPcm;
    c.stop = stopPcm;
    c.pointer = pointerOf;
    c.transfer = transfer;
    c.close = closePcm;
    c.hw_params = hwParams;
    c.sw_params = swParams;
    c.prepare = preparePcm;
    c.drain = drainPcm;
    c.pause = pausePcm;
    c.poll_revents = pollRevents;
    c.dump = dumpPcm;
    c.delay = delayOf;
    return c;
}();

int setConstraints(snd_pcm_ioplug_t* io, const PcmStream& stream) {
    static const unsigned accesses[] = {SND_PCM_ACCESS_RW_INTERLEAVED,
                                        SND_PCM_ACCESS_RW_NONINTERLEAVED,
                                        SND_PCM_ACCESS_MMAP_INTERLEAVED,
                                        SND_PCM_ACCESS_MMAP_NONINTERLEAVED};
    static const unsigned formats[] = {SND_PCM_FORMAT_FLOAT};
    const unsigned frameBytes = 4 * stream.channelCount();
    const auto cycle = static_cast<unsigned>(stream.cycleFrames());
    const unsigned longestPeriod = std::max(4u, kLongestPeriodFrames / cycle);  // in cycles
    std::vector<unsigned> periodBytes;
    for (unsigned k = 1; k <= longestPeriod; ++k) periodBytes.push_back(k * cycle * frameBytes);
    int err = 0;
    if ((err = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_ACCESS, 4, accesses)) < 0 ||
        (err = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_FORMAT, 1, formats)) < 0 ||
        (err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_CHANNELS,
                                               stream.channelCount(), stream.channelCount())) <
            0 ||
        (err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_RATE, stream.rate(),
                                               stream.rate())) < 0 ||
        (err = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_PERIOD_BYTES,
                                             static_cast<unsigned>(periodBytes.size()),
                                             periodBytes.data())) < 0 ||
        (err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_BUFFER_BYTES,
                                               periodBytes.front() * kFewestPeriods,
                                               periodBytes.back() * kMostPeriods)) < 0)
        return err;
    return 0;
}

int openPcm(snd_pcm_t** pcmp, const char* name, snd_config_t* conf, snd_pcm_stream_t direction,
            int mode) {
    StreamOptions options;
    std::string error;
    if (const int err =
            parseOptions(conf, direction == SND_PCM_STREAM_PLAYBACK, options, error);
        err < 0) {
        ZAVO_SNDERR("%s", error.c_str());
        return err;
    }
    if (options.clientName.empty()) options.clientName = program_invocation_short_name;
    auto pcm = std::make_unique<ZavoPcm>();
    if (const int err = PcmStream::open(options, pcm->stream, error); err < 0) {
        ZAVO_SNDERR("ZAVO Server: %s", error.c_str());
        return err;
    }
    snd_pcm_ioplug_t& io = pcm->io;
    io.version = SND_PCM_IOPLUG_VERSION;
    io.name = "ZAVO Server";
    io.callback = &kCallbacks;
    io.private_data = pcm.get();
    io.poll_fd = pcm->stream->wakeDescriptor();
    io.poll_events = POLLIN;
    io.mmap_rw = 0;
    io.flags = SND_PCM_IOPLUG_FLAG_BOUNDARY_WA | SND_PCM_IOPLUG_FLAG_MONOTONIC;
    if (const int err = snd_pcm_ioplug_create(&io, name, direction, mode); err < 0) return err;
    // From here on closing the PCM frees it.
    ZavoPcm* owned = pcm.release();
    // alsa-lib keeps this up to date on snd_pcm_nonblock but does not fill it from the open
    // mode, and drain must know it.
    owned->io.nonblock = (mode & SND_PCM_NONBLOCK) != 0;
    if (const int err = setConstraints(&owned->io, *owned->stream); err < 0) {
        snd_pcm_ioplug_delete(&owned->io);
        return err;
    }
    *pcmp = owned->io.pcm;
    return 0;
}

}  // namespace
}  // namespace zavo::alsa_pcm

extern "C" {
#pragma GCC visibility push(default)
SND_PCM_PLUGIN_DEFINE_FUNC(zavo) {
    (void)root;
    return zavo::alsa_pcm::openPcm(pcmp, name, conf, stream, mode);
}
SND_PCM_PLUGIN_SYMBOL(zavo)
#pragma GCC visibility pop
}
