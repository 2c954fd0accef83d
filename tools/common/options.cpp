/*
 * Turns command-line text into checked numbers and hands out argv one argument at a time. A caller
 * asks Done() before each Next(), because Done() steps over "--" and Next() indexes without a
 * bounds check. Next() leaves behind whether it returned an option and any "=value", which Value()
 * uses up before it reaches for the following argument.
 */
#include "tools/common/options.h"

#include <cmath>
#include <cstdlib>

namespace tools {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::optional<double> ParseDecimal(std::string_view text) {
    size_t i = 0, digits = 0;
    if (i < text.size() && text[i] == '-') ++i;
    for (; i < text.size() && IsDigit(text[i]); ++i) ++digits;
    if (i < text.size() && text[i] == '.') {
        for (++i; i < text.size() && IsDigit(text[i]); ++i) ++digits;
    }
    // Text left over means a foreign character: "1e3" stops at 'e' with i = 1 and is refused,
    // while "5." and ".5" each have a digit and pass.
    if (digits == 0 || i != text.size() || digits > 30) return std::nullopt;
    const std::string s(text);
    const double value = std::strtod(s.c_str(), nullptr);
    if (!std::isfinite(value)) return std::nullopt;
    return value;
}

std::optional<uint64_t> ParseWhole(std::string_view text, uint64_t min, uint64_t max) {
    // Nineteen nines are below 2^64, so the sum cannot overflow; leading zeros count towards the
    // limit.
    if (text.empty() || text.size() > 19) return std::nullopt;
    uint64_t value = 0;
    for (char c : text) {
        if (!IsDigit(c)) return std::nullopt;
        value = value * 10 + uint64_t(c - '0');
    }
    if (value < min || value > max) return std::nullopt;
    return value;
}

ArgReader::ArgReader(int argc, char** argv) : args_(argv + (argc > 0 ? 1 : 0), argv + argc) {}

bool ArgReader::Done() {
    if (!endOfOptions_ && next_ < args_.size() && args_[next_] == "--") {
        endOfOptions_ = true;
        ++next_;
    }
    return next_ >= args_.size();
}

std::string ArgReader::Next() {
    std::string a = args_[next_++];
    inline_.reset();
    option_ = false;
    if (endOfOptions_ || a.size() < 2 || a[0] != '-') return a;
    option_ = true;
    if (a.rfind("--", 0) == 0) {
        if (const size_t eq = a.find('='); eq != std::string::npos) {
            inline_ = a.substr(eq + 1);
            a.resize(eq);
        }
    }
    return a;
}

std::optional<std::string> ArgReader::Value() {
    if (inline_) {
        std::string v = *inline_;
        inline_.reset();
        return v;
    }
    if (Done()) return std::nullopt;
    return args_[next_++];
}

}  // namespace tools
