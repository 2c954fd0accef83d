/*
 * Emulates DOS services for a program whose memory is the machine's own. Memory blocks are a chain
 * of headers stored in that memory, so each call walks the chain afresh and the program can damage
 * it; a walk stops at a header it doesn't recognise. File handles are slots that hold either a
 * host descriptor with a read-ahead buffer or a pointer to bytes in memory, and the slot's own
 * position drives every read. Allocate, Open, Read and Seek first count the call and may fail on
 * purpose, as the configured faults plan.
 */
#include "platform/dos.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/machine.h"

namespace platform {

namespace {
// An arena header: kind 'M' (more follow) or 'Z' (last), owner PSP (0 = free),
// size in paragraphs not counting the header, and the owner's name.
constexpr uint16_t kArenaKind = 0;
constexpr uint16_t kArenaOwner = 1;
constexpr uint16_t kArenaSize = 3;
constexpr uint16_t kArenaName = 8;

constexpr uint16_t kPspParagraphs = 0x10;
constexpr uint16_t kConventionalEnd = 0xA000;  // 640 KB

// Counts every call, so a test can learn how many calls of a kind a run makes.
bool Hits(int planned, int* counter) {
    // The planned number counts from zero, so 2 makes the third call fail, and a negative number
    // plans no failure. The counter moves on either way.
    const int call = (*counter)++;
    return planned >= 0 && call == planned;
}
}  // namespace

Dos::Dos(Machine& machine, const MachineConfig& config) : machine_(machine) {
    firstArena_ = kFirstArena;
    psp_ = uint16_t(firstArena_ + 1);
    // With 640 KB, 640 * 64 gives 0xA000 paragraphs. The lower bound leaves the program at least
    // its 16 PSP paragraphs, which also keeps the block size below from going negative. At 640 KB
    // that size is 0xA000 - 0x0701 = 0x98FF.
    uint32_t end = std::min<uint32_t>(config.conventionalKb * 64u, kConventionalEnd);
    endSegment_ = uint16_t(std::max<uint32_t>(end, psp_ + kPspParagraphs));

    // As DOS loads a program that asks for the maximum: its block takes everything.
    WriteArena(Arena{firstArena_, 'Z', psp_, uint16_t(endSegment_ - psp_)});
    Memory& memory = machine_.memory();
    memory.WriteBlock(Linear(firstArena_, kArenaName), "DMDLPLAY", 8);
    // PSP: INT 20h at its start, the top of the program's memory at offset 2.
    memory.Write16(psp_, 0, 0x20CD);
    memory.Write16(psp_, 2, endSegment_);
}

Dos::~Dos() {
    for (OpenFile& file : files_) {
        if (file.fd >= 0) ::close(file.fd);
        file = OpenFile{};
    }
}

Dos::Arena Dos::ReadArena(uint16_t segment) const {
    const Memory& memory = machine_.memory();
    return Arena{segment, char(memory.Read8(segment, kArenaKind)), memory.Read16(segment, kArenaOwner),
                 memory.Read16(segment, kArenaSize)};
}

void Dos::WriteArena(const Arena& arena) {
    Memory& memory = machine_.memory();
    memory.Write8(arena.segment, kArenaKind, uint8_t(arena.kind));
    memory.Write16(arena.segment, kArenaOwner, arena.owner);
    memory.Write16(arena.segment, kArenaSize, arena.paragraphs);
}

static bool Valid(char kind) { return kind == 'M' || kind == 'Z'; }

bool Dos::FirstArena(Arena* arena) const {
    *arena = ReadArena(firstArena_);
    return Valid(arena->kind);
}

// Steps over the header and its block. At the end of the chain *arena is left alone, but an
// unrecognised header has already been copied into it when false comes back, so callers must not
// use it then.
bool Dos::NextArena(Arena* arena) const {
    if (arena->kind == 'Z') return false;
    // Summed in 32 bits so that a damaged size can't wrap. A header at 0x0700 with size 0xFFFF
    // gives 0x10700 and ends the walk; in 16 bits it would give 0x0700 again and loop forever.
    uint32_t next = uint32_t(arena->segment) + 1 + arena->paragraphs;
    if (next >= endSegment_) return false;
    *arena = ReadArena(uint16_t(next));
    return Valid(arena->kind);
}

// A block is known by the segment after its header, so a segment inside a block finds nothing.
// *arena is written only on a match.
bool Dos::FindArenaOfBlock(uint16_t blockSegment, Arena* arena) const {
    Arena a;
    for (bool ok = FirstArena(&a); ok; ok = NextArena(&a)) {
        if (uint32_t(a.segment) + 1 == blockSegment) {
            *arena = a;
            return true;
        }
    }
    return false;
}

void Dos::MergeFree() {
    Arena a;
    if (!FirstArena(&a)) return;
    for (;;) {
        Arena b = a;
        if (!NextArena(&b)) return;
        // The swallowed header adds its own paragraph: free blocks of 0x10 and 0x20 become one of
        // 0x31. Here a stays in place to be tried against the next block, so a whole run of free
        // blocks collapses into one. Taking over b's kind keeps the 'Z' at the end of the chain.
        if (a.owner == 0 && b.owner == 0) {
            a.kind = b.kind;
            a.paragraphs = uint16_t(a.paragraphs + 1 + b.paragraphs);
            WriteArena(a);
        } else {
            a = b;
        }
    }
}

// First fit from the bottom of the chain. *segment is set only on success, while *largestFree is
// set on every outcome and gives the size before this call took anything.
bool Dos::Allocate(uint16_t paragraphs, uint16_t* segment, uint16_t* largestFree) {
    uint32_t largest = LargestFreeParagraphs();
    if (largestFree != nullptr) *largestFree = uint16_t(largest);
    if (Hits(machine_.Config().faults.dosAllocate, &allocations_)) return false;

    Arena a;
    for (bool ok = FirstArena(&a); ok; ok = NextArena(&a)) {
        if (a.owner != 0 || a.paragraphs < paragraphs) continue;
        // Splits the block, with one paragraph going to the new header. Taking 0x40 from 0x100
        // leaves 0xBF free. A surplus of a single paragraph becomes a free header of size 0, which
        // still links the chain. The rest inherits the old kind, so a last block stays last.
        if (a.paragraphs > paragraphs) {
            WriteArena(Arena{uint16_t(a.segment + 1 + paragraphs), a.kind, 0,
                             uint16_t(a.paragraphs - paragraphs - 1)});
            a.kind = 'M';
            a.paragraphs = paragraphs;
        }
        a.owner = psp_;
        WriteArena(a);
        *segment = uint16_t(a.segment + 1);
        return true;
    }
    return false;
}

bool Dos::Resize(uint16_t segment, uint16_t paragraphs) {
    Arena a;
    if (!FindArenaOfBlock(segment, &a) || a.owner == 0) return false;
    // Growing works only into a free block directly above; nothing is moved. One neighbour is
    // enough to look at because Resize and Free merge free runs as they finish. No header is
    // written until the checks have passed, so a refused call leaves the chain as it was.
    if (paragraphs > a.paragraphs) {
        Arena next = a;
        if (!NextArena(&next) || next.owner != 0) return false;
        uint32_t available = uint32_t(a.paragraphs) + 1 + next.paragraphs;
        if (available < paragraphs) return false;
        a.kind = next.kind;
        a.paragraphs = uint16_t(available);
    }
    // Also trims what growing took too much of. Growing 0x20 to 0x30 into a free 0x40 first makes
    // 0x61, then cuts off a free block of 0x30.
    if (paragraphs < a.paragraphs) {
        WriteArena(
            Arena{uint16_t(a.segment + 1 + paragraphs), a.kind, 0, uint16_t(a.paragraphs - paragraphs - 1)});
        a.kind = 'M';
        a.paragraphs = paragraphs;
    }
    WriteArena(a);
    // The tail just cut off may lie against a free block, and the two must become one for the next
    // Resize or Allocate to see their full size.
    MergeFree();
    return true;
}

bool Dos::Free(uint16_t segment) {
    Arena a;
    // A block that is already free is refused, so freeing twice returns false and changes nothing.
    if (!FindArenaOfBlock(segment, &a) || a.owner == 0) return false;
    a.owner = 0;
    WriteArena(a);
    MergeFree();
    return true;
}

int Dos::BlocksOwned() const {
    int owned = 0;
    Arena a;
    for (bool ok = FirstArena(&a); ok; ok = NextArena(&a)) {
        if (a.owner != 0 && uint32_t(a.segment) + 1 != psp_) owned++;
    }
    return owned;
}

uint32_t Dos::LargestFreeParagraphs() const {
    uint32_t largest = 0;
    Arena a;
    for (bool ok = FirstArena(&a); ok; ok = NextArena(&a)) {
        if (a.owner == 0) largest = std::max<uint32_t>(largest, a.paragraphs);
    }
    return largest;
}

bool Dos::Open(const char* name, uint16_t* handle) {
    if (Hits(machine_.Config().faults.dosOpen, &opens_)) return false;
    int slot = kFirstFileHandle;
    while (slot < kMaxHandles && IsOpen(files_[size_t(slot)])) slot++;
    // Slots 5 to 19 are searched, so at most 15 files are open at once.
    if (slot == kMaxHandles) return false;

    const MachineConfig& config = machine_.Config();
    // The name must match exactly. The slot borrows the bytes from the configuration and doesn't
    // own them, and several handles may read them, each at its own position.
    if (config.memoryFile && !config.memoryFileName.empty() && config.memoryFileName == name) {
        OpenFile& file = files_[size_t(slot)];
        file = OpenFile{};
        file.bytes = config.memoryFile.get();
        *handle = uint16_t(slot);
        return true;
    }
    // Not blocking, so that a FIFO or a device is refused instead of waiting in
    // open() for a writer; a regular file reads as usual once the flag is cleared.
    const int fd = ::open(name, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    struct stat info;
    // F_SETFL with 0 clears O_NONBLOCK. Close-on-exec is a descriptor flag rather than a status
    // flag, so it stays set.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || ::fcntl(fd, F_SETFL, 0) != 0) {
        ::close(fd);
        return false;
    }
    OpenFile& file = files_[size_t(slot)];
    file = OpenFile{};
    file.fd = fd;
    file.buffer = std::make_unique<uint8_t[]>(kReadAheadBytes);
    *handle = uint16_t(slot);
    return true;
}

bool Dos::Close(uint16_t handle) {
    if (handle >= kMaxHandles || !IsOpen(files_[handle])) return false;
    if (files_[handle].fd >= 0) ::close(files_[handle].fd);
    // Resetting the slot releases the buffer and sets fd to -1, so the slot can be used again and
    // the destructor won't close the descriptor a second time.
    files_[handle] = OpenFile{};
    return true;
}

bool Dos::Read(uint16_t handle, uint16_t count, uint16_t segment, uint16_t offset, uint16_t* bytesRead) {
    if (Hits(machine_.Config().faults.dosRead, &reads_)) return false;
    if (handle >= kMaxHandles || !IsOpen(files_[handle])) return false;
    OpenFile& file = files_[handle];
    const uint32_t to = Linear(segment, offset);
    if (file.bytes != nullptr) {
        // Seek may leave the position past the end. The read then succeeds with 0 bytes, as it
        // does exactly at the end.
        const uint64_t size = file.bytes->size();
        const uint32_t n =
            uint32_t(file.position < size ? std::min<uint64_t>(count, size - file.position) : 0);
        machine_.memory().WriteBlock(to, file.bytes->data() + file.position, n);
        file.position += n;
        furthestRead_ = std::max(furthestRead_, file.position);
        *bytesRead = uint16_t(n);
        return true;
    }
    uint32_t done = 0;
    while (done < count) {
        const uint64_t at = file.position + done;
        // A new handle has bufferBytes 0, so its first read always fills the buffer. With a full
        // buffer from 0, reading 0x100 bytes at 0xFFF0 copies 16 bytes, refills at 0x10000 and
        // copies the other 0xF0.
        if (at < file.bufferStart || at >= file.bufferStart + file.bufferBytes) {
            // A short host read is the end of the file; a later read tries again,
            // as DOS does, so a buffer that ends early is never trusted beyond it.
            ssize_t got;
            do {
                got = ::pread(file.fd, file.buffer.get(), kReadAheadBytes, off_t(at));
            } while (got < 0 && errno == EINTR);
            hostReads_++;
            if (got < 0) {
                // Forgets the buffer so that the next read goes to the host again. The DOS
                // position hasn't moved, though bytes from earlier rounds of this call may already
                // be in memory.
                file.bufferBytes = 0;
                return false;
            }
            file.bufferStart = at;
            file.bufferBytes = uint32_t(got);
            if (got == 0) break;
        }
        const uint32_t inside = uint32_t(at - file.bufferStart);
        const uint32_t n = std::min<uint32_t>(file.bufferBytes - inside, count - done);
        machine_.memory().WriteBlock(to + done, file.buffer.get() + inside, n);
        done += n;
        // A buffer that the host filled only in part ends where the file ended.
        if (file.bufferBytes < kReadAheadBytes && inside + n == file.bufferBytes) break;
    }
    file.position += done;
    if (done > 0) furthestRead_ = std::max(furthestRead_, file.position);
    *bytesRead = uint16_t(done);
    return true;
}

bool Dos::Seek(uint16_t handle, uint8_t mode, uint32_t offset, uint32_t* newPosition) {
    if (Hits(machine_.Config().faults.dosSeek, &seeks_)) return false;
    if (handle >= kMaxHandles || !IsOpen(files_[handle])) return false;
    OpenFile& file = files_[handle];
    int64_t base = 0;
    // Modes 1 and 2 can go backwards: 0xFFFFFFFC is -4, which in mode 2 on a 1000-byte file gives
    // 996. Mode 0 takes the same bits as unsigned.
    int64_t delta = int32_t(offset);
    switch (mode) {
        case 0: delta = int64_t(offset); break;
        case 1: base = int64_t(file.position); break;
        case 2: {
            if (file.bytes != nullptr) {
                base = int64_t(file.bytes->size());
                break;
            }
            struct stat info;
            if (::fstat(file.fd, &info) != 0) return false;
            base = info.st_size;
            break;
        }
        default: return false;
    }
    const int64_t position = base + delta;
    // Past the end of the file is allowed, before its start or beyond 32 bits is not. A refused
    // seek keeps the old position. The read-ahead buffer is kept in either case, since Read checks
    // whether it covers the position.
    if (position < 0 || position > int64_t(UINT32_MAX)) return false;
    file.position = uint64_t(position);
    *newPosition = uint32_t(position);
    return true;
}

// Leaves the handle's position, its read-ahead buffer and the read counters untouched. Returns 0
// for a handle that isn't open or a start at or past the end.
uint64_t Dos::ZeroBytesFrom(uint16_t handle, uint64_t from, uint64_t most) {
    if (handle >= kMaxHandles || !IsOpen(files_[handle])) return 0;
    if (const std::vector<uint8_t>* bytes = files_[handle].bytes) {
        if (bytes->size() <= from) return 0;
        const auto begin = bytes->begin() + std::ptrdiff_t(from);
        const auto end = begin + std::ptrdiff_t(std::min<uint64_t>(bytes->size() - from, most));
        return uint64_t(std::find_if(begin, end, [](uint8_t b) { return b != 0; }) - begin);
    }
    const int fd = files_[handle].fd;
    struct stat info;
    if (::fstat(fd, &info) != 0 || uint64_t(info.st_size) <= from) return 0;
    // The inner minimum keeps from + most from overflowing when a caller passes a huge limit to
    // mean the rest of the file.
    const uint64_t end = std::min<uint64_t>(uint64_t(info.st_size), from + std::min(most, UINT64_MAX - from));
    std::unique_ptr<uint8_t[]> block = std::make_unique<uint8_t[]>(kReadAheadBytes);
    uint64_t at = from;
    while (at < end) {
        // A hole reads as zeros; where the system cannot tell, every byte is data.
#if defined(SEEK_DATA)
        const off_t data = ::lseek(fd, off_t(at), SEEK_DATA);
        // ENXIO means no data follows, so everything up to end counts as zero. The seek moves the
        // descriptor's own offset, which doesn't matter because file reads here use pread with an
        // explicit position.
        if (data < 0 && errno == ENXIO) return end - from;
        if (data > off_t(at)) {
            at = std::min<uint64_t>(uint64_t(data), end);
            continue;
        }
#endif
        const size_t want = size_t(std::min<uint64_t>(kReadAheadBytes, end - at));
        ssize_t got;
        do {
            got = ::pread(fd, block.get(), want, off_t(at));
        } while (got < 0 && errno == EINTR);
        // An error, or a file that has become shorter, ends the scan with the zeros counted so
        // far.
        if (got <= 0) break;
        const uint8_t* p = block.get();
        size_t i = 0;
        // Eight bytes at a time, then the byte that is not zero.
        for (; i + 8 <= size_t(got); i += 8) {
            uint64_t word;
            // memcpy avoids an unaligned load. The test against zero works in any byte order; the
            // loop below finds the exact byte and handles a tail shorter than eight.
            std::memcpy(&word, p + i, 8);
            if (word != 0) break;
        }
        while (i < size_t(got) && p[i] == 0) ++i;
        at += i;
        if (i < size_t(got)) break;
    }
    return at - from;
}

// Without a "$" the text is printed up to its terminating NUL.
void Dos::PrintString(const char* text) {
    const char* end = std::strchr(text, '$');
    size_t length = end != nullptr ? size_t(end - text) : std::strlen(text);
    std::fwrite(text, 1, length, stdout);
    std::fflush(stdout);
}

// std::exit doesn't unwind the stack, so objects living there are not destroyed. The hook and the
// keyboard's restore are therefore called explicitly first.
void Dos::Terminate(uint8_t code) {
    machine_.RunExitHook();
    machine_.keyboard().Restore();
    std::fflush(nullptr);
    std::exit(code);
}

FarPtr Dos::GetVector(uint8_t number) const { return machine_.memory().ReadVector(number); }

int Dos::OpenFiles() const {
    return int(std::count_if(files_.begin(), files_.end(), [](const OpenFile& f) { return IsOpen(f); }));
}

}  // namespace platform
