#pragma once
// A 32-bit float WAV file that receives interleaved frames.

#include <cstdint>
#include <string>

struct sf_private_tag;

namespace zavo::simulator {

class WavCapture {
public:
    WavCapture() = default;
    WavCapture(const WavCapture&) = delete;
    WavCapture& operator=(const WavCapture&) = delete;
    ~WavCapture() { close(); }

    // Creates (or truncates) the file. False, with the library's reason in `error`, on failure.
    bool open(const std::string& path, int channels, int rate, std::string& error);
    bool isOpen() const { return file_ != nullptr; }
    void write(const float* frames, int64_t frameCount);
    // Brings the header up to date so that the file can be read while it stays open.
    void flush();
    void close();

private:
    sf_private_tag* file_ = nullptr;
};

}  // namespace zavo::simulator
