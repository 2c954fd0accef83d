// dmdlinfo [--json] MODULE: what a module holds, as the player loads it, through
// the library: its facts, read back after the load, and the first pass's length. A
// module that does not load is explained: the system's reason for the file, or the
// loader's own note.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "dmdl/dmdl.h"
#include "dmdl_version.h"
#include "tools/common/exit_status.h"
#include "tools/common/options.h"
#include "tools/common/text.h"

namespace {

constexpr char kTool[] = "dmdlinfo";

void Usage(std::ostream& out) {
    out << "Usage: dmdlinfo [--json] MODULE\n"
           "Shows what a DMDL module holds, as the player loads it: the title, song values and\n"
           "length, patterns, instruments and their zones, envelopes, samples, the card memory\n"
           "they use, and warnings about what plays otherwise than the file reads.\n"
           "MODULE - reads the module from standard input.\n"
           "\n"
           "  --json      one JSON object instead of text (default: text)\n"
           "  --help, -h  this text\n"
           "  --version   the program's version\n"
           "  --          ends the options (for a MODULE that starts with -)\n"
           "\n"
           "The JSON's length.frames count at length.rateHz, the card's own rate.\n"
           "\n"
           "Exit status: 0 loaded, 1 the module cannot be loaded or the output cannot be\n"
           "written (with a message), 2 wrong usage, 141 standard output was closed (quietly).\n";
}

int UsageError(const std::string& message) {
    std::cerr << kTool << ": " << message << "\n";
    Usage(std::cerr);
    return tools::kExitUsage;
}

// Writes all of text to standard output; false with errno set when any of it failed.
bool WriteOut(const std::string& text) {
    const size_t written = std::fwrite(text.data(), 1, text.size(), stdout);
    const bool flushed = std::fflush(stdout) == 0;
    return written == text.size() && flushed && !std::ferror(stdout);
}

int WriteFailed(const std::string& who) {
    const int e = errno;
    // A reader that went away is no error to report, as for dmdlrender.
    if (e == EPIPE) return tools::kExitClosedPipe;
    std::cerr << kTool << ": " << who << "cannot write to standard output: " << std::strerror(e) << "\n";
    return tools::kExitFailed;
}

// Standard input, whole, into memory.
bool ReadStandardInput(std::vector<uint8_t>* bytes) {
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n == 0) return true;
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes->insert(bytes->end(), buffer, buffer + n);
    }
}

// Each line for a terminal, its control characters escaped.
std::string EscapeLines(const std::string& text) {
    std::string out;
    for (size_t at = 0; at < text.size();) {
        const size_t end = std::min(text.find('\n', at), text.size());
        out += tools::EscapeControls(text.substr(at, end - at)) + "\n";
        at = end + 1;
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    // A closed pipe comes back from the write as EPIPE and ends with 141 quietly.
    ::signal(SIGPIPE, SIG_IGN);
    std::optional<std::string> file;
    bool json = false;
    tools::ArgReader args(argc, argv);
    while (!args.Done()) {
        const std::string arg = args.Next();
        if (!args.IsOption()) {
            if (file) return UsageError("one module at a time");
            file = arg;
            continue;
        }
        if (args.HasInlineValue()) return UsageError("option " + arg + " takes no value");
        if (arg == "--help" || arg == "-h") {
            Usage(std::cout);
            return WriteOut("") ? tools::kExitOk : WriteFailed("");
        }
        if (arg == "--version") {
            std::cout << kTool << " " << dmdl::kVersion << "\n";
            return WriteOut("") ? tools::kExitOk : WriteFailed("");
        }
        if (arg == "--json") {
            json = true;
        } else {
            return UsageError("unknown option " + tools::EscapeControls(tools::FileNameText(arg)));
        }
    }
    if (!file) return UsageError("no module given");

    const bool fromStdin = *file == "-";
    // File names are bytes; they are shown as UTF-8.
    const std::string shown = fromStdin ? "standard input" : tools::FileNameText(*file);
    dmdl_song* song = nullptr;
    dmdl_status status;
    if (fromStdin) {
        std::vector<uint8_t> bytes;
        if (!ReadStandardInput(&bytes)) {
            std::cerr << kTool << ": standard input: " << std::strerror(errno) << "\n";
            return tools::kExitFailed;
        }
        status = dmdl_open_memory(bytes.data(), bytes.size(), "-", &song);
    } else {
        status = dmdl_open_file(file->c_str(), &song);
    }
    if (song == nullptr) {
        std::cerr << kTool << ": " << tools::EscapeControls(shown) << ": out of memory\n";
        return tools::kExitFailed;
    }
    std::string text = json ? std::string(dmdl_info_json(song)) + "\n" : EscapeLines(dmdl_info_text(song));
    if (status != DMDL_OK) {
        std::cerr << kTool << ": " << tools::EscapeControls(shown) << ": " << dmdl_error_message(song)
                  << "\n";
        dmdl_close(song);
        if (json) (void)WriteOut(text);
        return tools::kExitFailed;
    }
    dmdl_close(song);
    if (!WriteOut(text)) return WriteFailed(tools::EscapeControls(shown) + ": ");
    return tools::kExitOk;
}
