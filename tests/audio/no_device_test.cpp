// The players with no sound device at all: dmdl without a display tries for a few
// seconds and ends with status 1 saying so; dmdlplay plays on its clock and a key
// still ends it.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace {

namespace fs = std::filesystem;

// A missing file gives an empty string, so the checks on the text fail and no error is raised
// here.
std::string Slurp(const fs::path& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

TEST(NoSoundDevice, DmdlWithoutADisplayTriesForSecondsAndEndsWithStatusOne) {
    const fs::path err = fs::temp_directory_path() / ("dmdl_nodevice_" + std::to_string(::getpid()) + ".txt");
    // The variable is set for this one command and names a driver SDL doesn't have, so no device
    // can open. Input and output go to /dev/null and only the error text is kept.
    const std::string command = std::string("SDL_AUDIODRIVER=no-such-driver ") + DMDL_BINARY_DIR "/dmdl " +
                                DMDL_SOURCE_DIR "/demo/kobalund.mdl </dev/null >/dev/null 2>" + err.string();
    const auto start = std::chrono::steady_clock::now();
    const int status = std::system(command.c_str());
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const std::string said = Slurp(err);
    fs::remove(err);
    // system returns a wait status, and the exit code in it counts only if the program ended by
    // itself and not by a signal.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1) << said;
    EXPECT_NE(said.find("dmdl: no sound device\n"), std::string::npos) << said;
    EXPECT_GE(seconds, 4.5) << "gave up before trying for a while";
}

TEST(NoSoundDevice, DmdlplayPlaysOnItsClockUntilAKey) {
    const fs::path dir = fs::temp_directory_path() / ("dmdlplay_nodevice_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    fs::copy_file(DMDL_SOURCE_DIR "/demo/kobalund.mdl", dir / "kobalund.mdl",
                  fs::copy_options::overwrite_existing);
    // No file name is passed, so the module is copied into the working directory. The q arrives
    // after a second, and the pipeline's status is that of its last command, dmdlplay.
    const std::string command = "cd '" + dir.string() +
                                "' && (sleep 1; echo q) | SDL_AUDIODRIVER=no-such-driver " +
                                DMDL_BINARY_DIR "/dmdlplay >out.txt 2>err.txt";
    const int status = std::system(command.c_str());
    const std::string said = Slurp(dir / "err.txt");
    fs::remove_all(dir);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << said;
    // rfind from position 0 can match only at the very start, so this tests for a prefix.
    EXPECT_EQ(said.rfind("No sound: ", 0), 0u) << said;
}

}  // namespace
