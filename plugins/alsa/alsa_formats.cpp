#include "plugins/alsa/alsa_formats.h"

#include <strings.h>

namespace zavo::alsa {

namespace {

constexpr FormatMapping kFormats[] = {
    {SND_PCM_FORMAT_S32_LE, 18, 4},   {SND_PCM_FORMAT_S24_3LE, 17, 3},
    {SND_PCM_FORMAT_S24_LE, 27, 4},   {SND_PCM_FORMAT_S20_LE, 26, 4},
    {SND_PCM_FORMAT_FLOAT_LE, 19, 4}, {SND_PCM_FORMAT_S16_LE, 16, 2},
    {SND_PCM_FORMAT_S32_BE, 2, 4},    {SND_PCM_FORMAT_S24_3BE, 1, 3},
    {SND_PCM_FORMAT_S24_BE, 11, 4},   {SND_PCM_FORMAT_S20_BE, 10, 4},
    {SND_PCM_FORMAT_FLOAT_BE, 3, 4},  {SND_PCM_FORMAT_S16_BE, 0, 2},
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

const FormatMapping* findFormat(const std::string& name) {
    for (const FormatMapping& m : kFormats) {
        const char* known = snd_pcm_format_name(m.format);
        if (known != nullptr && strcasecmp(known, name.c_str()) == 0) return &m;
    }
    return nullptr;
}

}  // namespace zavo::alsa
