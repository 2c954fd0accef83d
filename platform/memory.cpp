/*
 * Carries out block copies, interrupt vector access and page-frame mapping over one flat byte
 * array. Block calls cut their range with ContiguousBytes into runs that Resolve can serve from
 * one pointer, then step on with the address masked, so a block running past 1 MB continues at 0.
 * SetFrame and MapFramePage hold the state that decides which storage a run reaches.
 */
#include "platform/memory.h"

#include <algorithm>
#include <cstring>

namespace platform {

namespace {
constexpr uint32_t kAddressMask = Memory::kAddressMask;
}  // namespace

Memory::Memory() : bytes_(kSize, 0) {}

// Other sizes are ignored, keeping bytes_ at the kSize length Resolve relies on.
void Memory::RestorePlainBytes(const std::vector<uint8_t>& bytes) {
    if (bytes.size() == bytes_.size()) bytes_ = bytes;
}

// Bytes from linear that lie in one piece of storage: up to the end of a frame
// page, the start of the frame, or the end of the address space.
static uint32_t ContiguousBytes(uint32_t linear, bool frameSet, uint32_t frameBase) {
    constexpr uint32_t kFrameBytes = Memory::kFrameBytes;
    linear &= kAddressMask;
    uint32_t end = Memory::kSize;
    if (frameSet) {
        // Below the frame the unsigned subtraction wraps to a huge value, so one test checks both
        // ends.
        if (linear - frameBase < kFrameBytes) {
            uint32_t inFrame = linear - frameBase;
            // With the frame at 0xE0000, linear 0xE3FF0 is 0x3FF0 into it, leaving 0x10 bytes
            // before the next page, which may be stored elsewhere.
            return std::min(Memory::kFramePageBytes - inFrame % Memory::kFramePageBytes, end - linear);
        }
        if (linear < frameBase) end = frameBase;
    }
    return end - linear;
}

void Memory::ReadBlock(uint32_t linear, void* dst, size_t bytes) const {
    auto* out = static_cast<uint8_t*>(dst);
    while (bytes > 0) {
        size_t chunk = std::min<size_t>(bytes, ContiguousBytes(linear, frameSet_, frameBase_));
        std::memcpy(out, Resolve(linear), chunk);
        out += chunk;
        bytes -= chunk;
        linear = (linear + uint32_t(chunk)) & kAddressMask;
    }
}

void Memory::WriteBlock(uint32_t linear, const void* src, size_t bytes) {
    auto* in = static_cast<const uint8_t*>(src);
    while (bytes > 0) {
        size_t chunk = std::min<size_t>(bytes, ContiguousBytes(linear, frameSet_, frameBase_));
        std::memcpy(Resolve(linear), in, chunk);
        in += chunk;
        bytes -= chunk;
        linear = (linear + uint32_t(chunk)) & kAddressMask;
    }
}

void Memory::Fill(uint32_t linear, uint8_t value, size_t bytes) {
    while (bytes > 0) {
        size_t chunk = std::min<size_t>(bytes, ContiguousBytes(linear, frameSet_, frameBase_));
        std::memset(Resolve(linear), value, chunk);
        bytes -= chunk;
        linear = (linear + uint32_t(chunk)) & kAddressMask;
    }
}

// Vectors take four bytes, offset first: number 0x21 has its offset at 0x84 and its segment at
// 0x86.
FarPtr Memory::ReadVector(uint8_t number) const {
    uint32_t at = uint32_t(number) * 4;
    return FarPtr{Read16(at), Read16(at + 2)};
}

void Memory::WriteVector(uint8_t number, FarPtr vector) {
    uint32_t at = uint32_t(number) * 4;
    Write16(at, vector.offset);
    Write16(at + 2, vector.segment);
}

void Memory::SetFrame(uint32_t linearBase) {
    frameBase_ = linearBase & kAddressMask;
    frameSet_ = true;
}

// Only the pointer is kept, so page must hold kFramePageBytes bytes and outlive its mapping.
void Memory::MapFramePage(int physical, uint8_t* page) {
    if (physical < 0 || physical >= int(framePages_.size())) return;
    framePages_[physical] = page;
}

}  // namespace platform
