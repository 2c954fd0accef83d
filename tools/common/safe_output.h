#pragma once
// Output files that never cost the user a file: outputs are compared with the inputs
// and with each other before anything is opened for writing; a regular file (or a
// missing one) is written as an unnamed file in its own folder (or, where the file
// system has none, under a temporary name that says which program, host and
// process made it) and takes its name only when the work succeeded; a symlink is
// written through to its target; a device, a FIFO or standard output is written
// straight.
#include <sys/types.h>

#include <optional>
#include <string>

namespace tools {

// Device and inode when the file exists, else the resolved path it would have (a
// dangling link's target's). Character devices (/dev/null) are never the same
// file as anything: several outputs may go there.
struct FileIdentity {
    bool exists = false;
    bool characterDevice = false;
    dev_t device = 0;
    ino_t inode = 0;
    std::string path;
    bool operator==(const FileIdentity& other) const;
};
// "-" is standard output (or input): the descriptor given.
FileIdentity IdentityOf(const std::string& path, int standardFd = 1);

// Whether the regular file at path ("-": the descriptor given) starts as a DMDL
// module does: such a file is never an output.
bool HoldsModule(const std::string& path, int standardFd = 1);

class OutputFile {
public:
    enum class Kind { Stdout, Direct, Replace };

    // Decides how path is to be written without touching it; "-" is standard output.
    static std::optional<OutputFile> Plan(const std::string& path, std::string* error);
    OutputFile(OutputFile&& other) noexcept;
    OutputFile& operator=(OutputFile&&) = delete;
    ~OutputFile();

    // The descriptor to write to; -1 with the system's reason on failure.
    int Open(std::string* error);
    Kind Type() const { return kind_; }
    const std::string& Name() const { return name_; }

    // The work succeeded: the temporary takes the target's name.
    bool Commit(std::string* error);
    // The work stopped part way: the part takes the target's name when nothing was
    // there before, else NAME.partial.EXT beside it. *kept is the name it has.
    bool CommitPartial(std::string* kept, std::string* error);
    // The work failed: the temporary goes; an older file stays as it was.
    void Abandon();

    // NAME.EXT -> NAME.partial.EXT
    static std::string PartialName(const std::string& path);

    // Who names the temporaries where a folder cannot hold an unnamed file:
    // ".PROGRAM.HOST.PID.XXXXXX.NAME", HOST with every byte but letters, digits and
    // '-' as %XX. named: always use such names (for tests of that path).
    static void SetProgram(const std::string& program, bool named = false);
    // Removes the temporaries of this program and host in folder whose process no
    // longer exists; another host's are never touched. Gives how many went.
    static int RemoveStaleTemporaries(const std::string& folder);
    static std::string TemporaryPrefix();

private:
    OutputFile() = default;
    bool Close(std::string* error);
    // Gives the unnamed file (or the temporary) the target's name.
    bool Name(std::string* error);

    Kind kind_ = Kind::Direct;
    std::string name_;       // as the user gave it
    std::string target_;     // the file whose name the result takes (a link's target)
    std::string temporary_;  // Replace with a named temporary only
    bool unnamed_ = false;   // Replace through an unnamed file
    bool targetExisted_ = false;
    int fd_ = -1;
    bool done_ = false;
};

// The name the system gives an errno value ("No space left on device").
std::string SystemReason(int number);

}  // namespace tools
