/*
 * Writes a result beside its destination and moves it into place at the end. Plan() picks the way
 * of writing, Open() gives the descriptor, and Commit(), CommitPartial() or Abandon() finishes;
 * the destructor abandons whatever was not finished. The identity and module checks stand apart
 * and work on paths, before a plan is opened. The program name, the naming switch and the set of
 * folders already swept are shared by the whole process behind one mutex.
 */
#include "tools/common/safe_output.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <vector>

namespace tools {

namespace fs = std::filesystem;

namespace {

// Made once: asking for the mask means setting it.
mode_t NewFileMode() {
    static const mode_t mode = [] {
        const mode_t mask = ::umask(022);
        ::umask(mask);
        // A mask of 027 gives 0640.
        return mode_t(0666 & ~mask);
    }();
    return mode;
}

std::string Resolved(const std::string& path) {
    std::error_code e;
    fs::path p = fs::weakly_canonical(fs::absolute(path, e), e);
    return e ? fs::absolute(path).lexically_normal().string() : p.string();
}

// Where a chain of links ends, whether or not the last target exists.
std::string LinkTarget(const std::string& path) {
    std::error_code e;
    fs::path target = path;
    // The hop limit ends a loop of links, which would otherwise be followed forever.
    for (int hops = 0; hops < 40 && fs::is_symlink(target, e); ++hops) {
        const fs::path next = fs::read_symlink(target, e);
        if (e) break;
        // A relative link counts from the folder of the link: /a/b pointing to c gives /a/c.
        target = next.is_absolute() ? next : target.parent_path() / next;
    }
    return target.string();
}

struct TemporaryNames {
    std::mutex mutex;
    std::string program = "dmdl";
    bool named = false;
    std::set<std::string> cleaned;  // folders whose stale temporaries are gone
};
TemporaryNames& Temporaries() {
    static TemporaryNames names;
    return names;
}

// Letters, digits and '-' as they are, every other byte as %XX: no two hosts meet.
std::string HostPart() {
    // Zero-filled and one byte held back, so the name is terminated even if the system cuts it.
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) != 0) std::strcpy(host, "localhost");
    std::string out;
    for (const unsigned char c : std::string(host)) {
        // A dot is escaped too ("my.host" becomes "my%2Ehost"), so the dots in a temporary's name
        // only separate its fields around the host.
        if (std::isalnum(c) || c == '-') {
            out += char(c);
        } else {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            out += hex;
        }
    }
    return out;
}

std::string Folder(const std::string& file) {
    const fs::path parent = fs::path(file).parent_path();
    return parent.empty() ? "." : parent.string();
}

}  // namespace

std::string SystemReason(int number) { return std::strerror(number); }

bool FileIdentity::operator==(const FileIdentity& other) const {
    if (characterDevice || other.characterDevice) return false;
    // Hard links to one file compare equal here although their paths differ.
    if (exists && other.exists) return device == other.device && inode == other.inode;
    return !exists && !other.exists && path == other.path;
}

FileIdentity IdentityOf(const std::string& path, int standardFd) {
    FileIdentity id;
    struct stat st {};
    // stat follows links, so a link and its target get the same identity.
    const bool found = path == "-" ? ::fstat(standardFd, &st) == 0 : ::stat(path.c_str(), &st) == 0;
    if (found) {
        id.exists = true;
        id.characterDevice = S_ISCHR(st.st_mode);
        id.device = st.st_dev;
        id.inode = st.st_ino;
    }
    // A dangling link names the file it will make.
    id.path = path == "-" ? "-" : Resolved(found ? path : LinkTarget(path));
    return id;
}

bool HoldsModule(const std::string& path, int standardFd) {
    // A descriptor open for writing only is read through a descriptor of its own.
    const std::string name = path == "-" ? "/proc/self/fd/" + std::to_string(standardFd) : path;
    // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO.
    const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return false;
    struct stat st {};
    char head[4] = {};
    // Fewer than four bytes count as no module. The read is at offset 0 and moves no file
    // position.
    const bool module = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::pread(fd, head, 4, 0) == 4 &&
                        std::memcmp(head, "DMDL", 4) == 0;
    ::close(fd);
    return module;
}

std::optional<OutputFile> OutputFile::Plan(const std::string& path, std::string* error) {
    OutputFile out;
    out.name_ = path;
    if (path == "-") {
        out.kind_ = Kind::Stdout;
        return out;
    }
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) {
            *error = SystemReason(EISDIR);
            return std::nullopt;
        }
        // Remembered from planning time: CommitPartial() uses it to decide whether the part may
        // take the target's own name.
        out.targetExisted_ = true;
        if (!S_ISREG(st.st_mode)) {
            out.kind_ = Kind::Direct;
            out.target_ = path;
            return out;
        }
    } else if (errno != ENOENT) {
        *error = SystemReason(errno);
        return std::nullopt;
    }
    // A link is written through: the result replaces what it points to.
    out.kind_ = Kind::Replace;
    // A dangling link also arrives here through ENOENT, and the file it points to is the one
    // created.
    out.target_ = LinkTarget(path);
    return out;
}

OutputFile::OutputFile(OutputFile&& other) noexcept
    : kind_(other.kind_),
      name_(std::move(other.name_)),
      target_(std::move(other.target_)),
      temporary_(std::move(other.temporary_)),
      unnamed_(other.unnamed_),
      targetExisted_(other.targetExisted_),
      fd_(other.fd_),
      done_(other.done_) {
    // The descriptor and the temporary now belong to the new object; the source must neither close
    // nor unlink them when it is destroyed.
    other.fd_ = -1;
    other.done_ = true;
}

OutputFile::~OutputFile() {
    if (!done_) Abandon();
}

int OutputFile::Open(std::string* error) {
    switch (kind_) {
        // Standard output is borrowed: Close() forgets the descriptor without closing it.
        case Kind::Stdout: fd_ = 1; return fd_;
        // There is no O_CREAT, as Plan() chooses this kind for something that already exists.
        case Kind::Direct: fd_ = ::open(target_.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC); break;
        case Kind::Replace: {
            const std::string folder = Folder(target_);
            bool named = false;
            {
                std::lock_guard lock(Temporaries().mutex);
                named = Temporaries().named;
            }
            struct stat st {};
            // An older file's permissions carry over to its replacement.
            const mode_t mode = ::stat(target_.c_str(), &st) == 0 ? (st.st_mode & 07777) : NewFileMode();
            RemoveStaleTemporaries(folder);
            // Unnamed, nothing is left behind whatever ends the program. It is
            // given its name through /proc, so without /proc it is named from the start.
            const bool unnamed = !named && ::access("/proc/self/fd", X_OK) == 0;
            // The umask trims the mode given to open, so the fchmod below sets the exact
            // permissions.
            if (unnamed) fd_ = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
            if (fd_ >= 0) {
                unnamed_ = true;
                (void)::fchmod(fd_, mode);
                break;
            }
            // Only a file system without unnamed files falls back; other failures are the answer.
            if (unnamed && errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) break;
            // For song.wav, program dmdl, host box and process 4242 this gives
            // ".dmdl.box.4242.XXXXXX.song.wav". RemoveStaleTemporaries() parses this shape, so the
            // two must change together.
            std::string pattern = (fs::path(folder) / (TemporaryPrefix() + std::to_string(::getpid()) +
                                                       ".XXXXXX." + fs::path(target_).filename().string()))
                                      .string();
            // mkostemps writes the chosen letters into its argument, which therefore has to be a
            // writable, terminated buffer.
            std::vector<char> name(pattern.begin(), pattern.end());
            name.push_back('\0');
            // The length of what follows the X's, dot included: 9 for ".song.wav".
            const int suffix = int(fs::path(target_).filename().string().size() + 1);
            fd_ = ::mkostemps(name.data(), suffix, O_CLOEXEC);
            if (fd_ >= 0) {
                temporary_ = name.data();
                (void)::fchmod(fd_, mode);
            }
            break;
        }
    }
    if (fd_ < 0) *error = SystemReason(errno);
    return fd_;
}

bool OutputFile::Close(std::string* error) {
    if (fd_ < 0 || kind_ == Kind::Stdout) {
        fd_ = -1;
        return true;
    }
    const int e = ::close(fd_);
    // Forgotten even if the close failed: the number may already belong to another file, so a
    // second close could hit that one.
    fd_ = -1;
    if (e != 0) {
        if (error) *error = SystemReason(errno);
        return false;
    }
    return true;
}

// The unnamed file must still be open here, as it is reached through its descriptor; a named
// temporary needs only its path.
bool OutputFile::Name(std::string* error) {
    if (unnamed_) {
        // Linked straight to a name nobody has taken; over an older file through a
        // name of its own, then renamed, as a rename replaces atomically.
        const std::string self = "/proc/self/fd/" + std::to_string(fd_);
        // linkat refuses to replace an existing name, giving EEXIST. AT_SYMLINK_FOLLOW is needed
        // because the /proc entry is itself a link, and the file behind it is what gets the name.
        if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, target_.c_str(), AT_SYMLINK_FOLLOW) == 0) return true;
        if (errno != EEXIST) {
            *error = SystemReason(errno);
            return false;
        }
        const std::string folder = Folder(target_);
        for (int attempt = 0; attempt < 100; ++attempt) {
            // The process number comes first after the prefix, so if the program dies between link
            // and rename, a later sweep can recognise the leftover.
            const std::string link =
                (fs::path(folder) / (TemporaryPrefix() + std::to_string(::getpid()) + "." +
                                     std::to_string(attempt) + "." + fs::path(target_).filename().string()))
                    .string();
            if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, link.c_str(), AT_SYMLINK_FOLLOW) != 0) {
                // Another output of this process, or a leftover under the same process number, may
                // hold this name; the next number is tried.
                if (errno == EEXIST) continue;
                *error = SystemReason(errno);
                return false;
            }
            if (::rename(link.c_str(), target_.c_str()) != 0) {
                *error = SystemReason(errno);
                ::unlink(link.c_str());
                return false;
            }
            return true;
        }
        *error = SystemReason(EEXIST);
        return false;
    }
    if (::rename(temporary_.c_str(), target_.c_str()) != 0) {
        *error = SystemReason(errno);
        return false;
    }
    // Nothing is left under the old name, so later cleanup must not try to unlink it.
    temporary_.clear();
    return true;
}

bool OutputFile::Commit(std::string* error) {
    // Set before any step can fail, so the destructor does not abandon the file a second time.
    done_ = true;
    // An unnamed file is named before closing, since closing its last descriptor destroys it. A
    // named temporary goes the other way round: it is closed first, so that a write error reported
    // by close stops it from replacing the target.
    const bool named = kind_ != Kind::Replace || !unnamed_ || fd_ < 0 || Name(error);
    // If naming failed, *error already holds the reason, and Close() is given null so as not to
    // overwrite it.
    if (!Close(named ? error : nullptr) || !named) {
        if (!temporary_.empty()) ::unlink(temporary_.c_str());
        return false;
    }
    if (kind_ != Kind::Replace || unnamed_) return true;
    if (!Name(error)) {
        ::unlink(temporary_.c_str());
        return false;
    }
    return true;
}

bool OutputFile::CommitPartial(std::string* kept, std::string* error) {
    *kept = name_;
    if (kind_ == Kind::Replace && targetExisted_) {
        *kept = PartialName(target_ == name_ ? name_ : target_);
        // Changed before Commit(), because Name() reads target_. With an existing song.wav the
        // part becomes song.partial.wav and song.wav is untouched; a song.partial.wav from before
        // is replaced.
        target_ = PartialName(target_);
    }
    return Commit(error);
}

void OutputFile::Abandon() {
    // For an unnamed file this alone discards it. Bytes already sent to a device or standard
    // output cannot be taken back.
    Close(nullptr);
    if (kind_ == Kind::Replace && !temporary_.empty()) ::unlink(temporary_.c_str());
    done_ = true;
}

// Call it before the first Open(): a folder is swept once per process, with the prefix in force at
// that moment.
void OutputFile::SetProgram(const std::string& program, bool named) {
    std::lock_guard lock(Temporaries().mutex);
    Temporaries().program = program;
    Temporaries().named = named;
}

std::string OutputFile::TemporaryPrefix() {
    static const std::string host = HostPart();
    std::lock_guard lock(Temporaries().mutex);
    return "." + Temporaries().program + "." + host + ".";
}

int OutputFile::RemoveStaleTemporaries(const std::string& folder) {
    // Fetched before the lock below is taken: TemporaryPrefix() locks the same mutex, which is not
    // recursive.
    const std::string prefix = TemporaryPrefix();
    {
        std::lock_guard lock(Temporaries().mutex);
        // The resolved path makes two spellings of one folder count once. The folder is recorded
        // before it is read, so one that cannot be opened is not tried again.
        if (!Temporaries().cleaned.insert(Resolved(folder)).second) return 0;
    }
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return 0;
    int removed = 0;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.compare(0, prefix.size(), prefix) != 0) continue;
        // PID.XXXXXX.NAME after the prefix.
        size_t end = prefix.size();
        while (end < name.size() && std::isdigit(static_cast<unsigned char>(name[end]))) ++end;
        // At most nine digits keeps the number within the range of long and of pid_t.
        if (end == prefix.size() || end >= name.size() || name[end] != '.' || end - prefix.size() > 9)
            continue;
        const pid_t pid = pid_t(std::stol(name.substr(prefix.size(), end - prefix.size())));
        // Signal 0 sends nothing and merely asks whether the process exists. ESRCH alone proves it
        // gone; EPERM means it lives under another user, so its file stays. Zero is excluded
        // because kill would take it as the caller's process group.
        if (pid <= 0 || ::kill(pid, 0) == 0 || errno != ESRCH) continue;
        if (::unlinkat(::dirfd(dir), name.c_str(), 0) == 0) ++removed;
    }
    ::closedir(dir);
    return removed;
}

std::string OutputFile::PartialName(const std::string& path) {
    const fs::path p = path;
    // Just the last extension is split off: "a.tar.gz" becomes "a.tar.partial.gz", and "out"
    // becomes "out.partial".
    const std::string stem = p.stem().string(), ext = p.extension().string();
    return (p.parent_path() / (stem + ".partial" + ext)).string();
}

}  // namespace tools
