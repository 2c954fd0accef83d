/*
 * Creates a uniquely named file in the directory TMPDIR names, or in /tmp when that is unset or
 * empty, writes the given bytes to it and removes it by path on destruction.
 */
#include "tests/support/temp_file.h"

#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace testsupport {

TempFile::TempFile(const modulewriter::Bytes& contents) {
    const char* dir = std::getenv("TMPDIR");
    std::string pattern = std::string(dir && *dir ? dir : "/tmp") + "/dmdl_XXXXXX";
    // mkstemp overwrites the six X's in place, so it needs a writable copy with its own
    // terminating zero.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    int fd = mkstemp(name.data());
    if (fd >= 0) close(fd);
    path_ = name.data();
    std::FILE* f = std::fopen(path_.c_str(), "wb");
    if (!f) return;
    if (!contents.empty()) std::fwrite(contents.data(), 1, contents.size(), f);
    std::fclose(f);
}

TempFile::~TempFile() { std::remove(path_.c_str()); }

}  // namespace testsupport
