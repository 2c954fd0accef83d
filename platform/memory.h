#pragma once
// Real-mode memory of the virtual PC: 1 MB addressed by segment:offset, with the
// expanded-memory page frame redirected to the logical pages mapped into it.
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace platform {

struct FarPtr {
    uint16_t offset = 0;
    uint16_t segment = 0;
    bool operator==(const FarPtr&) const = default;
};

inline uint32_t Linear(uint16_t segment, uint16_t offset) {
    return ((uint32_t(segment) << 4) + offset) & 0xFFFFF;
}

class Memory {
public:
    static constexpr uint32_t kSize = 0x100000;
    static constexpr uint32_t kFramePageBytes = 0x4000;
    static constexpr uint32_t kFrameBytes = 4 * kFramePageBytes;
    static constexpr uint32_t kAddressMask = kSize - 1;
    // Where the BIOS keeps its timer tick count.
    static constexpr uint32_t kBiosTickCounter = 0x0046C;

    Memory();

    // Inline: the player's own code reads and writes through these all the time.
    uint8_t Read8(uint32_t linear) const { return *Resolve(linear); }
    uint16_t Read16(uint32_t linear) const { return uint16_t(Read8(linear) | (Read8(linear + 1) << 8)); }
    uint32_t Read32(uint32_t linear) const {
        return uint32_t(Read16(linear)) | (uint32_t(Read16(linear + 2)) << 16);
    }
    void Write8(uint32_t linear, uint8_t value) { *Resolve(linear) = value; }
    void Write16(uint32_t linear, uint16_t value) {
        Write8(linear, uint8_t(value));
        Write8(linear + 1, uint8_t(value >> 8));
    }
    void Write32(uint32_t linear, uint32_t value) {
        Write16(linear, uint16_t(value));
        Write16(linear + 2, uint16_t(value >> 16));
    }

    uint8_t Read8(uint16_t seg, uint16_t off) const { return Read8(Linear(seg, off)); }
    uint16_t Read16(uint16_t seg, uint16_t off) const { return Read16(Linear(seg, off)); }
    uint32_t Read32(uint16_t seg, uint16_t off) const { return Read32(Linear(seg, off)); }
    void Write8(uint16_t seg, uint16_t off, uint8_t v) { Write8(Linear(seg, off), v); }
    void Write16(uint16_t seg, uint16_t off, uint16_t v) { Write16(Linear(seg, off), v); }
    void Write32(uint16_t seg, uint16_t off, uint32_t v) { Write32(Linear(seg, off), v); }

    void ReadBlock(uint32_t linear, void* dst, size_t bytes) const;
    void WriteBlock(uint32_t linear, const void* src, size_t bytes);
    void Fill(uint32_t linear, uint8_t value, size_t bytes);

    FarPtr ReadVector(uint8_t number) const;
    void WriteVector(uint8_t number, FarPtr vector);

    // The expanded-memory driver points the four physical pages of its frame at
    // logical pages; nullptr shows the plain memory underneath.
    void SetFrame(uint32_t linearBase);
    void MapFramePage(int physical, uint8_t* page);
    uint8_t* FramePage(int physical) const { return framePages_[physical]; }

    // The plain memory, under the page frame's mapped pages (for machine snapshots).
    const std::vector<uint8_t>& PlainBytes() const { return bytes_; }
    void RestorePlainBytes(const std::vector<uint8_t>& bytes);

private:
    const uint8_t* Resolve(uint32_t linear) const {
        linear &= kAddressMask;
        if (frameSet_ && linear - frameBase_ < kFrameBytes) {
            const uint32_t inFrame = linear - frameBase_;
            const uint8_t* page = framePages_[inFrame / kFramePageBytes];
            if (page != nullptr) return page + inFrame % kFramePageBytes;
        }
        return &bytes_[linear];
    }
    uint8_t* Resolve(uint32_t linear) {
        return const_cast<uint8_t*>(static_cast<const Memory*>(this)->Resolve(linear));
    }

    std::vector<uint8_t> bytes_;
    uint32_t frameBase_ = 0;
    bool frameSet_ = false;
    std::array<uint8_t*, 4> framePages_{};
};

}  // namespace platform
