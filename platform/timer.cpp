#include "platform/timer.h"

namespace platform {

namespace {
constexpr uint16_t kCounter0 = 0x40;
constexpr uint16_t kTimerControl = 0x43;
constexpr uint16_t kPicCommand = 0x20;
constexpr uint16_t kPicData = 0x21;

// Access modes of a timer control word (bits 5-4).
constexpr uint8_t kLatch = 0;
constexpr uint8_t kLowOnly = 1;
constexpr uint8_t kHighOnly = 2;
constexpr uint8_t kLowThenHigh = 3;
}  // namespace

uint8_t TimerChip::In8(uint16_t) {
    // The count itself is not emulated: interrupts come from the machine's timeline.
    return 0;
}

void TimerChip::Out8(uint16_t port, uint8_t value) {
    if (port == kTimerControl) {
        // Only channel 0 reaches the interrupt controller; a latch command loads nothing.
        if ((value >> 6) != 0 || ((value >> 4) & 3) == kLatch) return;
        control_ = value;
        lowByteNext_ = true;
        return;
    }
    if (port != kCounter0) return;
    switch ((control_ >> 4) & 3) {
        case kLowOnly:
            divisor_ = value;
            reloads_++;
            break;
        case kHighOnly:
            divisor_ = uint16_t(value << 8);
            reloads_++;
            break;
        case kLowThenHigh:
            if (lowByteNext_) {
                lowByte_ = value;
                lowByteNext_ = false;
            } else {
                divisor_ = uint16_t(lowByte_ | (value << 8));
                lowByteNext_ = true;
                reloads_++;
            }
            break;
        default: break;
    }
}

uint8_t InterruptController::In8(uint16_t port) {
    if (port == kPicData) return mask_;
    return inService_ ? 0x01 : 0x00;
}

void InterruptController::Out8(uint16_t port, uint8_t value) {
    if (port == kPicData) {
        mask_ = value;
        return;
    }
    if (port != kPicCommand) return;
    // Non-specific EOI, or the specific EOI of IRQ0.
    if (value == 0x20 || value == 0x60) {
        inService_ = false;
        endOfInterrupts_++;
    }
}

}  // namespace platform
