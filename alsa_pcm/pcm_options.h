#pragma once
// The parameters of a `type zavo` PCM in an ALSA configuration:
//
//   pcm.mine {
//       type zavo
//       name "my player"            # the client's name; default: the program's name
//       playback_channels [ 2 3 ]   # driver outputs, in the PCM's channel order
//       capture_channels "0,1"      # driver inputs; a list or a string of numbers
//   }
//
// Without channels a PCM uses the driver's first two (or its only one).

#include <alsa/asoundlib.h>

#include <string>

#include "alsa_pcm/pcm_stream.h"

namespace zavo::alsa_pcm {

// Fills `options` for a PCM of the given direction; 0, or -EINVAL with `error` saying why.
int parseOptions(snd_config_t* conf, bool playback, StreamOptions& options, std::string& error);

}  // namespace zavo::alsa_pcm
