// A module's bytes through the whole load path and a few seconds of playback, on a
// fresh machine for each input; afterwards the machine must hold nothing of the player.
// Reproduce a finding with: fuzz_load_module <file>; tests/hardening keeps them.
#include <cstdio>
#include <cstdlib>

#include "fuzz/seed_corpus.h"
#include "tests/support/load_harness.h"

namespace {
testsupport::MemoryFile* File = nullptr;
}

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    fuzzing::SeedEmptyCorpus(*argc, *argv, testsupport::SeedModules());
    File = new testsupport::MemoryFile();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    File->Fill(std::span(data, size));
    const testsupport::Outcome out =
        testsupport::LoadPlayAndShutdown(File->path(), testsupport::FuzzMachine(size));
    if (!out.problem.empty()) {
        std::fprintf(stderr, "load code %d: %s\n", int(out.code), out.problem.c_str());
        std::abort();
    }
    return 0;
}
