#pragma once
// What a load says to a user: the reason a module cannot be loaded, from the
// system (for the file) or from the loader's note, and on success what the module
// has wrong or odd, as the API's messages and warnings give them.
#include <string>
#include <vector>

#include "player/module/load_report.h"
#include "player/player.h"

namespace libdmdl {

// The system's reason why path cannot be a module ("No such file or directory",
// "Permission denied", "Is a directory", "not a regular file"), or "" when it is a
// regular file that can be read. Never waits on a FIFO.
std::string ModuleFileProblem(const std::string& path);

// The loader's reason, e.g. "the TR chunk is cut short at byte 812"; when the note
// is empty, a reason from the code alone.
std::string LoadFailureText(player::PlayerError code, const player::LoadReport& report);

// What a loaded module has that plays otherwise than it reads: sample data the file
// lacks, loops that reach their sample's end, order entries naming missing patterns,
// zones naming missing samples. One line each, without the module's name.
std::vector<std::string> LoadWarnings(player::Player& p);

// The song header's leading bytes (which the player does not read) as UTF-8, its
// control characters kept for the one who shows it to escape; "" when it holds none.
std::string SongTitle(const player::Player& p);

}  // namespace libdmdl
