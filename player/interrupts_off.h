#pragma once
// Holds interrupts off for one scope and lets them in again only if they were on
// when the scope began, so a sequence inside another held sequence stays held.
#include "platform/cpu.h"

namespace player {

class InterruptsOff {
public:
    explicit InterruptsOff(platform::Cpu& cpu) : cpu_(cpu), wasOn_(!cpu.InterruptsDisabledHere()) {
        if (wasOn_) cpu_.DisableInterrupts();
    }
    ~InterruptsOff() {
        if (wasOn_) cpu_.EnableInterrupts();
    }
    InterruptsOff(const InterruptsOff&) = delete;
    InterruptsOff& operator=(const InterruptsOff&) = delete;

private:
    platform::Cpu& cpu_;
    bool wasOn_;
};

}  // namespace player
