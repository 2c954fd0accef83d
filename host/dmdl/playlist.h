#pragma once
// What the arguments name: module files as given, the modules in a folder (sorted,
// and in its subfolders when asked), and the entries of an .m3u playlist.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dmdl {

struct Playlist {
    std::vector<std::string> files;
    std::vector<std::string> problems;  // "NAME: reason", for arguments that give nothing
};

Playlist ExpandArguments(const std::vector<std::string>& arguments, bool recursive);
// A time as m:ss or m:ss.ss (seconds below 60), in seconds.
std::optional<double> ParseClock(std::string_view text);

}  // namespace dmdl
