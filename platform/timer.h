#pragma once
// Timer chip channel 0 (ports 0x40/0x43) and the interrupt controller's IRQ0 line
// with its end of interrupt (port 0x20).
#include <cstdint>

#include "platform/port_bus.h"

namespace platform {

class TimerChip : public PortDevice {
public:
    static constexpr uint32_t kInputClockHz = 1193182;

    uint8_t In8(uint16_t port) override;
    void Out8(uint16_t port, uint8_t value) override;

    // The programmed divisor of channel 0; a count of 0 means 65536.
    uint32_t Divisor() const { return divisor_ == 0 ? 65536u : divisor_; }
    uint16_t RawDivisor() const { return divisor_; }
    // Increments each time a new count is loaded, so the machine can restart the period.
    uint32_t Reloads() const { return reloads_; }

private:
    uint16_t divisor_ = 0;
    uint8_t control_ = 0x36;
    bool lowByteNext_ = true;
    uint8_t lowByte_ = 0;
    uint32_t reloads_ = 0;
};

class InterruptController : public PortDevice {
public:
    uint8_t In8(uint16_t port) override;
    void Out8(uint16_t port, uint8_t value) override;

    // IRQ0 is held while the previous one has not been acknowledged.
    bool Irq0InService() const { return inService_; }
    void RaiseIrq0() { inService_ = true; }
    // Bit 0 of the mask register (port 0x21) holds IRQ0 off.
    bool Irq0Masked() const { return (mask_ & 0x01) != 0; }
    uint32_t EndOfInterrupts() const { return endOfInterrupts_; }

private:
    bool inService_ = false;
    uint8_t mask_ = 0;
    uint32_t endOfInterrupts_ = 0;
};

}  // namespace platform
