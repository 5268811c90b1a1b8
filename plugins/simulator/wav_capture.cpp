/*
 * Writes captured output frames to a 32-bit float WAV file through libsndfile, holding one handle
 * that is opened, written, flushed and closed in turn.
 */
#include "plugins/simulator/wav_capture.h"

#include <sndfile.h>

namespace zavo::simulator {

bool WavCapture::open(const std::string& path, int channels, int rate, std::string& error) {
    close();
    SF_INFO info{};
    info.channels = channels;
    info.samplerate = rate;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    file_ = sf_open(path.c_str(), SFM_WRITE, &info);
    if (file_ == nullptr) {
        // With a null handle, sf_strerror reports the error from the failed sf_open.
        error = sf_strerror(nullptr);
        return false;
    }
    return true;
}

void WavCapture::write(const float* frames, int64_t frameCount) {
    if (file_ != nullptr) sf_writef_float(file_, frames, frameCount);
}

void WavCapture::flush() {
    // Rewrites the header for the data so far, so the file can be read before close.
    if (file_ != nullptr) sf_command(file_, SFC_UPDATE_HEADER_NOW, nullptr, 0);
}

void WavCapture::close() {
    if (file_ != nullptr) sf_close(file_);
    file_ = nullptr;
}

}  // namespace zavo::simulator
