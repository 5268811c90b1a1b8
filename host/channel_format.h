#pragma once
// How one driver channel's samples are laid out, and the in-place routines that the buffer
// cycle converts them with.

#include <cstdint>

namespace zavo {

struct ChannelFormat;
using ToFloatKernel = void (*)(const ChannelFormat& format, void* source, float* target,
                               int32_t n);
using FromFloatKernel = void (*)(const ChannelFormat& format, float* accumulator, void* target,
                                 int32_t n);

struct ChannelFormat {
    void* buffers[2];  // the driver's buffer of half 0 and half 1; null without a buffer
    int32_t width;     // container bits: 16, 24 or 32; 0 for an unsupported sample type
    int32_t shift;     // left-justification of samples narrower than a 32-bit container
    bool isFloat;      // 32-bit float samples
    bool swap;         // big-endian: bytes reversed on the way in and out
    // The conversions of this layout, chosen once here rather than on every buffer switch;
    // null for an unsupported sample type.
    ToFloatKernel toFloat;
    FromFloatKernel fromFloat;
};

// Fills width, shift, the flags and the conversions from a driver sample-type number (see
// drivers/sample_types.h); buffers are untouched.
void describeFormat(ChannelFormat& format, int32_t type);

// Reverses the bytes of each of n samples of 2, 3 or 4 bytes; other sizes: nothing.
void swapSampleBytes(void* samples, int32_t bytesPerSample, int32_t n);
// Turns n packed 16-bit samples into n 32-bit samples (value << 16), last to first, so the
// wider result may overwrite its packed input.
void widenInt16(void* samples, int32_t n);
// Turns n packed 3-byte little-endian samples into n 32-bit samples (sign-extended value
// << 8), last to first.
void widenInt24(void* samples, int32_t n);

// Adds n samples to an accumulator.
void mixSamples(float* accumulator, const float* samples, int32_t n);

// Driver samples into floats. Big-endian samples are byte-swapped in place in `source` on
// the way (the driver's buffer ends up in host order). `source` and `target` don't overlap.
void convertToFloat(const ChannelFormat& format, void* source, float* target, int32_t n);
// Accumulated floats into driver samples, written to `target` and byte-swapped if needed.
// Integer samples are clipped to full scale; float samples are not, but an infinity becomes
// full scale there too. A non-number becomes 0. `accumulator` is scratch space afterwards.
void convertFromFloat(const ChannelFormat& format, float* accumulator, void* target, int32_t n);

// The two conversions above pick vector kernels where the processor has them (AVX2); these
// are the one-sample-at-a-time definitions they must match bit for bit.
void convertToFloatReference(const ChannelFormat& format, void* source, float* target, int32_t n);
void convertFromFloatReference(const ChannelFormat& format, float* accumulator, void* target,
                               int32_t n);
// True when convertToFloat, convertFromFloat and mixSamples use the vector kernels.
bool vectorConversionKernels();

}  // namespace zavo
