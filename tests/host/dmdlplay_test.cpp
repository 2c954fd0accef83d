// The host program as a user runs it: in a folder of its own, with its output,
// exit status and keyboard input seen from outside.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include "tools/modulewriter/module_builder.h"

namespace {

namespace fs = std::filesystem;
using testsupport::Bytes;
using testsupport::ModuleBuilder;

struct Outcome {
    bool exited = false;
    int status = -1;
    std::string out;
};

// A folder that is removed again when the test ends.
class Folder {
public:
    Folder() {
        std::string pattern = (fs::temp_directory_path() / "dmdlplay-XXXXXX").string();
        path_ = mkdtemp(pattern.data());
    }
    ~Folder() { fs::remove_all(path_); }
    const fs::path& path() const { return path_; }
    void Put(const Bytes& module) const {
        FILE* f = std::fopen((path_ / "kobalund.mdl").c_str(), "wb");
        ASSERT_NE(f, nullptr);
        if (!module.empty()) std::fwrite(module.data(), 1, module.size(), f);
        std::fclose(f);
    }

private:
    fs::path path_;
};

struct Child {
    pid_t pid = -1;
    int out = -1;
};

// Starts dmdlplay in the folder with the given standard input.
Child Spawn(const Folder& folder, int stdinFd) {
    int out[2];
    if (pipe(out) != 0) return {};
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(stdinFd, 0);
        dup2(out[1], 1);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 2);
        close(out[0]);
        if (chdir(folder.path().c_str()) != 0) _exit(126);
        setenv("SDL_AUDIODRIVER", "dummy", 1);
        alarm(30);  // a hang ends as a signal, not as a stuck test
        execl(DMDL_BINARY_DIR "/dmdlplay", "dmdlplay", static_cast<char*>(nullptr));
        _exit(127);
    }
    close(out[1]);
    return {pid, out[0]};
}

Outcome Finish(const Child& child) {
    Outcome outcome;
    char buffer[256];
    ssize_t n;
    while ((n = read(child.out, buffer, sizeof buffer)) > 0) outcome.out.append(buffer, size_t(n));
    close(child.out);
    int status = 0;
    waitpid(child.pid, &status, 0);
    outcome.exited = WIFEXITED(status);
    outcome.status = outcome.exited ? WEXITSTATUS(status) : -1;
    return outcome;
}

Outcome RunDmdlplay(const Folder& folder, int stdinFd) { return Finish(Spawn(folder, stdinFd)); }

Outcome RunWithNoInput(const Folder& folder) {
    const int null = open("/dev/null", O_RDONLY);
    Outcome outcome = RunDmdlplay(folder, null);
    close(null);
    return outcome;
}

TEST(Dmdlplay, EmptyFolderPrintsTheLoadErrorAndExitsWithZero) {
    Folder folder;
    const Outcome outcome = RunWithNoInput(folder);
    EXPECT_TRUE(outcome.exited);
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.out, "Error while loading!\r\n");
}

TEST(Dmdlplay, PlaysUntilAKeyAndLeavesTheKeyForTheShell) {
    Folder folder;
    folder.Put(ModuleBuilder(1).Build());
    int in[2];
    ASSERT_EQ(pipe(in), 0);
    ASSERT_EQ(write(in[1], "q", 1), 1);
    const Outcome outcome = RunDmdlplay(folder, in[0]);
    EXPECT_TRUE(outcome.exited);
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.out, "");
    close(in[1]);
    char key = 0;
    EXPECT_EQ(read(in[0], &key, 1), 1);
    EXPECT_EQ(key, 'q');
    close(in[0]);
}

TEST(Dmdlplay, AnyFileNamedLikeTheModuleEndsInAMessageOrPlays) {
    std::mt19937 random(7);
    std::vector<Bytes> files = {
        {},
        {'D', 'M', 'D', 'L'},
        ModuleBuilder(2).Build(),
        ModuleBuilder(1).Chunk("IN", 0x80000000u, {}).Chunk("IN", {1, 2, 3}).Build(),
        ModuleBuilder(1).Chunk("PA", 0xFFFFFFFFu, {1}).Chunk("TR", {}).Build(),
        ModuleBuilder(1).Chunk("IS", {}).Chunk("SA", {}).Chunk("II", {}).Chunk("VE", {}).Build(),
    };
    for (int i = 0; i < 4; ++i) {
        Bytes noise = ModuleBuilder(i % 2).Build();
        for (int j = 0; j < 3000; ++j) noise.push_back(uint8_t(random()));
        files.push_back(noise);
    }
    for (size_t i = 0; i < files.size(); ++i) {
        Folder folder;
        folder.Put(files[i]);
        const Outcome outcome = RunWithNoInput(folder);
        EXPECT_TRUE(outcome.exited) << "file " << i;
        EXPECT_EQ(outcome.status, 0) << "file " << i;
        EXPECT_TRUE(outcome.out.empty() || outcome.out == "Error while loading!\r\n" ||
                    outcome.out == "Sounddevice conflict!\r\n" ||
                    outcome.out == "MEMORY CONFLICT:  E M S  is needed!\r\n")
            << "file " << i << ": " << outcome.out;
    }
}

}  // namespace
