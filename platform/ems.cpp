/*
 * Keeps expanded memory as separately allocated 16 KB pages grouped under handles, and shows up to
 * four of them in the page frame. Calls that change what is visible first update mapped_ or the
 * handle table, then call Show, which points the frame at the right bytes or back at plain memory.
 * Functions that change handles or mappings hold the machine's lock, so an interrupt on another
 * thread never meets a half-made change. A driver that is absent, or a function picked by the
 * fault mask, answers with an internal error.
 */
#include "platform/ems.h"

#include "platform/machine.h"

namespace platform {

namespace {
constexpr std::pair<int, int> kUnmapped{-1, -1};
constexpr uint16_t kDeviceName = 10;
constexpr uint16_t kEntryPoint = 0x0020;
constexpr uint8_t kIret = 0xCF;
}  // namespace

ExpandedMemory::ExpandedMemory(Machine& machine, const MachineConfig& config)
    : machine_(machine),
      present_(config.emsPresent),
      version_(config.emsVersion),
      totalPages_(config.emsPages),
      frameSegment_(kFrameSegment),
      driverSegment_(kDriverSegment),
      handles_(kMaxHandles),
      failMask_(config.faults.emsFunctions) {
    mapped_.fill(kUnmapped);
    // Handle 0 belongs to the operating system and is never given out.
    handles_[0].open = true;
    // Without the driver neither the header nor the vector is written, so a program looking for
    // the device name won't find it.
    if (!present_) return;

    Memory& memory = machine_.memory();
    // Character device header: no next driver, attribute "character device", the name.
    memory.Write32(driverSegment_, 0, 0xFFFFFFFF);
    memory.Write16(driverSegment_, 4, 0x8000);
    memory.WriteBlock(Linear(driverSegment_, kDeviceName), "EMMXXXX0", 8);
    memory.Write8(driverSegment_, kEntryPoint, kIret);
    // The vector leads to a lone IRET, so an interrupt taken through memory returns at once. Its
    // segment is also where the device name can be found, at offset 10.
    memory.WriteVector(0x67, FarPtr{kEntryPoint, driverSegment_});
    memory.SetFrame(Linear(frameSegment_, 0));
}

bool ExpandedMemory::Fails(uint8_t function) {
    if (!present_) return true;
    // Bit 0 stands for function 40h, so 43h is bit 3 (mask 0x8) and 51h is bit 17.
    return ((failMask_ >> (function - 0x40)) & 1) != 0;
}

// Checks the mapping against the handles as they are now. One that names a closed handle or a page
// that has been cut off is forgotten, and the null page gives plain memory.
void ExpandedMemory::Show(int physical) {
    auto [handle, logical] = mapped_[physical];
    uint8_t* page = nullptr;
    if (handle > 0 && handle < int(handles_.size()) && handles_[handle].open && logical >= 0 &&
        logical < int(handles_[handle].pages.size())) {
        page = handles_[handle].pages[logical]->data();
    } else {
        mapped_[physical] = kUnmapped;
    }
    machine_.memory().MapFramePage(physical, page);
}

ExpandedMemory::Mapping ExpandedMemory::SaveMapping() const {
    Mapping m;
    m.mapped = mapped_;
    for (const Handle& h : handles_) m.saved.emplace_back(h.mapSaved, h.savedMap);
    return m;
}

// Show comes last because it needs the restored mapped_. Page contents are not part of a Mapping;
// whatever the handles hold now is shown.
void ExpandedMemory::RestoreMapping(const Mapping& m) {
    mapped_ = m.mapped;
    for (size_t i = 0; i < handles_.size() && i < m.saved.size(); ++i) {
        handles_[i].mapSaved = m.saved[i].first;
        handles_[i].savedMap = m.saved[i].second;
    }
    for (int physical = 0; physical < int(mapped_.size()); physical++) Show(physical);
}

uint8_t ExpandedMemory::GetPageFrame(uint16_t* segment) {
    if (Fails(0x41)) return kInternalError;
    *segment = frameSegment_;
    return kOk;
}

uint8_t ExpandedMemory::GetPageCounts(uint16_t* freePages, uint16_t* totalPages) {
    if (Fails(0x42)) return kInternalError;
    *totalPages = totalPages_;
    *freePages = uint16_t(totalPages_ - AllocatedPages());
    return kOk;
}

uint8_t ExpandedMemory::AllocatePages(uint16_t pages, uint16_t* handle) {
    if (Fails(0x43)) return kInternalError;
    Cpu::MachineHold hold(machine_.cpu());
    if (pages == 0) return kZeroPages;
    if (pages > totalPages_) return kNotEnoughTotalPages;
    // With 64 pages in total and 60 in use, asking for 8 fails here, while asking for 65 has
    // already failed above as more than could ever be free.
    if (pages > totalPages_ - AllocatedPages()) return kNotEnoughFreePages;
    uint16_t h = 1;
    while (h < handles_.size() && handles_[h].open) h++;
    if (h == handles_.size()) return kNoMoreHandles;

    Handle& entry = handles_[h];
    entry = Handle{};
    entry.open = true;
    entry.savedMap.fill(kUnmapped);
    // Pages start zeroed. Each has its own allocation, so its bytes stay where they are when the
    // vector grows and a frame pointer set by Show remains valid.
    for (uint16_t i = 0; i < pages; i++) entry.pages.push_back(std::make_unique<Page>());
    *handle = h;
    return kOk;
}

uint8_t ExpandedMemory::MapHandlePage(uint8_t physical, uint16_t logical, uint16_t handle) {
    if (Fails(0x44)) return kInternalError;
    Cpu::MachineHold hold(machine_.cpu());
    if (!IsOpen(handle)) return kInvalidHandle;
    if (physical >= mapped_.size()) return kPhysicalPageOutOfRange;
    // Logical page 0xFFFF unmaps the physical page, but the handle must still be an open one.
    if (logical == 0xFFFF) {
        mapped_[physical] = kUnmapped;
    } else {
        if (logical >= handles_[handle].pages.size()) return kLogicalPageOutOfRange;
        mapped_[physical] = {handle, logical};
    }
    Show(physical);
    return kOk;
}

uint8_t ExpandedMemory::DeallocatePages(uint16_t handle) {
    if (Fails(0x45)) return kInternalError;
    Cpu::MachineHold hold(machine_.cpu());
    if (!IsOpen(handle)) return kInvalidHandle;
    handles_[handle] = Handle{};
    // The pages are already freed, so each physical page that showed one must be switched to plain
    // memory before the hold ends.
    for (int physical = 0; physical < int(mapped_.size()); physical++) {
        if (mapped_[physical].first == handle) Show(physical);
    }
    return kOk;
}

uint8_t ExpandedMemory::GetVersion(uint8_t* bcdVersion) {
    if (Fails(0x46)) return kInternalError;
    *bcdVersion = version_;
    return kOk;
}

uint8_t ExpandedMemory::SavePageMap(uint16_t handle) {
    if (Fails(0x47)) return kInternalError;
    Cpu::MachineHold hold(machine_.cpu());
    if (!IsOpen(handle)) return kInvalidHandle;
    Handle& entry = handles_[handle];
    // One saved map per handle, covering the whole frame, including pages of other handles. It
    // must be restored before another can be saved.
    if (entry.mapSaved) return kMapAlreadySaved;
    entry.savedMap = mapped_;
    entry.mapSaved = true;
    return kOk;
}

uint8_t ExpandedMemory::RestorePageMap(uint16_t handle) {
    if (Fails(0x48)) return kInternalError;
    Cpu::MachineHold hold(machine_.cpu());
    if (!IsOpen(handle)) return kInvalidHandle;
    Handle& entry = handles_[handle];
    if (!entry.mapSaved) return kNoSavedMap;
    mapped_ = entry.savedMap;
    entry.mapSaved = false;
    // A page saved then released since shows plain memory again.
    for (int physical = 0; physical < int(mapped_.size()); physical++) Show(physical);
    return kOk;
}

uint8_t ExpandedMemory::ReallocatePages(uint16_t handle, uint16_t pages) {
    if (Fails(0x51)) return kInternalError;
    Cpu::MachineHold hold(machine_.cpu());
    if (!IsOpen(handle)) return kInvalidHandle;
    Handle& entry = handles_[handle];
    uint32_t held = uint32_t(entry.pages.size());
    if (pages > totalPages_) return kNotEnoughTotalPages;
    // Growing needs only the difference to be free: from 10 to 14 pages takes 4. The first test
    // also keeps the unsigned subtraction from wrapping when shrinking.
    if (pages > held && pages - held > totalPages_ - AllocatedPages()) return kNotEnoughFreePages;
    while (entry.pages.size() < pages) entry.pages.push_back(std::make_unique<Page>());
    // Shrinking drops the highest logical pages and their contents. With 0 pages the handle stays
    // open.
    if (entry.pages.size() > pages) {
        entry.pages.resize(pages);
        for (int physical = 0; physical < int(mapped_.size()); physical++) {
            if (mapped_[physical].first == handle) Show(physical);
        }
    }
    return kOk;
}

int ExpandedMemory::OpenHandles() const {
    int open = 0;
    for (size_t h = 1; h < handles_.size(); h++) open += handles_[h].open ? 1 : 0;
    return open;
}

uint32_t ExpandedMemory::AllocatedPages() const {
    uint32_t pages = 0;
    for (const Handle& entry : handles_) pages += uint32_t(entry.pages.size());
    return pages;
}

}  // namespace platform
