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
    // Where the BIOS keeps its timer tick count.
    static constexpr uint32_t kBiosTickCounter = 0x0046C;

    Memory();

    uint8_t Read8(uint32_t linear) const;
    uint16_t Read16(uint32_t linear) const;
    uint32_t Read32(uint32_t linear) const;
    void Write8(uint32_t linear, uint8_t value);
    void Write16(uint32_t linear, uint16_t value);
    void Write32(uint32_t linear, uint32_t value);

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
    const uint8_t* Resolve(uint32_t linear) const;
    uint8_t* Resolve(uint32_t linear);

    std::vector<uint8_t> bytes_;
    uint32_t frameBase_ = 0;
    bool frameSet_ = false;
    std::array<uint8_t*, 4> framePages_{};
};

}  // namespace platform
