#include "tools/common/safe_output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

namespace tools {

namespace fs = std::filesystem;

namespace {

// Made once: asking for the mask means setting it.
mode_t NewFileMode() {
    static const mode_t mode = [] {
        const mode_t mask = ::umask(022);
        ::umask(mask);
        return mode_t(0666 & ~mask);
    }();
    return mode;
}

std::string Resolved(const std::string& path) {
    std::error_code e;
    fs::path p = fs::weakly_canonical(fs::absolute(path, e), e);
    return e ? fs::absolute(path).lexically_normal().string() : p.string();
}

}  // namespace

std::string SystemReason(int number) { return std::strerror(number); }

bool FileIdentity::operator==(const FileIdentity& other) const {
    if (exists && other.exists) return device == other.device && inode == other.inode;
    return !exists && !other.exists && path == other.path;
}

FileIdentity IdentityOf(const std::string& path, int standardFd) {
    FileIdentity id;
    struct stat st {};
    const bool found = path == "-" ? ::fstat(standardFd, &st) == 0 : ::stat(path.c_str(), &st) == 0;
    if (found) {
        id.exists = true;
        id.device = st.st_dev;
        id.inode = st.st_ino;
    }
    id.path = path == "-" ? "-" : Resolved(path);
    return id;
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
    std::error_code e;
    fs::path target = path;
    for (int hops = 0; hops < 40 && fs::is_symlink(target, e); ++hops) {
        const fs::path next = fs::read_symlink(target, e);
        if (e) break;
        target = next.is_absolute() ? next : target.parent_path() / next;
    }
    out.kind_ = Kind::Replace;
    out.target_ = target.string();
    return out;
}

OutputFile::OutputFile(OutputFile&& other) noexcept
    : kind_(other.kind_),
      name_(std::move(other.name_)),
      target_(std::move(other.target_)),
      temporary_(std::move(other.temporary_)),
      targetExisted_(other.targetExisted_),
      fd_(other.fd_),
      done_(other.done_) {
    other.fd_ = -1;
    other.done_ = true;
}

OutputFile::~OutputFile() {
    if (!done_) Abandon();
}

int OutputFile::Open(std::string* error) {
    switch (kind_) {
        case Kind::Stdout: fd_ = 1; return fd_;
        case Kind::Direct: fd_ = ::open(target_.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC); break;
        case Kind::Replace: {
            const fs::path target = target_;
            std::string pattern =
                (target.parent_path() / ("." + target.filename().string() + ".XXXXXX")).string();
            std::vector<char> name(pattern.begin(), pattern.end());
            name.push_back('\0');
            fd_ = ::mkostemp(name.data(), O_CLOEXEC);
            if (fd_ >= 0) {
                temporary_ = name.data();
                struct stat st {};
                // An older file's permissions carry over to its replacement.
                const mode_t mode = ::stat(target_.c_str(), &st) == 0 ? (st.st_mode & 07777) : NewFileMode();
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
    fd_ = -1;
    if (e != 0) {
        *error = SystemReason(errno);
        return false;
    }
    return true;
}

bool OutputFile::Commit(std::string* error) {
    done_ = true;
    if (!Close(error)) {
        if (!temporary_.empty()) ::unlink(temporary_.c_str());
        return false;
    }
    if (kind_ != Kind::Replace) return true;
    if (::rename(temporary_.c_str(), target_.c_str()) != 0) {
        *error = SystemReason(errno);
        ::unlink(temporary_.c_str());
        return false;
    }
    return true;
}

bool OutputFile::CommitPartial(std::string* kept, std::string* error) {
    *kept = name_;
    if (kind_ == Kind::Replace && targetExisted_) {
        *kept = PartialName(target_ == name_ ? name_ : target_);
        target_ = PartialName(target_);
    }
    return Commit(error);
}

void OutputFile::Abandon() {
    std::string ignored;
    Close(&ignored);
    if (kind_ == Kind::Replace && !temporary_.empty()) ::unlink(temporary_.c_str());
    done_ = true;
}

std::string OutputFile::PartialName(const std::string& path) {
    const fs::path p = path;
    const std::string stem = p.stem().string(), ext = p.extension().string();
    return (p.parent_path() / (stem + ".partial" + ext)).string();
}

}  // namespace tools
