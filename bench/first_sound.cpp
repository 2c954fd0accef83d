// dmdl's time from start to first sound: from exec to the first buffer SDL's disk
// driver writes, for the demo and a long busy song, with one pass and with a
// thousand (whose plan no longer comes first). Needs build/release/dmdl.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/large_modules.h"

namespace {

namespace fs = std::filesystem;

std::string Program() { return std::string(DMDL_BINARY_DIR) + "/dmdl"; }

// arg 0: 0 the demo, 1 the busy song; arg 1: passes.
void FirstSound(benchmark::State& state) {
    if (!fs::exists(Program())) return state.SkipWithError("build dmdl first");
    const fs::path dir = fs::temp_directory_path() / ("dmdl_first_sound_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    std::string module = std::string(DMDL_SOURCE_DIR) + "/demo/kobalund.mdl";
    if (state.range(0) == 1) {
        module = (dir / "busy.mdl").string();
        const modulewriter::Bytes busy = testsupport::BusyModule();
        std::ofstream(module, std::ios::binary)
            .write(reinterpret_cast<const char*>(busy.data()), std::streamsize(busy.size()));
    }
    const std::string passes = std::to_string(state.range(1));
    const std::string sound = (dir / "sound.raw").string();
    for (auto _ : state) {
        fs::remove(sound);
        const auto start = std::chrono::steady_clock::now();
        const pid_t child = ::fork();
        if (child == 0) {
            ::setenv("SDL_AUDIODRIVER", "disk", 1);
            ::setenv("SDL_DISKAUDIOFILE", sound.c_str(), 1);
            std::vector<const char*> argv = {"dmdl",         "--no-display", "--loops",
                                             passes.c_str(), module.c_str(), nullptr};
            ::execv(Program().c_str(), const_cast<char**>(argv.data()));
            ::_exit(127);
        }
        struct stat info {};
        while (::stat(sound.c_str(), &info) != 0 || info.st_size == 0) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            if (std::chrono::steady_clock::now() - start > std::chrono::seconds(30)) break;
        }
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(seconds);
        ::kill(child, SIGTERM);
        ::waitpid(child, nullptr, 0);
    }
    fs::remove_all(dir);
}
BENCHMARK(FirstSound)
    ->ArgsProduct({{0, 1}, {1, 1000}})
    ->ArgNames({"busy", "passes"})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
