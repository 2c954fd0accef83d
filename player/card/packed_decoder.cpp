/*
 * Runs a fresh decoder over an in-memory word source, so no state carries between calls.
 */
#include "player/card/packed_decoder.h"

namespace player {

bool DecodePackedSample(std::span<const uint8_t> stream, uint8_t packing, std::span<uint8_t> out) {
    SpanWordSource source(stream);
    PackedDecoder decoder(packing);
    return decoder.Decode(source, out.data(), uint32_t(out.size()));
}

}  // namespace player
