/*
 * Walks the chunks of a RIFF or RF64 file held in memory up to the data chunk and returns the
 * samples with the header fields. ReadWav loads a file and passes its bytes to ParseWav. A failure
 * comes back as a Wav with ok false and an error text, keeping the fields read so far.
 */
#include "tests/support/wav_reader.h"

#include <cstring>
#include <fstream>
#include <iterator>

namespace testsupport {

namespace {

uint32_t U32(const std::string& b, size_t at) {
    // The uint8_t casts keep bytes of 0x80 and above from being sign-extended where char is
    // signed.
    return uint32_t(uint8_t(b[at])) | uint32_t(uint8_t(b[at + 1])) << 8 | uint32_t(uint8_t(b[at + 2])) << 16 |
           uint32_t(uint8_t(b[at + 3])) << 24;
}
uint16_t U16(const std::string& b, size_t at) { return uint16_t(uint8_t(b[at]) | uint8_t(b[at + 1]) << 8); }
uint64_t U64(const std::string& b, size_t at) { return U32(b, at) | uint64_t(U32(b, at + 4)) << 32; }

Wav Fail(Wav w, const std::string& why) {
    w.error = why;
    return w;
}

}  // namespace

Wav ParseWav(const std::string& b) {
    Wav w;
    if (b.size() < 12) return Fail(w, "shorter than a RIFF header");
    const std::string tag = b.substr(0, 4);
    if ((tag != "RIFF" && tag != "RF64") || b.compare(8, 4, "WAVE") != 0) return Fail(w, "not a WAV file");
    w.rf64 = tag == "RF64";
    w.riffSize = U32(b, 4);
    uint64_t ds64Data = 0;
    size_t at = 12;
    bool haveFormat = false;
    while (at + 8 <= b.size()) {
        const std::string id = b.substr(at, 4);
        const uint32_t size = U32(b, at + 4);
        const size_t body = at + 8;
        if (id == "ds64" && body + 16 <= b.size()) {
            // The first eight bytes of ds64 hold the RIFF size; the 64-bit data size follows them.
            ds64Data = U64(b, body + 8);
        } else if (id == "fmt " && body + 16 <= b.size()) {
            w.format = U16(b, body);
            w.channels = U16(b, body + 2);
            w.rate = U32(b, body + 4);
            w.bits = U16(b, body + 14);
            haveFormat = true;
        } else if (id == "data") {
            if (!haveFormat) return Fail(w, "data before fmt");
            w.dataSize = size;
            w.headerBytes = body;
            uint64_t bytes = b.size() - body;
            // The size is capped by what the file holds after the chunk header, so a file cut
            // short yields fewer dataBytes than dataSize.
            if (w.rf64 && size == 0xFFFFFFFF)
                bytes = std::min<uint64_t>(bytes, ds64Data);
            else if (size != 0xFFFFFFFF)
                bytes = std::min<uint64_t>(bytes, size);
            w.dataBytes = bytes;
            if (w.format != 1 || w.bits != 16) return Fail(w, "not 16-bit PCM");
            // An odd last byte is dropped: 7 bytes give 3 samples.
            w.frames.resize(size_t(bytes / 2));
            std::memcpy(w.frames.data(), b.data() + body, w.frames.size() * 2);
            w.ok = true;
            return w;
        }
        // Chunks start at even offsets: one at 12 with a size of 5 is followed by a pad byte, and
        // the next starts at 26.
        at = body + size + (size & 1);
    }
    return Fail(w, "no data chunk");
}

Wav ReadWav(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return Fail(Wav{}, "cannot open " + path);
    return ParseWav({std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()});
}

}  // namespace testsupport
