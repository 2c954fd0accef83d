#include "platform/audio/file_sink.h"

#include <sndfile.h>
#include <soxr.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <vector>

namespace platform::audio {

namespace {

constexpr size_t kOutputChunk = 4096;

std::string Lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return s;
}

bool EndsWith(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

int16_t ToPcm(float x) { return int16_t(std::lrint(std::clamp(x * 32768.0f, -32768.0f, 32767.0f))); }

}  // namespace

bool IsSupportedSoundFile(const std::string& path) {
    const std::string lower = Lower(path);
    return EndsWith(lower, ".wav") || EndsWith(lower, ".flac");
}

struct FileSink::Impl {
    SNDFILE* file = nullptr;
    int fileRate = 0;
    double passRate = 0;  // card frames at this rate go to the file as they are
    soxr_t soxr = nullptr;
    double soxrRate = 0;
    std::vector<float> resampled = std::vector<float>(2 * kOutputChunk);
    std::vector<int16_t> pcm = std::vector<int16_t>(2 * kOutputChunk);
    uint64_t written = 0;
    std::string error;

    ~Impl() {
        if (soxr) soxr_delete(soxr);
        if (file) sf_close(file);
    }

    bool Fail(const std::string& message) {
        if (error.empty()) error = message;
        return false;
    }

    bool WritePcm(const int16_t* stereo, size_t frames) {
        if (frames == 0) return true;
        const sf_count_t done = sf_writef_short(file, stereo, sf_count_t(frames));
        if (done != sf_count_t(frames)) return Fail(std::string("cannot write the sound file: ") + sf_strerror(file));
        written += frames;
        return true;
    }

    bool WriteResampled(size_t frames) {
        for (size_t i = 0; i < 2 * frames; ++i) pcm[i] = ToPcm(resampled[i]);
        return WritePcm(pcm.data(), frames);
    }

    // Everything the resampler still holds goes out; it is then gone.
    bool Drain() {
        if (!soxr) return true;
        for (;;) {
            size_t odone = 0;
            const soxr_error_t e = soxr_process(soxr, nullptr, 0, nullptr, resampled.data(), kOutputChunk, &odone);
            if (e) return Fail(std::string("resampler: ") + e);
            if (!WriteResampled(odone)) return false;
            if (odone < kOutputChunk) break;
        }
        soxr_delete(soxr);
        soxr = nullptr;
        return true;
    }

    bool StartResampler(double rate) {
        const soxr_io_spec_t io = soxr_io_spec(SOXR_INT16_I, SOXR_FLOAT32_I);
        const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
        const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
        soxr_error_t e = nullptr;
        soxr = soxr_create(rate, fileRate, 2, &e, &io, &quality, &runtime);
        if (e || !soxr) return Fail(std::string("resampler: ") + (e ? e : "cannot be made"));
        soxrRate = rate;
        return true;
    }

    bool Write(const int16_t* stereo, size_t frames, double rate) {
        if (!error.empty()) return false;
        if (soxr && soxrRate != rate) {
            if (!Drain()) return false;
        }
        if (rate == passRate && !soxr) return WritePcm(stereo, frames);
        if (!soxr && !StartResampler(rate)) return false;
        while (frames > 0) {
            size_t idone = 0, odone = 0;
            const soxr_error_t e = soxr_process(soxr, stereo, frames, &idone, resampled.data(), kOutputChunk, &odone);
            if (e) return Fail(std::string("resampler: ") + e);
            if (!WriteResampled(odone)) return false;
            stereo += 2 * idone;
            frames -= idone;
        }
        return true;
    }
};

FileSink::FileSink(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
FileSink::~FileSink() = default;

std::unique_ptr<FileSink> FileSink::Open(const std::string& path, double cardRateHz, double outputRateHz,
                                         std::string* error) {
    const std::string lower = Lower(path);
    int format = 0;
    if (EndsWith(lower, ".wav")) {
        format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    } else if (EndsWith(lower, ".flac")) {
        format = SF_FORMAT_FLAC | SF_FORMAT_PCM_16;
    } else {
        if (error) *error = "unknown sound file type (use .wav or .flac): " + path;
        return nullptr;
    }
    auto impl = std::make_unique<Impl>();
    if (outputRateHz > 0) {
        impl->fileRate = int(std::lround(outputRateHz));
        if (double(impl->fileRate) == cardRateHz) impl->passRate = cardRateHz;
    } else {
        impl->fileRate = int(std::floor(cardRateHz));
        impl->passRate = cardRateHz;
    }
    SF_INFO info{};
    info.samplerate = impl->fileRate;
    info.channels = 2;
    info.format = format;
    if (!sf_format_check(&info)) {
        if (error) *error = "cannot write this rate to " + path;
        return nullptr;
    }
    impl->file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!impl->file) {
        if (error) *error = "cannot create " + path + ": " + sf_strerror(nullptr);
        return nullptr;
    }
    sf_command(impl->file, SFC_SET_CLIPPING, nullptr, SF_TRUE);
    return std::unique_ptr<FileSink>(new FileSink(std::move(impl)));
}

bool FileSink::Write(const int16_t* stereo, size_t frames, double cardRateHz) {
    return impl_->Write(stereo, frames, cardRateHz);
}

bool FileSink::Close() {
    Impl& s = *impl_;
    bool ok = s.error.empty() && s.Drain();
    if (s.file) {
        const int e = sf_close(s.file);
        s.file = nullptr;
        if (e != 0) ok = s.Fail(std::string("cannot finish the sound file: ") + sf_error_number(e));
    }
    return ok && s.error.empty();
}

const std::string& FileSink::Error() const { return impl_->error; }
int FileSink::FileRateHz() const { return impl_->fileRate; }
uint64_t FileSink::FramesWritten() const { return impl_->written; }

}  // namespace platform::audio
