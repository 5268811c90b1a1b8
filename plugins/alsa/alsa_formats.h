#pragma once
// The ALSA sample formats the host can take, each with the sample type number that tells the
// host the same layout. A channel buffer of the driver holds its samples exactly as the
// device does, so moving samples between a device period and the channel buffers is a plain
// copy of `bytes` per sample.

#include <alsa/asoundlib.h>

#include <cstdint>
#include <span>
#include <string>

#include "drivers/sample_types.h"

namespace zavo::alsa {

struct FormatMapping {
    snd_pcm_format_t format;
    int32_t sampleType;
    int bytes;  // per sample in a channel buffer and in a device frame (from the type's row)
};

// In the order a device's native format is chosen when the Settings name none: the widest
// integer formats first (no precision lost either way), float next, then 16 bits, then the
// big-endian forms.
std::span<const FormatMapping> knownFormats();

// The mapping of `format`, or null when the host has no sample type for it.
const FormatMapping* findFormat(snd_pcm_format_t format);
// The mapping of an ALSA format name such as "S24_3LE" (any letter case), or null.
const FormatMapping* findFormat(const std::string& name);

}  // namespace zavo::alsa
