// Placeholders until the sequencer, envelopes and voice output land; each is
// removed from this file when its real definition is written.
#include "player/engine/engine.h"
#include "player/player.h"

namespace player {

void SongTick(Player& p) { p.engine.tempo.sinceTick = 0; }
void EnvelopePass(Player&) {}
void RampDownPhase(Player&) {}
void VoiceUpdatePhase(Player& p) { p.engine.tempo.sinceTick = 0; }

}  // namespace player
