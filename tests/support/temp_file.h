#pragma once
// A temporary host file for tests that need a path.
#include <string>

#include "tools/modulewriter/module_builder.h"

namespace testsupport {

// A host file that is removed again when the object goes.
class TempFile {
public:
    explicit TempFile(const modulewriter::Bytes& contents);
    ~TempFile();
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    const std::string& path() const { return path_; }
    const char* c_str() const { return path_.c_str(); }

private:
    std::string path_;
};

}  // namespace testsupport
