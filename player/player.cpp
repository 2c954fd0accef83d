// The seven entry points and the order in which loading, starting, stopping and
// shutting down acquire and release everything.
#include "player/player.h"

#include "player/card/card_access.h"
#include "player/engine/engine.h"
#include "player/interrupts_off.h"
#include "player/module/loader.h"
#include "player/patternstore/pattern_store.h"

namespace player {

namespace {

constexpr uint16_t kWorkBlockParagraphs = 0x2000;  // 128 KB
constexpr uint16_t kHalfBlockParagraphs = 0x1000;  // the InstrumentTable half
// The probe pattern takes 64 * 192 = 12,288 bytes, less than one page, and shows before the file
// is opened whether the store can get expanded memory.
constexpr uint8_t kProbePatternLastRow = 63;

// Steps shared by both load entries; handleGiven says where the module comes from.
PlayerError Load(Player& p, const char* name) {
    platform::Dos& dos = p.machine.dos();
    // Cleared first, so that after a failed load the start, stop, rewind and shutdown entries
    // return false.
    p.initialised = 0;
    p.module.loadReport = LoadReport{};

    uint16_t block = 0;
    uint16_t largestFree = 0;
    if (!dos.Allocate(kWorkBlockParagraphs, &block, &largestFree)) {
        NoteFault(p, LoadFault::WorkMemory, kNoChunk, uint32_t(kWorkBlockParagraphs) * 16,
                  uint32_t(largestFree) * 16);
        p.handleGiven = 0;
        return PlayerMemory;
    }
    p.WorkBlock = block;
    // 0x1000 paragraphs are 64 KB, so a block at segment 0x3000 puts the ChunkBuffer at 0x4000.
    p.ChunkBuffer = uint16_t(block + kHalfBlockParagraphs);

    // The order matters: DetectEms sets the page frame and puts patternCount back to 0, and
    // AddPattern then maps its pattern through that frame. A failure here frees the work block
    // before any file is opened.
    PlayerError early = PlayerOk;
    if (!InitCard(p)) {
        early = PlayerSoundDevice;
        NoteFault(p, LoadFault::NoCard);
    } else if (!DetectEms(p)) {
        early = PlayerMemory;
        NoteFault(p, LoadFault::NoEms);
    } else if (!AddPattern(p, kProbePatternLastRow)) {
        early = PlayerMemory;
        NoteFault(p, LoadFault::EmsFull, kNoChunk, 0, (kProbePatternLastRow + 1u) * PatternStore::kRowBytes);
    }
    if (early != PlayerOk) {
        (void)dos.Free(p.WorkBlock);
        p.handleGiven = 0;
        return early;
    }

    // Programs the active voices for the song header still in memory.
    CountChannelsUsed(p);

    uint8_t result = PlayerOk;
    // A handle from the caller skips both this open and the close below.
    if (!p.handleGiven && !dos.Open(name, &p.moduleHandle)) {
        result = PlayerLoadError;
        NoteFault(p, LoadFault::CannotOpen);
    } else {
        result = LoadModule(p);
        if (!p.handleGiven) (void)dos.Close(p.moduleHandle);
        p.handleGiven = 0;
        // The ChunkBuffer half goes back whatever the loader said.
        (void)dos.Resize(p.WorkBlock, kHalfBlockParagraphs);
        if (result == PlayerOk) {
            // Reached only with a loaded module. The lower half of the work block stays allocated
            // until PlayerShutdown frees it.
            InstallTimer(p);
            p.initialised = 1;
            return PlayerOk;
        }
    }

    p.handleGiven = 0;
    // Also releases whatever patterns were added before the load failed.
    ResetStore(p);
    (void)dos.Free(p.WorkBlock);
    return PlayerError(result);
}

}  // namespace

Player::Player(platform::Machine& m) : machine(m) {
    // The handler keeps this pointer, so the Player must stay at one address; its copy constructor
    // is deleted.
    timerHandler = machine.RegisterHandler([this] { TimerInterrupt(*this); });
}

void Player::PlayerSetPort(uint16_t port) { card.CardBasePort = port; }

PlayerError Player::PlayerLoadFile(const char* name) { return Load(*this, name); }

PlayerError Player::PlayerLoadHandle(uint16_t handle) {
    // Load clears the flag on each way out, so a later PlayerLoadFile opens its file by name
    // again.
    handleGiven = 1;
    moduleHandle = handle;
    return Load(*this, nullptr);
}

bool Player::PlayerRewind() {
    if (!initialised) return false;
    InterruptsOff held(machine.cpu());
    RewindSong(*this);
    return true;
}

bool Player::PlayerStart() {
    if (!initialised) return false;
    InterruptsOff held(machine.cpu());
    SequencerState& seq = engine.sequencer;
    // Playing begins at row 0 of the current order position, not at the start of the song;
    // PlayerRewind is what sets that position to 0.
    seq.currentPattern = module.songHeader.order(seq.orderPosition);
    MapCurrentPattern(*this);
    engine.channels.fill(ChannelState{});
    SilenceChannels(*this);
    seq.row = 0;
    // Last, so that the sequencer finds everything ready.
    seq.playMode = PlaySong;
    return true;
}

bool Player::PlayerStop() {
    if (!initialised) return false;
    InterruptsOff held(machine.cpu());
    // First, so that the sequencer stops before the voices are silenced.
    engine.sequencer.playMode = PlayStopped;
    SilenceChannels(*this);
    return true;
}

bool Player::PlayerShutdown() {
    if (!initialised) return false;
    // The timer goes first, because its interrupt may still read the patterns released below.
    RemoveTimer(*this);
    ResetStore(*this);
    (void)machine.dos().Free(WorkBlock);
    return true;
}

void RewindSong(Player& p) {
    SequencerState& seq = p.engine.sequencer;
    seq.currentPattern = p.module.songHeader.order(0);
    seq.orderPosition = 0;
    p.engine.orderPlaying = 0;
    seq.row = 0;
    seq.tick = 0;
    seq.arpeggioStep = 0;
    seq.loopCount = 0;
    seq.loopRow = 0xFFFF;
    seq.patternDelay = 0;
    seq.vibratoWaveform = 0;
    seq.tremoloWaveform = 0;
    SetAllPans(p);
    SetTempo(p);
    CountChannelsUsed(p);
}

// Zeroes period and volume here and leaves the other channel fields; PlayerStart resets the whole
// records before it calls this.
void SilenceChannels(Player& p) {
    for (ChannelState& channel : p.engine.channels) {
        channel.period = 0;
        channel.volume = 0;
    }
    InitVoices(p);
    StopAllVoices(p);
}

}  // namespace player
