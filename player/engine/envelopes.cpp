// The envelope pass, once per song tick after the sequencer: fadeout, the volume
// and pan envelopes, the pan programmed into the card, the automatic vibrato.
#include "player/engine/envelopes.h"

#include "player/card/card_access.h"
#include "player/engine/engine.h"
#include "player/player.h"

namespace player {

void StepEnvelope(EnvelopeCursor& cursor, const EnvelopeTable& table) {
    if (cursor.state == EnvSustained || cursor.ticksLeft == 0) return;
    if (cursor.ticksLeft > 1) {
        cursor.ticksLeft = uint8_t(cursor.ticksLeft - 1);
        cursor.level = uint16_t(cursor.level + cursor.step);
        return;
    }

    // The segment ends on this tick: point j is reached.
    const Envelope& e = table[cursor.envelope & 0x3F];
    const uint8_t flags = e.envelopeFlags();
    const uint8_t sustainPoint = flags & 0x0F;
    const uint8_t loopStart = e.loopPoints() & 0x0F;
    const uint8_t loopEnd = e.loopPoints() >> 4;
    uint8_t j = cursor.point;

    if ((flags & 0x10) && j == sustainPoint && cursor.state != EnvReleased) cursor.state = EnvSustained;
    if ((flags & 0x20) && j == loopEnd) j = loopStart;

    const uint8_t n = uint8_t(j + 1);
    cursor.point = n;
    cursor.level = uint16_t(e.value(j) << 8);
    if (n >= 15 || e.ticks(n) == 0) {
        cursor.ticksLeft = 0;
        return;
    }
    cursor.ticksLeft = e.ticks(n);
    cursor.step = SegmentStep(e.value(j), e.value(n), cursor.ticksLeft);
}

void EnvelopePass(Player& p) {
    const uint8_t channels = p.card.ChannelsUsed;
    for (uint8_t c = 0; c < channels; ++c) {
        ChannelState& ch = p.engine.channels[c];
        ch.fadeVolume = FadeOut(ch.fadeVolume, ch.fadeStep);
        StepEnvelope(ch.volumeEnvelope, p.module.volumeEnvelopes);
        StepEnvelope(ch.panEnvelope, p.module.panEnvelopes);

        const uint8_t pan =
            CombinedPan(p.module.songHeader.channelSetting(c), uint8_t(ch.panEnvelope.level >> 8));
        if (pan != ch.cardPan) {
            ch.cardPan = pan;
            SetVoicePan(p, c, pan);
        }

        StepAutoVibrato(ch);
    }
}

}  // namespace player
