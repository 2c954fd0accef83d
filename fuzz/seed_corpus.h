#pragma once
// Each fuzz target starts from seeds that the module builder makes: when the first
// corpus folder on the command line is empty, the seeds are written into it.
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/seed_modules.h"

namespace fuzzing {

inline void SeedEmptyCorpus(int argc, char** argv, const std::vector<testsupport::NamedBytes>& seeds) {
    namespace fs = std::filesystem;
    for (int i = 1; i < argc; ++i) {
        if (argv[i][0] == '-') continue;
        std::error_code error;
        const fs::path folder(argv[i]);
        if (!fs::is_directory(folder, error)) return;
        if (!fs::is_empty(folder, error)) return;
        for (const testsupport::NamedBytes& seed : seeds) {
            const std::string path = (folder / ("seed-" + seed.name)).string();
            if (std::FILE* f = std::fopen(path.c_str(), "wb")) {
                std::fwrite(seed.bytes.data(), 1, seed.bytes.size(), f);
                std::fclose(f);
            }
        }
        return;
    }
}

}  // namespace fuzzing
