#pragma once
// Inputs that the fuzz targets start from and that the hardening suites load: valid
// modules of both versions with every chunk, track code and effect, and the inputs
// of the packed-sample and track fuzzers in their own formats.
#include <string>
#include <vector>

#include "tools/modulewriter/module_builder.h"

namespace testsupport {

using modulewriter::Bytes;

struct NamedBytes {
    std::string name;
    Bytes bytes;
};

// Whole modules, each loadable with success on the default machine. The first two
// are the full ones: every chunk (IN, PA, TR, II, VE, PE, IS, SA, ME, PN), every
// effect of both columns and every extended sub-command, samples plain and packed
// of both widths, looping both ways.
std::vector<NamedBytes> SeedModules();

// Input of the packed-sample fuzzer: byte 0 picks packing (bits 0-1: 1, 2 or 3 from
// 0, 1, 2, 3) and the mode (bit 2: 0 = the rest is a stream to decode, 1 = the rest
// is sample bytes to encode and decode again); byte 1 sets the block size that a
// second decoding runs in; bytes 2-3 the number of bytes to decode (stream mode).
struct PackedInput {
    int packing = 1;  // 1 to 3
    bool roundTrip = false;
    int blockBytes = 1;   // 1 to 256
    uint32_t length = 0;  // bytes to decode from the stream
    std::span<const uint8_t> rest;
};
PackedInput ParsePackedInput(std::span<const uint8_t> data);
std::vector<NamedBytes> SeedPackedInputs();

// Input of the track fuzzer: byte 0 bit 0 picks the mode: 0 = the rest is track codes,
// 1 = the rest is cells, six bytes each, to pack and unpack again.
std::vector<NamedBytes> SeedTrackInputs();

}  // namespace testsupport
