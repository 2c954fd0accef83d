// The library's thread rule under ThreadSanitizer: gain and mutes set from another
// thread while the handle's own thread renders.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "dmdl/dmdl.h"
#include "tests/support/large_modules.h"

namespace {

TEST(LibraryThreads, GainAndMutesFromAnotherThreadWhileRendering) {
    const modulewriter::Bytes module = testsupport::BusyModule();
    dmdl_song* song = nullptr;
    ASSERT_EQ(dmdl_open_memory(module.data(), module.size(), "busy", &song), DMDL_OK);
    dmdl_set_levels(song, 1);
    std::atomic<bool> done{false};
    std::thread other([&] {
        for (uint32_t i = 0; !done.load(); ++i) {
            dmdl_set_gain(song, double(i % 24) - 12);
            dmdl_set_mute_mask(song, i * 2654435761u);
            dmdl_set_levels(song, int(i & 1));
        }
    });
    std::vector<int16_t> frames(2 * 1024);
    dmdl_position position{};
    for (int i = 0; i < 100; ++i) {
        ASSERT_EQ(dmdl_render_int16(song, frames.data(), 1024), 1024u);
        ASSERT_EQ(dmdl_position_at(song, dmdl_frame(song) - 1, &position), DMDL_OK);
    }
    done.store(true);
    other.join();
    // The last mask set reaches the card at the next render.
    dmdl_set_mute_mask(song, 0xFFFFFFFF);
    for (int i = 0; i < 40; ++i) dmdl_render_int16(song, frames.data(), 1024);
    for (int16_t v : frames) ASSERT_EQ(v, 0);
    dmdl_close(song);
}

}  // namespace
