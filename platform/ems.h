#pragma once
// A LIM EMS 4.0 driver: device header with its name where the INT 67h vector
// points, a 64 KB page frame of four 16 KB physical pages, handles and logical
// pages. Mapping shows the logical page's bytes in the frame; what the program
// writes there stays in that logical page. Results are LIM status bytes, 0 = ok.
#include <array>
#include <cstdint>
#include <memory>
#include <vector>

namespace platform {

class Machine;
struct MachineConfig;

class ExpandedMemory {
public:
    static constexpr uint32_t kPageBytes = 0x4000;
    static constexpr uint16_t kMaxHandles = 255;
    // LIM status codes
    static constexpr uint8_t kOk = 0x00;
    static constexpr uint8_t kInternalError = 0x80;
    static constexpr uint8_t kInvalidHandle = 0x83;
    static constexpr uint8_t kNoMoreHandles = 0x85;
    static constexpr uint8_t kNotEnoughTotalPages = 0x87;
    static constexpr uint8_t kNotEnoughFreePages = 0x88;
    static constexpr uint8_t kZeroPages = 0x89;
    static constexpr uint8_t kLogicalPageOutOfRange = 0x8A;
    static constexpr uint8_t kPhysicalPageOutOfRange = 0x8B;
    static constexpr uint8_t kMapAlreadySaved = 0x8D;
    static constexpr uint8_t kNoSavedMap = 0x8E;

    static constexpr uint16_t kFrameSegment = 0xD000;
    static constexpr uint16_t kDriverSegment = 0x0600;

    ExpandedMemory(Machine& machine, const MachineConfig& config);

    uint8_t GetPageFrame(uint16_t* segment);                                     // 41h
    uint8_t GetPageCounts(uint16_t* freePages, uint16_t* totalPages);            // 42h
    uint8_t AllocatePages(uint16_t pages, uint16_t* handle);                     // 43h
    uint8_t MapHandlePage(uint8_t physical, uint16_t logical, uint16_t handle);  // 44h
    uint8_t DeallocatePages(uint16_t handle);                                    // 45h
    uint8_t GetVersion(uint8_t* bcdVersion);                                     // 46h
    uint8_t SavePageMap(uint16_t handle);                                        // 47h
    uint8_t RestorePageMap(uint16_t handle);                                     // 48h
    uint8_t ReallocatePages(uint16_t handle, uint16_t pages);                    // 51h

    // Which logical page each physical page shows, and each handle's saved map.
    struct Mapping {
        std::array<std::pair<int, int>, 4> mapped{};
        std::vector<std::pair<bool, std::array<std::pair<int, int>, 4>>> saved;
    };
    Mapping SaveMapping() const;
    // Shows the mapped pages again; pages of handles that are no longer open show
    // the plain memory.
    void RestoreMapping(const Mapping& mapping);

    bool Present() const { return present_; }
    int OpenHandles() const;
    uint32_t AllocatedPages() const;
    uint16_t FrameSegment() const { return frameSegment_; }
    // Segment of the driver's device header (the INT 67h vector's segment).
    uint16_t DriverSegment() const { return driverSegment_; }

private:
    using Page = std::array<uint8_t, kPageBytes>;
    struct Handle {
        bool open = false;
        std::vector<std::unique_ptr<Page>> pages;
        bool mapSaved = false;
        std::array<std::pair<int, int>, 4> savedMap{};  // handle, logical; -1 = none
    };
    bool Fails(uint8_t function);
    bool IsOpen(uint16_t handle) const {
        return handle != 0 && handle < handles_.size() && handles_[handle].open;
    }
    void Show(int physical);

    Machine& machine_;
    bool present_;
    uint8_t version_;
    uint16_t totalPages_;
    uint16_t frameSegment_;
    uint16_t driverSegment_;
    std::vector<Handle> handles_;
    std::array<std::pair<int, int>, 4> mapped_{};  // per physical page: handle, logical
    uint32_t failMask_;
};

}  // namespace platform
