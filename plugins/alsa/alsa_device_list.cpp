#include "plugins/alsa/alsa_device_list.h"

#include <alsa/asoundlib.h>

#include <cstdio>
#include <cstring>

namespace zavo::alsa {

namespace {

uint64_t fnv1a(const std::string& text) {
    uint64_t hash = 0xcbf29ce484222325ull;
    for (unsigned char c : text) {
        hash ^= c;
        hash *= 0x100000001b3ull;
    }
    return hash;
}

bool hasStream(snd_ctl_t* control, int device, snd_pcm_stream_t direction, std::string* name) {
    snd_pcm_info_t* info = nullptr;
    if (snd_pcm_info_malloc(&info) < 0) return false;
    snd_pcm_info_set_device(info, static_cast<unsigned>(device));
    snd_pcm_info_set_subdevice(info, 0);
    snd_pcm_info_set_stream(info, direction);
    const bool present = snd_ctl_pcm_info(control, info) == 0;
    if (present && name->empty()) *name = snd_pcm_info_get_name(info);
    snd_pcm_info_free(info);
    return present;
}

}  // namespace

std::string PcmDevice::deviceString(bool plug) const {
    return std::string(plug ? "plughw" : "hw") + ":CARD=" + cardId +
           ",DEV=" + std::to_string(device);
}

std::string PcmDevice::driverName() const {
    // The server loads a driver only by a name of at most kMaxDriverNameLength bytes. The
    // device part is kept whole; a card id too long for the rest (ALSA's have at most 16
    // characters, which fit) is cut and tagged with a hash of the whole id, so that two ids
    // with the same beginning still give two names.
    const std::string prefix = "ALSA ";
    const std::string devicePart = " " + std::to_string(device);
    const size_t room = kMaxDriverNameLength - prefix.size() - devicePart.size();
    std::string card = cardId;
    if (card.size() > room) {
        char tag[8];
        std::snprintf(tag, sizeof tag, "~%04x", static_cast<unsigned>(fnv1a(cardId) & 0xffff));
        card = card.substr(0, room - std::strlen(tag)) + tag;
    }
    return prefix + card + devicePart;
}

ZavoClassId PcmDevice::classId(bool plug) const {
    // FNV-1a of the device string fills the last eight bytes.
    const uint64_t hash = fnv1a(deviceString(plug));
    ZavoClassId id{0x41B7E6C3, 0x5D0A, 0x4F3E, {}};
    for (int i = 0; i < 8; ++i) id.data4[i] = static_cast<uint8_t>(hash >> (56 - 8 * i));
    return id;
}

std::vector<PcmDevice> listPcmDevices() {
    std::vector<PcmDevice> devices;
    int card = -1;
    while (snd_card_next(&card) == 0 && card >= 0) {
        snd_ctl_t* control = nullptr;
        const std::string name = "hw:" + std::to_string(card);
        if (snd_ctl_open(&control, name.c_str(), 0) < 0) continue;
        snd_ctl_card_info_t* info = nullptr;
        if (snd_ctl_card_info_malloc(&info) == 0 && snd_ctl_card_info(control, info) == 0) {
            int device = -1;
            while (snd_ctl_pcm_next_device(control, &device) == 0 && device >= 0) {
                PcmDevice d;
                d.card = card;
                d.device = device;
                d.cardId = snd_ctl_card_info_get_id(info);
                d.cardName = snd_ctl_card_info_get_name(info);
                d.playback = hasStream(control, device, SND_PCM_STREAM_PLAYBACK, &d.deviceName);
                d.capture = hasStream(control, device, SND_PCM_STREAM_CAPTURE, &d.deviceName);
                if (d.playback || d.capture) devices.push_back(d);
            }
        }
        if (info != nullptr) snd_ctl_card_info_free(info);
        snd_ctl_close(control);
    }
    return devices;
}

}  // namespace zavo::alsa
