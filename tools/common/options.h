#pragma once
// Option values as the front-ends take them: numbers are plain decimal, nothing
// else ("0x10", " 3", "1e3", "inf" are refused).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tools {

// An optional '-', digits, and an optional '.' with more digits; at least one digit.
std::optional<double> ParseDecimal(std::string_view text);
// Digits only, within [min, max].
std::optional<uint64_t> ParseWhole(std::string_view text, uint64_t min, uint64_t max);

// Walks argv: "--" ends the options, "-" alone is an operand, "--name=value" is
// the same as "--name value".
class ArgReader {
public:
    ArgReader(int argc, char** argv);
    bool Done();
    // The next argument; sets IsOption() for it.
    std::string Next();
    bool IsOption() const { return option_; }
    // The value of the option just read (from "=value" or the next argument).
    std::optional<std::string> Value();
    // An "=value" given to an option that takes none.
    bool HasInlineValue() const { return inline_.has_value(); }

private:
    std::vector<std::string> args_;
    size_t next_ = 0;
    bool endOfOptions_ = false;
    bool option_ = false;
    std::optional<std::string> inline_;
};

}  // namespace tools
