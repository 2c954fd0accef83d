// Any bytes as a packed stream: the decoder reads nothing past the stream, ends on
// every input, and decoding in two blocks gives what one block gives.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "player/card/packed_decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    const uint8_t packing = uint8_t(1 + data[0] % 3);
    const uint32_t length = uint32_t(data[1] | (data[2] << 8)) & 0x7FFE;
    const std::span<const uint8_t> stream(data + 3, size - 3);

    std::vector<uint8_t> whole(length);
    const bool ok = player::DecodePackedSample(stream, packing, whole);

    player::SpanWordSource source(stream);
    player::PackedDecoder decoder(packing);
    std::vector<uint8_t> split(length);
    const uint32_t cut = length / 3 | 1;
    const bool splitOk = cut > length ? decoder.Decode(source, split.data(), length)
                                      : decoder.Decode(source, split.data(), cut) &&
                                            decoder.Decode(source, split.data() + cut, length - cut);
    if (ok != splitOk) std::abort();
    if (ok && whole != split) std::abort();
    return 0;
}
