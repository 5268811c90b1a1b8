#pragma once
// The failure codes every plug-in answers with (0 is success). Each plug-in's README says
// what they mean for its device; a plug-in's own further codes lie below kOutOfMemory.

#include <cstdint>

namespace zavo::plugin::failures {

// A null pointer, a channel or clock source out of range, a buffer size not allowed, a
// channel requested twice.
inline constexpr int32_t kInvalidArgument = -1;
// Not in the state the call needs: start or dispose without buffers, the position while
// stopped.
inline constexpr int32_t kInvalidState = -2;
// A rate, a notice, a control panel or an extension call the device does not offer.
inline constexpr int32_t kNotSupported = -3;
// The device failed: the sound card, the JACK server, or a failure the simulator was told
// to make.
inline constexpr int32_t kDeviceFailure = -4;
inline constexpr int32_t kOutOfMemory = -5;

}  // namespace zavo::plugin::failures
