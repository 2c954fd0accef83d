/*
 * Builds the default word accesses and settling reads from a device's own In8 and Out8.
 */
#include "platform/port_bus.h"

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

void PortDevice::Settle(uint16_t port, int reads) {
    // Each read still runs in full, side effects included.
    for (int i = 0; i < reads; ++i) (void)In8(port);
}

}  // namespace platform
