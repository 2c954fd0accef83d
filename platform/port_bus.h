#pragma once
// The I/O port bus: 8- and 16-bit accesses routed to devices by port. A port with
// no device reads 0xFF, as an empty ISA bus does.
#include <array>
#include <cstdint>

#include "platform/cpu.h"

namespace platform {

class PortDevice {
public:
    virtual ~PortDevice() = default;
    virtual uint8_t In8(uint16_t port) = 0;
    virtual void Out8(uint16_t port, uint8_t value) = 0;
    // 16-bit accesses default to two byte accesses, low port first.
    virtual uint16_t In16(uint16_t port);
    virtual void Out16(uint16_t port, uint16_t value);
    // Reads whose values are of no use (a delay while a device settles): a device
    // that nothing can tell from them may skip them; the default reads.
    virtual void Settle(uint16_t port, int reads);
};

class PortBus {
public:
    explicit PortBus(Cpu& cpu) : cpu_(cpu) {}

    void Attach(uint16_t port, PortDevice* device) { devices_[port] = device; }
    void Detach(uint16_t port) { devices_[port] = nullptr; }
    PortDevice* DeviceAt(uint16_t port) const { return devices_[port]; }

    // Inline, so that every caller dispatches from a call site of its own: the
    // player's port helpers each reach one port, which the branch predictor learns.
    uint8_t In8(uint16_t port) {
        Cpu::MachineHold hold(cpu_);
        PortDevice* device = devices_[port];
        return device != nullptr ? device->In8(port) : 0xFF;
    }
    void Out8(uint16_t port, uint8_t value) {
        Cpu::MachineHold hold(cpu_);
        if (PortDevice* device = devices_[port]) device->Out8(port, value);
    }
    uint16_t In16(uint16_t port) {
        Cpu::MachineHold hold(cpu_);
        PortDevice* device = devices_[port];
        return device != nullptr ? device->In16(port) : 0xFFFF;
    }
    void Out16(uint16_t port, uint16_t value) {
        Cpu::MachineHold hold(cpu_);
        if (PortDevice* device = devices_[port]) device->Out16(port, value);
    }
    // reads 8-bit reads of port, their values dropped, in one I/O cycle.
    void Settle(uint16_t port, int reads) {
        Cpu::MachineHold hold(cpu_);
        if (PortDevice* device = devices_[port]) device->Settle(port, reads);
    }

private:
    Cpu& cpu_;
    std::array<PortDevice*, 0x10000> devices_{};
};

}  // namespace platform
