// The packed-sample decoder alone: any stream decodes without reading past its end
// or looping, decoding in blocks gives what one pass gives, and what the module
// builder's encoder writes decodes back to the same bytes.
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "fuzz/seed_corpus.h"
#include "player/card/packed_decoder.h"
#include "tools/modulewriter/module_builder.h"

namespace {

void Fail(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    fuzzing::SeedEmptyCorpus(*argc, *argv, testsupport::SeedPackedInputs());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const testsupport::PackedInput in = testsupport::ParsePackedInput(std::span(data, size));
    if (in.roundTrip) {
        const modulewriter::Bytes stream = modulewriter::EncodePacked(in.rest, in.packing);
        std::vector<uint8_t> out(in.rest.size());
        if (!player::DecodePackedSample(stream, uint8_t(in.packing), out))
            Fail("an encoded sample ran out of stream");
        if (!std::equal(out.begin(), out.end(), in.rest.begin()))
            Fail("an encoded sample decoded differently");
        return 0;
    }

    // Exact-size buffers, so that a write past the end is caught.
    std::vector<uint8_t> whole(in.length);
    const bool wholeOk = player::DecodePackedSample(in.rest, uint8_t(in.packing), whole);

    std::vector<uint8_t> pieces(in.length);
    player::SpanWordSource source(in.rest);
    player::PackedDecoder decoder(uint8_t(in.packing));
    bool piecesOk = true;
    for (uint32_t at = 0; at < in.length && piecesOk;) {
        const uint32_t n = std::min<uint32_t>(uint32_t(in.blockBytes), in.length - at);
        std::vector<uint8_t> block(n);
        piecesOk = decoder.Decode(source, block.data(), n);
        std::copy(block.begin(), block.end(), pieces.begin() + at);
        at += n;
    }
    if (wholeOk != piecesOk) Fail("decoding in blocks ended differently from one pass");
    if (whole != pieces) Fail("decoding in blocks gave other bytes than one pass");

    if (wholeOk) {
        const modulewriter::Bytes again = modulewriter::EncodePacked(whole, in.packing);
        std::vector<uint8_t> out(whole.size());
        if (!player::DecodePackedSample(again, uint8_t(in.packing), out) || out != whole)
            Fail("re-encoded bytes decoded differently");
    }
    return 0;
}
