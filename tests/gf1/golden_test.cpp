// The demo song's first ten seconds at the card's own rate, pinned as a SHA-256 of
// the interleaved little-endian 16-bit frames. A change that alters the sound fails
// here even when every other test agrees with it; update a digest only on purpose.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "platform/machine.h"
#include "player/player.h"
#include "tests/support/player_rig.h"
#include "tests/support/sha256.h"

namespace gf1test {
namespace {

// Checks the SHA-256 helper against known digests, then plays the demo song on an emulated machine
// and hashes the frames it gives. DemoDigest builds a fresh machine and player for each call, so
// the two golden tests share no state and differ only in the card's analog setting.
TEST(Sha256, KnownDigests) {
    struct Case {
        std::string message;
        const char* digest;
    };
    const Case cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000, 'a'), "41edece42d63e8d9bf515a9ba6932e1c20cbc9f5a5d134645adb5db1b9737ea3"},
    };
    for (const Case& c : cases) {
        testsupport::Sha256 sha;
        // Seven does not divide the hash's 64-byte block, so block ends fall inside a piece: the
        // tenth covers bytes 63 to 69. The 1000-byte message ends with a piece of 6, and the empty
        // one makes no Add call at all.
        for (size_t i = 0; i < c.message.size(); i += 7)
            sha.Add(c.message.data() + i, std::min<size_t>(7, c.message.size() - i));
        EXPECT_EQ(sha.HexDigest(), c.digest) << c.message.size() << " bytes";
    }
}

std::string DemoDigest(bool analog) {
    platform::MachineConfig config;
    config.card.analog = analog;
    platform::Machine machine(config);
    machine.dos().Resize(machine.dos().PspSegment(), player::kProgramParagraphs);
    auto p = std::make_unique<player::Player>(machine);
    EXPECT_EQ(p->PlayerLoadFile(DMDL_SOURCE_DIR "/demo/kobalund.mdl"), player::PlayerOk);
    p->PlayerStart();
    const size_t frames = size_t(std::llround(10 * machine.OutputRateHz()));
    testsupport::Sha256 sha;
    std::vector<int16_t> out(2 * 4096);
    std::vector<uint8_t> bytes(2 * out.size());
    size_t sounding = 0;
    for (size_t done = 0; done < frames;) {
        const size_t n = std::min(frames - done, out.size() / 2);
        machine.Run(n, out.data());
        for (size_t i = 0; i < 2 * n; ++i) {
            // Splitting by shifts fixes the byte order whatever the host's: -2 becomes FE FF.
            bytes[2 * i] = uint8_t(uint16_t(out[i]));
            bytes[2 * i + 1] = uint8_t(uint16_t(out[i]) >> 8);
            sounding += out[i] != 0;
        }
        // Four bytes a frame; the last run is usually shorter, and what an earlier one left beyond
        // 4 * n must stay out of the digest.
        sha.Add(bytes.data(), 4 * n);
        done += n;
    }
    p->PlayerShutdown();
    // Samples are counted, two to a frame, so this asks that more than half of them be nonzero and
    // keeps silence from being pinned.
    EXPECT_GT(sounding, frames) << "the song should sound for most of its ten seconds";
    return sha.HexDigest();
}

TEST(Golden, DemoThroughTheDacIsPinned) {
    EXPECT_EQ(DemoDigest(false), "d30f5aa78c9a4b54b2d9489e41ea2b025cb2d51ae1dced0b90d97ca1fb334ff1");
}

TEST(Golden, DemoThroughTheAnalogueStageIsPinned) {
    EXPECT_EQ(DemoDigest(true), "52993144efd21a8e38a27ec2ae9af7b1453b24b35253149c3b6a7a9f28bf7f16");
}

}  // namespace
}  // namespace gf1test
