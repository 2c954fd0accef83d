/*
 * Flattens the arguments into one list of files plus a list of problems, and reads clock times.
 * Argument sorts each name into folder, playlist or plain file; List hands its entries back to
 * Argument one level deeper, so a playlist may name folders and other playlists. Everything is
 * appended to the one Playlist, in the order the arguments came.
 */
#include "host/dmdl/playlist.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "dmdl/dmdl.h"
#include "tools/common/options.h"
#include "tools/common/text.h"

namespace dmdl {

namespace {

namespace fs = std::filesystem;

// Playlists that name playlists stop this deep, so that two naming each other end.
constexpr int kDeepest = 8;

bool IsPlaylist(const fs::path& path) {
    std::string ext = path.extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    return ext == ".m3u" || ext == ".m3u8";
}

// A folder's files are modules when their first bytes say so, whatever their names.
bool LooksLikeModule(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    char head[DMDL_PROBE_BYTES] = {};
    // A file shorter than the probe length fails the read and counts as no module.
    if (!in.read(head, sizeof head)) return false;
    return dmdl_probe(head, sizeof head) >= 0;
}

class Expander {
public:
    Expander(bool recursive, Playlist* out) : recursive_(recursive), out_(out) {}

    void Argument(const std::string& name, int depth) {
        std::error_code e;
        // With an error code these tests return false instead of throwing, so a missing name ends
        // up in files like a plain one. "-" is passed on even if a folder has that name.
        if (name != "-" && fs::is_directory(name, e)) {
            Folder(name);
        } else if (IsPlaylist(name) && fs::is_regular_file(name, e)) {
            List(name, depth);
        } else {
            out_->files.push_back(name);  // a file that does not load is said when it is played
        }
    }

private:
    void Folder(const std::string& name) {
        std::vector<std::string> found;
        std::error_code e;
        const auto options = fs::directory_options::skip_permission_denied;
        auto take = [&](const fs::directory_entry& entry) {
            std::error_code f;
            if (entry.is_regular_file(f) && LooksLikeModule(entry.path()))
                found.push_back(entry.path().string());
        };
        if (recursive_) {
            // increment(e) reports a failure through e rather than throwing; the loop then ends,
            // and what was found so far is kept.
            for (fs::recursive_directory_iterator it(name, options, e), end; !e && it != end; it.increment(e))
                take(*it);
        } else {
            for (fs::directory_iterator it(name, options, e), end; !e && it != end; it.increment(e))
                take(*it);
        }
        if (e) Problem(name, e.message());
        if (found.empty() && !e)
            Problem(name, recursive_ ? "no modules in it or below it" : "no modules in it");
        // Directory order is unspecified. Only this folder's files are sorted, so earlier
        // arguments keep their place.
        std::sort(found.begin(), found.end());
        out_->files.insert(out_->files.end(), found.begin(), found.end());
    }

    void List(const std::string& name, int depth) {
        // An argument is depth 0, so lists at depths 0 to 7 are read and one at depth 8 is
        // reported instead.
        if (depth >= kDeepest) return Problem(name, "playlists name each other too deep");
        std::ifstream in(name);
        if (!in) return Problem(name, "cannot be read");
        const fs::path folder = fs::path(name).parent_path();
        const size_t before = out_->files.size();
        for (std::string line; std::getline(in, line);) {
            // getline takes off only the line feed, so a file with CRLF endings leaves a carriage
            // return here.
            while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
                line.pop_back();
            const size_t first = line.find_first_not_of(" \t");
            if (first == std::string::npos || line[first] == '#') continue;
            line.erase(0, first);
            if (line.rfind("\xef\xbb\xbf", 0) == 0) line.erase(0, 3);  // a byte order mark
            if (line.find("://") != std::string::npos) {
                Problem(name, tools::ShownName(line) + " is not a file");
                continue;
            }
            const fs::path entry(line);
            // Relative entries count from the playlist's folder, not the working directory:
            // "b.mod" in "sets/a.m3u" becomes "sets/b.mod".
            Argument(entry.is_absolute() ? line : (folder / entry).string(), depth + 1);
        }
        if (out_->files.size() == before) Problem(name, "names no modules");
    }

    void Problem(const std::string& name, const std::string& reason) {
        out_->problems.push_back(tools::ShownName(name) + ": " + reason);
    }

    bool recursive_;
    Playlist* out_;
};

}  // namespace

Playlist ExpandArguments(const std::vector<std::string>& arguments, bool recursive) {
    Playlist list;
    Expander expander(recursive, &list);
    for (const std::string& a : arguments) expander.Argument(a, 0);
    return list;
}

// "3:07.5" splits into 3 and "07.5" and gives 3 * 60 + 7.5 = 187.5. "1:5" is refused for its
// single digit, "1:60" because seconds must stay below 60.
std::optional<double> ParseClock(std::string_view text) {
    const size_t colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const auto minutes = tools::ParseWhole(text.substr(0, colon), 0, 100000);
    const std::string_view rest = text.substr(colon + 1);
    // Two digits of seconds, as clocks write them.
    if (!minutes || rest.size() < 2 || !std::isdigit(static_cast<unsigned char>(rest[0])) ||
        !std::isdigit(static_cast<unsigned char>(rest[1])) || (rest.size() > 2 && rest[2] != '.'))
        return std::nullopt;
    const auto seconds = tools::ParseDecimal(rest);
    if (!seconds || *seconds < 0 || *seconds >= 60) return std::nullopt;
    return double(*minutes) * 60 + *seconds;
}

}  // namespace dmdl
