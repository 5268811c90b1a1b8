/*
 * Reads a `type zavo` PCM's configuration node into StreamOptions, and turns any bad or unknown
 * field into -EINVAL with a message. parseOptions walks every field and skips comment, type and
 * hint. The name field sets the client's name. Both channel lists are parsed and checked, but only
 * the list for the direction being opened is kept. A channel list may be one integer, a string of
 * numbers separated by commas or spaces, or a compound of integers.
 */
#include "alsa_pcm/pcm_options.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace zavo::alsa_pcm {
namespace {

// No driver has more channels a direction than the server's region holds: a longer list is
// refused as soon as it is seen, however long it goes on.
bool channelNumber(long value, std::vector<int32_t>& channels) {
    // Each number must lie in 0..1023. The size check comes before push_back, so the list stops at
    // ZAVO_MAX_CHANNELS entries and fails on its first extra number.
    if (value < 0 || value > 1023 || channels.size() >= ZAVO_MAX_CHANNELS)
        return false;
    channels.push_back(static_cast<int32_t>(value));
    return true;
}

// A compound of numbers ([ 0 1 ]), a string of them ("0,1" or "0 1"), or one number.
bool parseChannels(snd_config_t* node, std::vector<int32_t>& channels) {
    channels.clear();
    switch (snd_config_get_type(node)) {
    case SND_CONFIG_TYPE_INTEGER: {
        long value = 0;
        return snd_config_get_integer(node, &value) == 0 && channelNumber(value, channels);
    }
    case SND_CONFIG_TYPE_STRING: {
        const char* text = nullptr;
        if (snd_config_get_string(node, &text) < 0) return false;
        while (*text != '\0') {
            while (*text == ',' || *text == ' ') ++text;
            if (*text == '\0') break;
            char* end = nullptr;
            const long value = std::strtol(text, &end, 10);
            // strtol leaves end at text when no digits follow, as in "0,x", so the whole string
            // fails rather than skipping the word.
            if (end == text || !channelNumber(value, channels)) return false;
            text = end;
        }
        // A string of nothing but separators gives no channels and fails.
        return !channels.empty();
    }
    case SND_CONFIG_TYPE_COMPOUND: {
        snd_config_iterator_t i, next;
        snd_config_for_each(i, next, node) {
            long value = 0;
            if (snd_config_get_integer(snd_config_iterator_entry(i), &value) < 0 ||
                !channelNumber(value, channels))
                return false;
        }
        return !channels.empty();
    }
    default:
        return false;
    }
}

}  // namespace

int parseOptions(snd_config_t* conf, bool playback, StreamOptions& options, std::string& error) {
    options.playback = playback;
    snd_config_iterator_t i, next;
    snd_config_for_each(i, next, conf) {
        snd_config_t* node = snd_config_iterator_entry(i);
        const char* id = nullptr;
        if (snd_config_get_id(node, &id) < 0) continue;
        const std::string key = id;
        if (key == "comment" || key == "type" || key == "hint") continue;
        if (key == "name") {
            const char* name = nullptr;
            if (snd_config_get_string(node, &name) < 0) {
                error = "name must be a string";
                return -EINVAL;
            }
            options.clientName = name;
        } else if (key == "playback_channels" || key == "capture_channels") {
            std::vector<int32_t> channels;
            if (!parseChannels(node, channels)) {
                error = key + " must list at most " + std::to_string(ZAVO_MAX_CHANNELS) +
                        " driver channel numbers, e.g. [ 0 1 ]";
                return -EINVAL;
            }
            // Both keys are checked whatever the direction, so a bad capture list fails a playback
            // open too. If the matching key appears twice, the later list wins.
            if ((key == "playback_channels") == playback) options.channels = channels;
        } else {
            error = "unknown field " + key;
            return -EINVAL;
        }
    }
    return 0;
}

}  // namespace zavo::alsa_pcm
