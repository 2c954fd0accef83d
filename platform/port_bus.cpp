#include "platform/port_bus.h"

#include "platform/cpu.h"

namespace platform {

uint16_t PortDevice::In16(uint16_t port) {
    uint8_t low = In8(port);
    uint8_t high = In8(uint16_t(port + 1));
    return uint16_t(low | (high << 8));
}

void PortDevice::Out16(uint16_t port, uint16_t value) {
    Out8(port, uint8_t(value));
    Out8(uint16_t(port + 1), uint8_t(value >> 8));
}

uint8_t PortBus::In8(uint16_t port) {
    Cpu::MachineHold hold(cpu_);
    PortDevice* device = devices_[port];
    return device != nullptr ? device->In8(port) : 0xFF;
}

void PortBus::Out8(uint16_t port, uint8_t value) {
    Cpu::MachineHold hold(cpu_);
    if (PortDevice* device = devices_[port]) device->Out8(port, value);
}

uint16_t PortBus::In16(uint16_t port) {
    Cpu::MachineHold hold(cpu_);
    PortDevice* device = devices_[port];
    return device != nullptr ? device->In16(port) : 0xFFFF;
}

void PortBus::Out16(uint16_t port, uint16_t value) {
    Cpu::MachineHold hold(cpu_);
    if (PortDevice* device = devices_[port]) device->Out16(port, value);
}

}  // namespace platform
