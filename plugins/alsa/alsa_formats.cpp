/*
 * Translates between ALSA sample formats and the host's sample types through one static table.
 * Each row's byte width is taken from the host's sample type row, so a format and its type can
 * never disagree about sample size. Both lookups scan the table in its preference order and return
 * a pointer into it or null, and those pointers stay valid for the whole program.
 */
#include "plugins/alsa/alsa_formats.h"

#include <strings.h>

namespace zavo::alsa {

namespace {

// Taking `bytes` from sampleTypeInfo keeps each row's sample size in step with the host's own
// table.
constexpr FormatMapping mapping(snd_pcm_format_t format, SampleType type) {
    return {format, type, sampleTypeInfo(type).bytes};
}

constexpr FormatMapping kFormats[] = {
    mapping(SND_PCM_FORMAT_S32_LE, kSampleInt32LE),
    mapping(SND_PCM_FORMAT_S24_3LE, kSampleInt24LE),
    mapping(SND_PCM_FORMAT_S24_LE, kSampleInt32LE24),
    mapping(SND_PCM_FORMAT_S20_LE, kSampleInt32LE20),
    mapping(SND_PCM_FORMAT_FLOAT_LE, kSampleFloat32LE),
    mapping(SND_PCM_FORMAT_S16_LE, kSampleInt16LE),
    mapping(SND_PCM_FORMAT_S32_BE, kSampleInt32BE),
    mapping(SND_PCM_FORMAT_S24_3BE, kSampleInt24BE),
    mapping(SND_PCM_FORMAT_S24_BE, kSampleInt32BE24),
    mapping(SND_PCM_FORMAT_S20_BE, kSampleInt32BE20),
    mapping(SND_PCM_FORMAT_FLOAT_BE, kSampleFloat32BE),
    mapping(SND_PCM_FORMAT_S16_BE, kSampleInt16BE),
};

}  // namespace

std::span<const FormatMapping> knownFormats() {
    return kFormats;
}

const FormatMapping* findFormat(snd_pcm_format_t format) {
    for (const FormatMapping& m : kFormats)
        if (m.format == format) return &m;
    return nullptr;
}

// Compares against ALSA's own name for each format, so the accepted spellings are exactly ALSA's
// names, in any case.
const FormatMapping* findFormat(const std::string& name) {
    for (const FormatMapping& m : kFormats) {
        const char* known = snd_pcm_format_name(m.format);
        if (known != nullptr && strcasecmp(known, name.c_str()) == 0) return &m;
    }
    return nullptr;
}

}  // namespace zavo::alsa
