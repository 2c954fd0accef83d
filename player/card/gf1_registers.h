#pragma once
// The GF1 as the player programs it: port offsets from CardBasePort, register
// numbers, and the bits of the values written to them.
#include <cstdint>

namespace player {

// The card's clock, its output rate times the active voices, and how many voices
// it can run: never fewer than 14, so the rate is at most 44100 Hz.
constexpr uint32_t kCardClockHz = 617400;
constexpr uint8_t kVoiceCount = 32;
constexpr uint8_t kMinActiveVoices = 14;

// Ports, relative to CardBasePort.
constexpr uint16_t kPortMixControl = 0x000;
constexpr uint16_t kPortIrqStatus = 0x006;
constexpr uint16_t kPortVoiceSelect = 0x102;
constexpr uint16_t kPortRegisterSelect = 0x103;
constexpr uint16_t kPortDataLow = 0x104;
constexpr uint16_t kPortDataHigh = 0x105;
constexpr uint16_t kPortDramIo = 0x107;

// Mix Control.
constexpr uint8_t kMixLineInOff = 0x01;
constexpr uint8_t kMixLineOutOff = 0x02;

// Voice registers: they reach the voice chosen with SelectVoice.
constexpr uint8_t kRegVoiceControl = 0x00;
constexpr uint8_t kRegFrequency = 0x01;
constexpr uint8_t kRegStartHigh = 0x02;
constexpr uint8_t kRegStartLow = 0x03;
constexpr uint8_t kRegEndHigh = 0x04;
constexpr uint8_t kRegEndLow = 0x05;
constexpr uint8_t kRegRampRate = 0x06;
constexpr uint8_t kRegRampStart = 0x07;
constexpr uint8_t kRegRampEnd = 0x08;
constexpr uint8_t kRegCurrentVolume = 0x09;
constexpr uint8_t kRegCurrentHigh = 0x0A;
constexpr uint8_t kRegCurrentLow = 0x0B;
constexpr uint8_t kRegPan = 0x0C;
constexpr uint8_t kRegVolumeControl = 0x0D;

// Global registers.
constexpr uint8_t kRegActiveVoices = 0x0E;
constexpr uint8_t kRegDramDmaControl = 0x41;
constexpr uint8_t kRegDramAddressLow = 0x43;
constexpr uint8_t kRegDramAddressHigh = 0x44;
constexpr uint8_t kRegTimerControl = 0x45;
constexpr uint8_t kRegSamplingControl = 0x49;
constexpr uint8_t kRegReset = 0x4C;
constexpr uint8_t kReadIrqSource = 0x8F;

// Writing this to Voice Control or Volume Control stops the voice or its ramp
// where it is.
constexpr uint8_t kStop = 0x03;

// Voice Control.
constexpr uint8_t kVoice16Bit = 0x04;
constexpr uint8_t kVoiceLoop = 0x08;
constexpr uint8_t kVoiceBidirectional = 0x10;
// Bit 7 is the card's own interrupt flag, which the player never sets; in a
// channel's copy of Voice Control it marks a loop mode that changed without a
// restart, and is cleared before the value reaches the card.
constexpr uint8_t kVoiceLoopChanged = 0x80;

// Volume Control: the ramp's direction.
constexpr uint8_t kRampUp = 0x00;
constexpr uint8_t kRampDown = 0x40;

// Volume Ramp Rate: a step of 63 every frame, the fastest ramp.
constexpr uint8_t kRampRateFastest = 0x3F;

// Active Voices: the count less one in bits 0-4, bits 6-7 always set.
constexpr uint8_t kActiveVoicesFixedBits = 0xC0;

// Reset.
constexpr uint8_t kResetRun = 0x01;
constexpr uint8_t kResetDacs = 0x02;
constexpr uint8_t kResetIrqs = 0x04;

}  // namespace player
