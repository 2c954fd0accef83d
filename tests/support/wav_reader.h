#pragma once
// Reads the WAV files and streams the programs write: RIFF or RF64, 16-bit PCM. A
// stream's sizes of 0xFFFFFFFF mean "up to the end".
#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

struct Wav {
    bool ok = false;
    std::string error;
    bool rf64 = false;
    uint32_t riffSize = 0, dataSize = 0;  // as the header holds them
    uint64_t dataBytes = 0;               // data actually read
    uint16_t channels = 0, bits = 0, format = 0;
    uint32_t rate = 0;
    size_t headerBytes = 0;       // before the samples
    std::vector<int16_t> frames;  // interleaved
    size_t Frames() const { return channels ? frames.size() / channels : 0; }
};

Wav ParseWav(const std::string& bytes);
Wav ReadWav(const std::string& path);

}  // namespace testsupport
