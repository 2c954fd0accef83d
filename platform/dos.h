#pragma once
// DOS as the program sees it: memory blocks over a chain of arena headers in real
// memory, read-only files over host files (regular files only, read through a
// buffer), "$"-terminated print, exit, vectors.
#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "platform/memory.h"

namespace platform {

class Machine;
struct MachineConfig;

class Dos {
public:
    static constexpr int kMaxHandles = 20;
    // Handles 0-4 are the standard devices; files get 5 and up.
    static constexpr int kFirstFileHandle = 5;
    // The arena chain starts above the DOS kernel; the program's PSP block is first.
    static constexpr uint16_t kFirstArena = 0x0700;

    Dos(Machine& machine, const MachineConfig& config);
    ~Dos();

    // 48h, 4Ah, 49h. Blocks are owned by the program's PSP.
    bool Allocate(uint16_t paragraphs, uint16_t* segment, uint16_t* largestFree = nullptr);
    bool Resize(uint16_t segment, uint16_t paragraphs);
    bool Free(uint16_t segment);

    // 3Dh (access mode 0), 3Eh, 3Fh, 42h. Seek mode 1 and 2 take the offset as a
    // signed 32-bit value, as CX:DX carries it.
    bool Open(const char* name, uint16_t* handle);
    bool Close(uint16_t handle);
    bool Read(uint16_t handle, uint16_t count, uint16_t segment, uint16_t offset, uint16_t* bytesRead);
    bool Seek(uint16_t handle, uint8_t mode, uint32_t offset, uint32_t* newPosition);

    // Not a DOS call: how many bytes from `from` on (at most `most`) are zero in the
    // file behind handle, as the host knows it: holes are skipped by seeking and
    // data is looked at a buffer at a time. A scan that would otherwise step
    // through a long run of zeros a few bytes per call jumps over it with this.
    uint64_t ZeroBytesFrom(uint16_t handle, uint64_t from, uint64_t most);

    // 09h: writes the text up to "$" to standard output.
    void PrintString(const char* text);
    // 4Ch: restores the terminal, closes the audio device and ends the process.
    [[noreturn]] void Terminate(uint8_t code);
    // 35h.
    FarPtr GetVector(uint8_t number) const;

    uint16_t PspSegment() const { return psp_; }
    // What the machine can tell about what a program still holds.
    int BlocksOwned() const;  // blocks owned by the program other than its own
    uint32_t LargestFreeParagraphs() const;
    int OpenFiles() const;
    // Calls made so far of the kinds that faults can be planned for.
    int AllocateCalls() const { return allocations_; }
    int ReadCalls() const { return reads_; }
    int SeekCalls() const { return seeks_; }
    int OpenCalls() const { return opens_; }
    // Reads of the host file behind all handles, each filling the read-ahead buffer.
    int64_t HostReads() const { return hostReads_; }
    // The furthest byte of any file that a read has returned, plus one.
    uint64_t FurthestByteRead() const { return furthestRead_; }
    static constexpr uint32_t kReadAheadBytes = 0x10000;

private:
    // A file handle: the host file, the DOS position, and a buffer of the bytes that
    // start at bufferStart, kept across seeks that land inside it, so that a program
    // that reads a few bytes and seeks costs one host read per buffer.
    struct OpenFile {
        int fd = -1;
        const std::vector<uint8_t>* bytes = nullptr;  // the machine's memory file instead of fd
        uint64_t position = 0;                        // past 4 GiB only after a read there
        uint64_t bufferStart = 0;
        uint32_t bufferBytes = 0;
        std::unique_ptr<uint8_t[]> buffer;
    };
    static bool IsOpen(const OpenFile& f) { return f.fd >= 0 || f.bytes != nullptr; }
    struct Arena {
        uint16_t segment;  // of the header; the block starts one paragraph later
        char kind;         // 'M' or 'Z'
        uint16_t owner;    // 0 = free
        uint16_t paragraphs;
    };
    Arena ReadArena(uint16_t segment) const;
    void WriteArena(const Arena& arena);
    // Walk the chain; false at its end or where a header was overwritten.
    bool FirstArena(Arena* arena) const;
    bool NextArena(Arena* arena) const;
    void MergeFree();
    bool FindArenaOfBlock(uint16_t blockSegment, Arena* arena) const;

    Machine& machine_;
    uint16_t firstArena_;
    uint16_t psp_;
    std::array<OpenFile, kMaxHandles> files_{};
    uint16_t endSegment_;  // first paragraph past conventional memory
    int allocations_ = 0;
    int reads_ = 0;
    int seeks_ = 0;
    int opens_ = 0;
    int64_t hostReads_ = 0;
    uint64_t furthestRead_ = 0;
};

}  // namespace platform
