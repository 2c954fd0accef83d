#pragma once
// Writes the line out to a sound file: 16-bit PCM WAV or FLAC, chosen by the file's
// extension, at the card's own rate or resampled to a chosen rate. The same frames
// always give the same file.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace platform::audio {

class FileSink {
public:
    // outputRateHz 0 keeps the card's rate as it is at the start (a rate that is not
    // a whole number of Hz is written down to the Hz below it in the header).
    // Returns nullptr with a message in *error when the file cannot be made.
    static std::unique_ptr<FileSink> Open(const std::string& path, double cardRateHz, double outputRateHz,
                                          std::string* error);
    ~FileSink();

    // Frames of the line out (interleaved stereo) at the card's rate now.
    bool Write(const int16_t* stereo, size_t frames, double cardRateHz);
    // Drains the resampler and closes the file; false when anything failed.
    bool Close();

    const std::string& Error() const;
    int FileRateHz() const;
    uint64_t FramesWritten() const;  // at the file's rate

private:
    struct Impl;
    explicit FileSink(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// ".wav" or ".flac" (any case) name a format the sink writes.
bool IsSupportedSoundFile(const std::string& path);

}  // namespace platform::audio
