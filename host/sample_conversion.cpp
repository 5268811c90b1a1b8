#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include "drivers/sample_types.h"
#include "host/channel_format.h"

#if defined(__x86_64__)
#include <immintrin.h>
#define ZAVO_HAVE_AVX2_KERNELS 1
#define ZAVO_AVX2 __attribute__((target("avx2")))
#endif

namespace zavo {

namespace {

// Sets the conversions of a format whose other fields are filled in; defined after the kernels.
void chooseKernels(ChannelFormat& format);

// The double nearest to 1 / 2147483647: full-scale positive input becomes exactly 1.0.
constexpr double kIntToFloat = 4.656612875245797e-10;

}  // namespace

void describeFormat(ChannelFormat& format, int32_t type) {
    const SampleTypeInfo* info = findSampleType(type);
    format.width = info != nullptr ? info->containerBits() : 0;
    format.shift = info != nullptr ? info->shift : 0;
    format.swap = info != nullptr && info->bigEndian;
    format.isFloat = info != nullptr && info->isFloat;
    chooseKernels(format);
}

void widenInt16(void* samples, int32_t n) {
    auto* bytes = static_cast<uint8_t*>(samples);
    for (int32_t i = n - 1; i >= 0; --i) {
        int16_t v;
        std::memcpy(&v, bytes + 2 * i, 2);
        const int32_t wide = static_cast<int32_t>(static_cast<uint32_t>(v) << 16);
        std::memcpy(bytes + 4 * i, &wide, 4);
    }
}

void widenInt24(void* samples, int32_t n) {
    auto* bytes = static_cast<uint8_t*>(samples);
    for (int32_t i = n - 1; i >= 0; --i) {
        const uint8_t* s = bytes + 3 * i;
        const uint32_t v = (uint32_t{s[0]} << 8) | (uint32_t{s[1]} << 16) | (uint32_t{s[2]} << 24);
        const int32_t wide = static_cast<int32_t>(v);
        std::memcpy(bytes + 4 * i, &wide, 4);
    }
}

namespace {

inline uint32_t load32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
inline uint16_t load16(const uint8_t* p) {
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}
inline void store32(uint8_t* p, uint32_t v) {
    std::memcpy(p, &v, 4);
}
inline void store16(uint8_t* p, uint16_t v) {
    std::memcpy(p, &v, 2);
}
inline uint16_t swap16(uint16_t v) {
    return static_cast<uint16_t>((v >> 8) | (v << 8));
}

// ---- Reference kernels ----------------------------------------------------------------------
// One sample at a time, exactly as the conversions are defined. They serve machines without
// AVX2 and are what the vector kernels are tested against.

// Left-justified 32-bit integer to float, computed in double precision.
inline float scaled(int32_t v) {
    return static_cast<float>(v * kIntToFloat);
}

inline int32_t packed24(const uint8_t* p) {
    return static_cast<int32_t>((uint32_t{p[0]} << 8) | (uint32_t{p[1]} << 16) |
                                (uint32_t{p[2]} << 24));
}

// Clip to -1..+1, scale by 2^31 and truncate, +1.0 giving 2147483647; a non-number gives 0.
// Scaling a float by a power of two is exact, so this equals the computation in double.
inline int32_t toInt(float v) {
    float c = v == v ? v : 0.0f;
    c = c > 1.0f ? 1.0f : c;
    c = c < -1.0f ? -1.0f : c;
    if (c >= 1.0f) return 2147483647;
    return static_cast<int32_t>(c * 2147483648.0f);
}

// A float device takes any finite sum unclipped, but never a value without a level: a
// non-number gives 0 and an infinity full scale, as an integer device gets it (one client's
// infinite sample would otherwise reach the device as it is).
inline float toDeviceFloat(float v) {
    if (v != v) return 0.0f;
    if (std::isinf(v)) return v > 0.0f ? 1.0f : -1.0f;
    return v;
}

void referenceToFloat(const ChannelFormat& format, uint8_t* s, float* t, int32_t n) {
    if (format.width != 16 && format.width != 24 && format.width != 32) return;
    if (format.swap) swapSampleBytes(s, format.width / 8, n);
    if (format.isFloat) {
        std::memcpy(t, s, static_cast<size_t>(n) * 4);
        return;
    }
    for (int32_t j = 0; j < n; ++j) {
        int32_t v = 0;
        if (format.width == 16)
            v = static_cast<int32_t>(uint32_t{load16(s + 2 * j)} << 16);
        else if (format.width == 24)
            v = packed24(s + 3 * j);
        else
            v = static_cast<int32_t>(load32(s + 4 * j) << format.shift);
        t[j] = scaled(v);
    }
}

void referenceFromFloat(const ChannelFormat& format, const float* acc, uint8_t* t, int32_t n) {
    if (format.width != 16 && format.width != 24 && format.width != 32) return;
    for (int32_t j = 0; j < n; ++j) {
        if (format.isFloat) {
            const float v = toDeviceFloat(acc[j]);
            uint32_t bits;
            std::memcpy(&bits, &v, 4);
            store32(t + 4 * j, bits);
            continue;
        }
        const int32_t v = toInt(acc[j]);
        if (format.width == 32) {
            store32(t + 4 * j, static_cast<uint32_t>(v >> format.shift));
        } else if (format.width == 16) {
            store16(t + 2 * j, static_cast<uint16_t>(static_cast<uint32_t>(v) >> 16));
        } else {
            const auto u = static_cast<uint32_t>(v);
            t[3 * j] = static_cast<uint8_t>(u >> 8);
            t[3 * j + 1] = static_cast<uint8_t>(u >> 16);
            t[3 * j + 2] = static_cast<uint8_t>(u >> 24);
        }
    }
    if (format.swap) swapSampleBytes(t, format.width / 8, n);
}

#if defined(ZAVO_HAVE_AVX2_KERNELS)

// ---- AVX2 kernels ---------------------------------------------------------------------------
// Eight samples per step; the few samples left over go one at a time, computed as the
// reference kernels compute them.
//
// The scaling by 1/2147483647 is defined in double precision, and for full 32-bit samples it
// stays there: near a tie of the rounding to float, the difference between 1/2147483647 and
// 2^-31 decides it. Samples with at most 24 significant bits (every 16- and 24-bit sample and
// every narrower one in a 32-bit container) are exact floats, and scaling them by 2^-31
// instead moves the product by less than half a float step: the double product rounds back
// to the same float. So those are scaled in single precision, at a third of the cost of the
// four double conversions per eight samples that otherwise made the input direction
// processor-bound. Checked over every value in tests/host/conversion_kernels_test.cpp.

// Byte orders for vpshufb (per 128-bit lane); 0x80 gives a zero byte.
#define ZAVO_LANES(...) _mm256_setr_epi8(__VA_ARGS__, __VA_ARGS__)
ZAVO_AVX2 inline __m256i reverse16() {
    return ZAVO_LANES(1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14);
}
ZAVO_AVX2 inline __m256i reverse32() {
    return ZAVO_LANES(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12);
}

// Left-justified samples with at most 24 significant bits (see above).
ZAVO_AVX2 inline __m256 scaleNarrow8(__m256i v) {
    return _mm256_mul_ps(_mm256_cvtepi32_ps(v), _mm256_set1_ps(0x1p-31f));
}

// Four full 32-bit samples, in double precision as defined. The full-sample kernels work in
// 128-bit halves: taking the halves out of and back into 256-bit registers measured a third
// slower.
ZAVO_AVX2 inline __m128 scaleWide4(__m128i v) {
    return _mm256_cvtpd_ps(_mm256_mul_pd(_mm256_cvtepi32_pd(v), _mm256_set1_pd(kIntToFloat)));
}

ZAVO_AVX2 inline __m256i toInt8(__m256 v) {
    const __m256 one = _mm256_set1_ps(1.0f);
    const __m256 two31 = _mm256_set1_ps(2147483648.0f);
    __m256 c = _mm256_and_ps(v, _mm256_cmp_ps(v, v, _CMP_ORD_Q));  // a non-number: 0
    c = _mm256_max_ps(_mm256_min_ps(c, one), _mm256_sub_ps(_mm256_setzero_ps(), one));
    const __m256 m = _mm256_mul_ps(c, two31);
    // +1.0 scales to 2^31, which truncates to 0x80000000; flipping every bit gives 0x7FFFFFFF.
    const __m256i full = _mm256_castps_si256(_mm256_cmp_ps(m, two31, _CMP_GE_OQ));
    return _mm256_xor_si256(_mm256_cvttps_epi32(m), full);
}

// ---- Input ----
// The kernels read little-endian samples. Big-endian ones go through the same kernels a
// block at a time: the block is swapped in place first (the definition leaves the driver's
// buffer in host order anyway) and then converted while it is still in the first-level cache.
// Both alternatives measured slower in conversion_bench: swapping each vector as it is
// converted (two store streams per load), and swapping the whole channel before converting
// it. Full 32-bit samples are the exception (below).

ZAVO_AVX2 void int16ToFloatAvx2(const uint8_t* s, float* t, int32_t n) {
    int32_t j = 0;
    for (; j + 16 <= n; j += 16) {
        const __m256i raw = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + 2 * j));
        const __m256i lo =
            _mm256_slli_epi32(_mm256_cvtepi16_epi32(_mm256_castsi256_si128(raw)), 16);
        const __m256i hi =
            _mm256_slli_epi32(_mm256_cvtepi16_epi32(_mm256_extracti128_si256(raw, 1)), 16);
        _mm256_storeu_ps(t + j, scaleNarrow8(lo));
        _mm256_storeu_ps(t + j + 8, scaleNarrow8(hi));
    }
    for (; j < n; ++j) t[j] = scaled(static_cast<int32_t>(uint32_t{load16(s + 2 * j)} << 16));
}

// Four packed samples from 16 loaded bytes, starting at byte kFirst of them, into four 32-bit
// integers holding the sample in their top three bytes.
template <int kFirst>
ZAVO_AVX2 inline __m128i widen24x4(__m128i raw) {
    constexpr int8_t Z = -128;
    return _mm_shuffle_epi8(raw, _mm_setr_epi8(Z, kFirst, kFirst + 1, kFirst + 2, Z, kFirst + 3,
                                               kFirst + 4, kFirst + 5, Z, kFirst + 6, kFirst + 7,
                                               kFirst + 8, Z, kFirst + 9, kFirst + 10,
                                               kFirst + 11));
}

ZAVO_AVX2 void int24ToFloatAvx2(const uint8_t* s, float* t, int32_t n) {
    // Each 16-byte load covers four samples and four bytes of the next. The last eight samples
    // take their second load 4 bytes earlier, so that nothing past them is read: a block of
    // big-endian samples would otherwise leave its last eight to the one-sample loop.
    int32_t j = 0;
    for (; j + 10 <= n; j += 8) {
        const uint8_t* p = s + 3 * j;
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 12));
        _mm256_storeu_ps(t + j,
                         scaleNarrow8(_mm256_set_m128i(widen24x4<0>(b), widen24x4<0>(a))));
    }
    if (j + 8 <= n) {
        const uint8_t* p = s + 3 * j;
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 8));
        _mm256_storeu_ps(t + j,
                         scaleNarrow8(_mm256_set_m128i(widen24x4<4>(b), widen24x4<0>(a))));
        j += 8;
    }
    for (; j < n; ++j) t[j] = scaled(packed24(s + 3 * j));
}

// Samples with at most 24 significant bits in a 32-bit container (a shift of 8 or more).
ZAVO_AVX2 void int32NarrowToFloatAvx2(const uint8_t* s, float* t, int32_t n, int32_t shift) {
    const __m128i count = _mm_cvtsi32_si128(shift);
    int32_t j = 0;
    for (; j + 8 <= n; j += 8) {
        const __m256i v = _mm256_sll_epi32(
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + 4 * j)), count);
        _mm256_storeu_ps(t + j, scaleNarrow8(v));
    }
    for (; j < n; ++j) t[j] = scaled(static_cast<int32_t>(load32(s + 4 * j) << shift));
}

// Full 32-bit samples. Big-endian ones are swapped as each half is converted: this kernel is
// bound by its double-precision arithmetic, which hides the store back into the source, and
// a separate swapping pass measured slower here.
template <bool kSwap>
ZAVO_AVX2 void int32WideToFloatAvx2(uint8_t* s, float* t, int32_t n, int32_t shift) {
    const __m128i count = _mm_cvtsi32_si128(shift);
    const __m128i order = _mm256_castsi256_si128(reverse32());
    int32_t j = 0;
    for (; j + 4 <= n; j += 4) {
        auto* p = reinterpret_cast<__m128i*>(s + 4 * j);
        __m128i raw = _mm_loadu_si128(p);
        if constexpr (kSwap) {
            raw = _mm_shuffle_epi8(raw, order);
            _mm_storeu_si128(p, raw);
        }
        _mm_storeu_ps(t + j, scaleWide4(_mm_sll_epi32(raw, count)));
    }
    for (; j < n; ++j) {
        uint32_t raw = load32(s + 4 * j);
        if constexpr (kSwap) {
            raw = __builtin_bswap32(raw);
            store32(s + 4 * j, raw);
        }
        t[j] = scaled(static_cast<int32_t>(raw << shift));
    }
}

// In-place byte reversal of n samples of 2 or 4 bytes.
template <int kBytes>
ZAVO_AVX2 void swapInPlaceAvx2(uint8_t* s, int32_t n) {
    const __m256i order = kBytes == 2 ? reverse16() : reverse32();
    constexpr int32_t kStep = 32 / kBytes;
    int32_t j = 0;
    for (; j + kStep <= n; j += kStep) {
        auto* p = reinterpret_cast<__m256i*>(s + kBytes * j);
        _mm256_storeu_si256(p, _mm256_shuffle_epi8(_mm256_loadu_si256(p), order));
    }
    swapSampleBytes(s + kBytes * j, kBytes, n - j);
}

// In-place byte reversal of n packed 3-byte samples, sixteen (three 16-byte words) per step:
// each word of the result takes its bytes from the word at its place and its neighbours.
// Whole-word stores that never overlap a later load keep store forwarding out of the way.
template <>
ZAVO_AVX2 void swapInPlaceAvx2<3>(uint8_t* s, int32_t n) {
    constexpr int8_t Z = -128;
    const __m128i a0 = _mm_setr_epi8(2, 1, 0, 5, 4, 3, 8, 7, 6, 11, 10, 9, 14, 13, 12, Z);
    const __m128i b0 = _mm_setr_epi8(Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, 1);
    const __m128i a1 = _mm_setr_epi8(Z, 15, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z);
    const __m128i b1 = _mm_setr_epi8(0, Z, 4, 3, 2, 7, 6, 5, 10, 9, 8, 13, 12, 11, Z, 15);
    const __m128i c1 = _mm_setr_epi8(Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, 0, Z);
    const __m128i b2 = _mm_setr_epi8(14, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z);
    const __m128i c2 = _mm_setr_epi8(Z, 3, 2, 1, 6, 5, 4, 9, 8, 7, 12, 11, 10, 15, 14, 13);
    int32_t j = 0;
    for (; j + 16 <= n; j += 16) {
        auto* p = reinterpret_cast<__m128i*>(s + 3 * j);
        const __m128i a = _mm_loadu_si128(p);
        const __m128i b = _mm_loadu_si128(p + 1);
        const __m128i c = _mm_loadu_si128(p + 2);
        _mm_storeu_si128(p, _mm_or_si128(_mm_shuffle_epi8(a, a0), _mm_shuffle_epi8(b, b0)));
        _mm_storeu_si128(p + 1, _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(a, a1),
                                                          _mm_shuffle_epi8(b, b1)),
                                             _mm_shuffle_epi8(c, c1)));
        _mm_storeu_si128(p + 2, _mm_or_si128(_mm_shuffle_epi8(b, b2), _mm_shuffle_epi8(c, c2)));
    }
    swapSampleBytes(s + 3 * j, 3, n - j);
}

template <bool kSwap>
ZAVO_AVX2 void floatToInt32Avx2(const float* acc, uint8_t* t, int32_t n, int32_t shift) {
    const __m128i count = _mm_cvtsi32_si128(shift);
    int32_t j = 0;
    for (; j + 8 <= n; j += 8) {
        __m256i v = _mm256_sra_epi32(toInt8(_mm256_loadu_ps(acc + j)), count);
        if constexpr (kSwap) v = _mm256_shuffle_epi8(v, reverse32());
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(t + 4 * j), v);
    }
    for (; j < n; ++j) {
        const auto out = static_cast<uint32_t>(toInt(acc[j]) >> shift);
        store32(t + 4 * j, kSwap ? __builtin_bswap32(out) : out);
    }
}

template <bool kSwap>
ZAVO_AVX2 void floatToInt16Avx2(const float* acc, uint8_t* t, int32_t n) {
    int32_t j = 0;
    for (; j + 16 <= n; j += 16) {
        const __m256i a = _mm256_srai_epi32(toInt8(_mm256_loadu_ps(acc + j)), 16);
        const __m256i b = _mm256_srai_epi32(toInt8(_mm256_loadu_ps(acc + j + 8)), 16);
        // The pack interleaves the two inputs by 128-bit lane; the permute restores order.
        __m256i v = _mm256_permute4x64_epi64(_mm256_packs_epi32(a, b), 0xD8);
        if constexpr (kSwap) v = _mm256_shuffle_epi8(v, reverse16());
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(t + 2 * j), v);
    }
    for (; j < n; ++j) {
        const auto out = static_cast<uint16_t>(static_cast<uint32_t>(toInt(acc[j])) >> 16);
        store16(t + 2 * j, kSwap ? swap16(out) : out);
    }
}

template <bool kSwap>
ZAVO_AVX2 void floatToInt24Avx2(const float* acc, uint8_t* t, int32_t n) {
    // Per lane, the top three bytes of four integers packed into the lane's first 12 bytes.
    // Each 16-byte store writes four spare bytes that the next store overwrites.
    const __m256i order =
        kSwap ? ZAVO_LANES(3, 2, 1, 7, 6, 5, 11, 10, 9, 15, 14, 13, -128, -128, -128, -128)
              : ZAVO_LANES(1, 2, 3, 5, 6, 7, 9, 10, 11, 13, 14, 15, -128, -128, -128, -128);
    int32_t j = 0;
    for (; j + 8 <= n && 3 * j + 28 <= 3 * n; j += 8) {
        const __m256i v = _mm256_shuffle_epi8(toInt8(_mm256_loadu_ps(acc + j)), order);
        uint8_t* p = t + 3 * j;
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm256_castsi256_si128(v));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p + 12), _mm256_extracti128_si256(v, 1));
    }
    ChannelFormat rest{};
    describeFormat(rest, kSwap ? kSampleInt24BE : kSampleInt24LE);
    referenceFromFloat(rest, acc + j, t + 3 * j, n - j);
}

template <bool kSwap>
ZAVO_AVX2 void floatOutAvx2(const float* acc, uint8_t* t, int32_t n) {
    int32_t j = 0;
    const __m256 sign = _mm256_set1_ps(-0.0f);
    const __m256 one = _mm256_set1_ps(1.0f);
    const __m256 inf = _mm256_set1_ps(std::numeric_limits<float>::infinity());
    for (; j + 8 <= n; j += 8) {
        const __m256 v = _mm256_loadu_ps(acc + j);
        const __m256 c = _mm256_and_ps(v, _mm256_cmp_ps(v, v, _CMP_ORD_Q));  // a non-number: 0
        // An infinity: full scale of its sign.
        const __m256 infinite = _mm256_cmp_ps(_mm256_andnot_ps(sign, c), inf, _CMP_EQ_OQ);
        const __m256 fullScale = _mm256_or_ps(_mm256_and_ps(c, sign), one);
        __m256i bits = _mm256_castps_si256(_mm256_blendv_ps(c, fullScale, infinite));
        if constexpr (kSwap) bits = _mm256_shuffle_epi8(bits, reverse32());
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(t + 4 * j), bits);
    }
    for (; j < n; ++j) {
        const float v = toDeviceFloat(acc[j]);
        uint32_t bits;
        std::memcpy(&bits, &v, 4);
        store32(t + 4 * j, kSwap ? __builtin_bswap32(bits) : bits);
    }
}

ZAVO_AVX2 void mixAvx2(float* __restrict accumulator, const float* __restrict samples, int32_t n) {
    int32_t f = 0;
    for (; f + 16 <= n; f += 16) {
        const __m256 a =
            _mm256_add_ps(_mm256_loadu_ps(accumulator + f), _mm256_loadu_ps(samples + f));
        const __m256 b =
            _mm256_add_ps(_mm256_loadu_ps(accumulator + f + 8), _mm256_loadu_ps(samples + f + 8));
        _mm256_storeu_ps(accumulator + f, a);
        _mm256_storeu_ps(accumulator + f + 8, b);
    }
    for (; f < n; ++f) accumulator[f] += samples[f];
}

#undef ZAVO_LANES

bool detectAvx2() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
}

#else

bool detectAvx2() {
    return false;
}

#endif

bool useVectorKernels() {
    static const bool available = detectAvx2();
    return available;
}

// ---- Choosing the kernels -------------------------------------------------------------------
// One entry point per layout, with the shape the format stores.

void toFloatReference(const ChannelFormat& format, void* s, float* t, int32_t n) {
    referenceToFloat(format, static_cast<uint8_t*>(s), t, n);
}
void fromFloatReference(const ChannelFormat& format, float* acc, void* t, int32_t n) {
    referenceFromFloat(format, acc, static_cast<uint8_t*>(t), n);
}

#if defined(ZAVO_HAVE_AVX2_KERNELS)

void floatIn(const ChannelFormat&, void* s, float* t, int32_t n) {
    std::memcpy(t, s, static_cast<size_t>(n) * 4);
}
ZAVO_AVX2 void int16In(const ChannelFormat&, void* s, float* t, int32_t n) {
    int16ToFloatAvx2(static_cast<const uint8_t*>(s), t, n);
}
ZAVO_AVX2 void int24In(const ChannelFormat&, void* s, float* t, int32_t n) {
    int24ToFloatAvx2(static_cast<const uint8_t*>(s), t, n);
}
ZAVO_AVX2 void int32NarrowIn(const ChannelFormat& format, void* s, float* t, int32_t n) {
    int32NarrowToFloatAvx2(static_cast<const uint8_t*>(s), t, n, format.shift);
}
template <bool kSwap>
ZAVO_AVX2 void int32WideIn(const ChannelFormat& format, void* s, float* t, int32_t n) {
    int32WideToFloatAvx2<kSwap>(static_cast<uint8_t*>(s), t, n, format.shift);
}

// Big-endian input: each block swapped in place, then converted by the little-endian kernel.
// 512 samples, at most 2 KiB of source and 2 KiB of floats (1024 and 2048 measured no faster).
template <int kBytes, ToFloatKernel kLittleEndian>
ZAVO_AVX2 void swappedIn(const ChannelFormat& format, void* s, float* t, int32_t n) {
    constexpr int32_t kBlock = 512;
    auto* bytes = static_cast<uint8_t*>(s);
    for (int32_t j = 0; j < n; j += kBlock) {
        const int32_t m = std::min(kBlock, n - j);
        swapInPlaceAvx2<kBytes>(bytes + kBytes * j, m);
        kLittleEndian(format, bytes + kBytes * j, t + j, m);
    }
}

template <bool kSwap>
ZAVO_AVX2 void floatOut(const ChannelFormat&, float* acc, void* t, int32_t n) {
    floatOutAvx2<kSwap>(acc, static_cast<uint8_t*>(t), n);
}
template <bool kSwap>
ZAVO_AVX2 void int16Out(const ChannelFormat&, float* acc, void* t, int32_t n) {
    floatToInt16Avx2<kSwap>(acc, static_cast<uint8_t*>(t), n);
}
template <bool kSwap>
ZAVO_AVX2 void int24Out(const ChannelFormat&, float* acc, void* t, int32_t n) {
    floatToInt24Avx2<kSwap>(acc, static_cast<uint8_t*>(t), n);
}
template <bool kSwap>
ZAVO_AVX2 void int32Out(const ChannelFormat& format, float* acc, void* t, int32_t n) {
    floatToInt32Avx2<kSwap>(acc, static_cast<uint8_t*>(t), n, format.shift);
}

// The input kernel of a little-endian layout, or of the big-endian one through it.
template <bool kSwap, int kBytes, ToFloatKernel kLittleEndian>
constexpr ToFloatKernel inputKernel() {
    return kSwap ? swappedIn<kBytes, kLittleEndian> : kLittleEndian;
}

template <bool kSwap>
void chooseVectorKernels(ChannelFormat& format) {
    if (format.isFloat) {
        format.toFloat = inputKernel<kSwap, 4, floatIn>();
        format.fromFloat = floatOut<kSwap>;
    } else if (format.width == 16) {
        format.toFloat = inputKernel<kSwap, 2, int16In>();
        format.fromFloat = int16Out<kSwap>;
    } else if (format.width == 24) {
        format.toFloat = inputKernel<kSwap, 3, int24In>();
        format.fromFloat = int24Out<kSwap>;
    } else {
        // A shift of 8 or more leaves at most 24 significant bits.
        format.toFloat = format.shift >= 8 ? inputKernel<kSwap, 4, int32NarrowIn>()
                                           : int32WideIn<kSwap>;
        format.fromFloat = int32Out<kSwap>;
    }
}

#endif

void chooseKernels(ChannelFormat& format) {
    format.toFloat = nullptr;
    format.fromFloat = nullptr;
    if (format.width != 16 && format.width != 24 && format.width != 32) return;
#if defined(ZAVO_HAVE_AVX2_KERNELS)
    if (useVectorKernels())
        return format.swap ? chooseVectorKernels<true>(format) : chooseVectorKernels<false>(format);
#endif
    format.toFloat = toFloatReference;
    format.fromFloat = fromFloatReference;
}

}  // namespace

void swapSampleBytes(void* samples, int32_t bytesPerSample, int32_t n) {
    auto* p = static_cast<uint8_t*>(samples);
    if (bytesPerSample == 2) {
        for (int32_t i = 0; i < n; ++i) store16(p + 2 * i, swap16(load16(p + 2 * i)));
    } else if (bytesPerSample == 3) {
        for (int32_t i = 0; i < n; ++i) std::swap(p[3 * i], p[3 * i + 2]);
    } else if (bytesPerSample == 4) {
        for (int32_t i = 0; i < n; ++i) store32(p + 4 * i, __builtin_bswap32(load32(p + 4 * i)));
    }
}

void mixSamples(float* accumulator, const float* samples, int32_t n) {
#if defined(ZAVO_HAVE_AVX2_KERNELS)
    if (useVectorKernels()) return mixAvx2(accumulator, samples, n);
#endif
    for (int32_t f = 0; f < n; ++f) accumulator[f] += samples[f];
}

bool vectorConversionKernels() {
    return useVectorKernels();
}

void convertToFloatReference(const ChannelFormat& format, void* source, float* target, int32_t n) {
    referenceToFloat(format, static_cast<uint8_t*>(source), target, n);
}

void convertFromFloatReference(const ChannelFormat& format, float* accumulator, void* target,
                               int32_t n) {
    referenceFromFloat(format, accumulator, static_cast<uint8_t*>(target), n);
}

void convertToFloat(const ChannelFormat& format, void* source, float* target, int32_t n) {
    if (format.toFloat != nullptr) format.toFloat(format, source, target, n);
}

void convertFromFloat(const ChannelFormat& format, float* accumulator, void* target, int32_t n) {
    if (format.fromFloat != nullptr) format.fromFloat(format, accumulator, target, n);
}

}  // namespace zavo
