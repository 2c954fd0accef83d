// The seeds the fuzzers start from are what they claim: every seed module loads,
// plays, and gives everything back.
#include <gtest/gtest.h>

#include "tests/support/load_harness.h"
#include "tests/support/seed_modules.h"

namespace {

TEST(SeedModules, EveryModuleLoadsPlaysAndGivesEverythingBack) {
    for (const testsupport::NamedBytes& seed : testsupport::SeedModules()) {
        testsupport::MemoryFile file;
        file.Fill(seed.bytes);
        const testsupport::Outcome out = testsupport::LoadPlayAndShutdown(file.path(), {});
        EXPECT_EQ(out.code, player::PlayerOk) << seed.name;
        EXPECT_EQ(out.problem, "") << seed.name;
    }
}

}  // namespace
