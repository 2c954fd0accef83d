#pragma once
// One module rendered to one sound file through libdmdl: the song is planned, the
// outputs are opened, the frames run through the file sink, and the outputs take
// their names only when all went well. Renders of several modules run side by side
// on threads of their own; nothing is shared between them. Messages are collected
// so that the caller can report in the order of their arguments.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio/file_sink.h"

namespace dmdlrender {

struct Settings {
    std::optional<double> seconds;  // wins over loops and fade
    double rateHz = 48000;          // 0: the card's own rate
    int loops = 1;
    double fadeSeconds = 0;
    int startOrder = -1;  // -1: the song's beginning
    double gainDb = 0;
    bool analog = true;
    std::optional<platform::audio::SoundFormat> format;  // else by the output's extension
    int flacLevel = platform::audio::kDefaultFlacLevel;
    // One thread for the render: the sink writes from the render's thread, for
    // renders that have the processors between them.
    bool oneThread = false;
    bool progress = false;               // a progress line on stderr
    std::optional<uint64_t> spaceBytes;  // fault switch: the disk fills up here
};

struct Job {
    std::string module;                                 // the file to load
    std::shared_ptr<const std::vector<uint8_t>> bytes;  // the module itself, when read from standard input
    std::string moduleName;                             // as messages name it
    std::string out;                                    // "-": standard output
    std::string trace;                                  // empty: none
};

struct Outcome {
    int status = 0;
    std::string messages;  // whole lines for stderr
};

// stop holds a signal number once the render is to end early.
Outcome Render(const Job& job, const Settings& settings, const std::atomic<int>& stop);

}  // namespace dmdlrender
