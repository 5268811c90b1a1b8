#pragma once
// The PCM devices of the sound cards, as ALSA's control interface lists them, and how each
// becomes a registered driver of the ALSA plug-in.

#include <string>
#include <vector>

#include "drivers/zavo_driver.h"

namespace zavo::alsa {

struct PcmDevice {
    int card = 0;            // card index (may change between boots)
    int device = 0;          // device number on the card
    std::string cardId;      // stable card name, such as "PCH"
    std::string cardName;    // such as "HDA Intel PCH"
    std::string deviceName;  // such as "ALC3246 Analog"
    bool playback = false;
    bool capture = false;

    // The device string that survives renumbering: "hw:CARD=PCH,DEV=0" (or plughw:...).
    std::string deviceString(bool plug) const;
    // Driver key and description: "ALSA PCH 0"; never longer than kMaxDriverNameLength, the
    // longest name the server loads a driver by, and distinct for distinct devices.
    std::string driverName() const;
    // A class id of the plug-in's family, the same for the same device string every time.
    ZavoClassId classId(bool plug) const;
};

std::vector<PcmDevice> listPcmDevices();

}  // namespace zavo::alsa
