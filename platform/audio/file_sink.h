#pragma once
// Writes the line out to a sound file: 16-bit PCM WAV, FLAC or raw PCM, at the card's
// own rate or resampled to a chosen rate. The same frames always give the same file.
// Resampling and writing run on a second thread unless asked otherwise, so the
// caller's frames are copied into large blocks and handed over; a caller that gets
// ahead of that thread resamples one channel of the blocks waiting, in its stead.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace platform::audio {

enum class SoundFormat { Wav, Flac, Raw };

struct SoundFormatName {
    const char* extension;  // also the name --format takes, without the dot
    SoundFormat format;
    const char* description;
};

// The one table of the formats the sink writes.
inline constexpr SoundFormatName kSoundFormats[] = {
    {".wav", SoundFormat::Wav, "16-bit PCM WAV"},
    {".flac", SoundFormat::Flac, "16-bit FLAC"},
    {".raw", SoundFormat::Raw, "signed 16-bit little-endian stereo, no header"},
};

// By the file name's extension, any case.
std::optional<SoundFormat> FormatOfPath(const std::string& path);
// By name: "wav", "flac", "raw".
std::optional<SoundFormat> FormatNamed(const std::string& name);
// ".wav, .flac or .raw"
std::string FormatExtensions();
bool IsSupportedSoundFile(const std::string& path);

// A plain WAV header's size fields hold 4 GiB less the header; data beyond goes to RF64.
inline constexpr uint64_t kWavDataLimit = 0xFFFFFFFFull - 36;

inline constexpr int kDefaultFlacLevel = 5;

struct SinkOptions {
    SoundFormat format = SoundFormat::Wav;
    // Output frames the caller means to write; a WAV whose data would pass
    // rf64Threshold bytes is written as RF64 from the start. 0: not known.
    uint64_t expectedFrames = 0;
    uint64_t rf64Threshold = kWavDataLimit;
    // Output frames past this are dropped, and a file that ends short of it is filled
    // with silence up to it.
    std::optional<uint64_t> exactFrames;
    // FLAC's compression level, 0 (fastest) to 8 (smallest).
    int flacLevel = kDefaultFlacLevel;
    // false: the caller's thread resamples and writes as well, for a render that
    // shares the processors with others.
    bool writerThread = true;
    // Fault injection: writes fail with "No space left on device" once this many
    // bytes have gone to the file.
    std::optional<uint64_t> spaceBytes;
};

class FileSink {
public:
    // Creates the file at path, format by its extension. outputRateHz 0 keeps the
    // card's rate as it is at the start (a rate that is not a whole number of Hz is
    // written down to the Hz below it in the header). Returns nullptr with a message
    // in *error when the file cannot be made.
    static std::unique_ptr<FileSink> Open(const std::string& path, double cardRateHz, double outputRateHz,
                                          std::string* error);
    // Writes to an open descriptor, which the caller keeps and closes after Close().
    // A WAV header's sizes are patched at the end when fd can seek; on a stream they
    // are exactFrames' when given, else 0xFFFFFFFF. A FLAC stream's summary holds
    // what the encoder knew before the first frame (its MD5 stays unset); a file's is
    // rewritten at the end. name is used in messages.
    static std::unique_ptr<FileSink> OpenDescriptor(int fd, const std::string& name, double cardRateHz,
                                                    double outputRateHz, const SinkOptions& options,
                                                    std::string* error, int* errorNumber = nullptr);
    ~FileSink();

    // Frames of the line out (interleaved stereo) at the card's rate now. false once
    // anything has failed (the failure may be found a little after the frames that
    // caused it were handed over).
    bool Write(const int16_t* stereo, size_t frames, double cardRateHz);
    // Drains the resampler, finishes the header and waits for the file to be written;
    // false when anything failed. A render that stopped early passes complete false:
    // it is not filled up to exactFrames.
    bool Close(bool complete = true);

    const std::string& Error() const;
    // The system's error number behind Error() (EPIPE for a closed pipe), 0 if none.
    int ErrorNumber() const;
    int FileRateHz() const;
    // The file's true rate: the card's own at the native rate.
    double FileRate() const;
    uint64_t FramesWritten() const;  // at the file's rate, after Close()
    // The largest sample magnitude written, 0 to 32768 (after Close()).
    int Peak() const;
    bool Rf64() const;

private:
    struct Impl;
    explicit FileSink(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace platform::audio
