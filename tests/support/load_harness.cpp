/*
 * Runs one module through a fresh virtual PC and reports what the player left behind. A Holdings
 * snapshot is taken before the load and compared with a second one after a failed load or after
 * the shutdown; Difference turns the mismatches into text that piles up in the outcome. MemoryFile
 * supplies a host path for the module's bytes, and FuzzMachine derives a machine from the input's
 * length.
 */
#include "tests/support/load_harness.h"

#include <sys/mman.h>
#include <termios.h>
#include <unistd.h>

#include <sstream>
#include <vector>

#include "tests/support/player_rig.h"

namespace testsupport {

namespace {

// Folds whole 64-bit words into h. The buffer is rounded up to a full word and starts as zeros, so
// a tail shorter than 8 bytes still gives a repeatable digest. Passing one result into the next
// call chains several ranges into one value.
uint64_t Digest(const platform::Memory& memory, uint32_t linear, uint32_t bytes, uint64_t h) {
    std::vector<uint64_t> copy((bytes + 7) / 8);
    memory.ReadBlock(linear, copy.data(), bytes);
    for (uint64_t word : copy) h = (h ^ word) * 0x100000001B3ull;
    return h;
}

// An empty string stands for "no terminal", so two snapshots without one compare equal. The
// control characters are cast to unsigned because a stream would print them as characters, not
// numbers.
std::string TerminalOf(int fd) {
    termios t{};
    if (!::isatty(fd) || ::tcgetattr(fd, &t) != 0) return {};
    std::ostringstream s;
    s << std::hex << t.c_iflag << ' ' << t.c_oflag << ' ' << t.c_cflag << ' ' << t.c_lflag;
    for (cc_t c : t.c_cc) s << ' ' << unsigned(c);
    return s.str();
}

}  // namespace

Holdings HoldingsOf(platform::Machine& machine) {
    Holdings h;
    platform::Dos& dos = machine.dos();
    h.blocksOwned = dos.BlocksOwned();
    h.largestFreeParagraphs = dos.LargestFreeParagraphs();
    h.openFiles = dos.OpenFiles();
    h.emsHandles = machine.ems().OpenHandles();
    h.emsPages = machine.ems().AllocatedPages();
    h.timerVector = machine.memory().ReadVector(8);
    h.timerDivisor = machine.timer().RawDivisor();

    const platform::Memory& memory = machine.memory();
    uint64_t digest = 0xCBF29CE484222325ull;
    // Stops at 0x400, where the BIOS data begins: its tick counter moves with the timer and would
    // make each snapshot differ.
    digest = Digest(memory, 0, 0x400, digest);
    digest = Digest(memory, platform::Linear(machine.ems().DriverSegment(), 0), 0x30, digest);
    // The program's arena header, its PSP and the rest of its block.
    const uint16_t psp = dos.PspSegment();
    // The arena header is the paragraph just below the PSP, hence psp - 1 and one paragraph more.
    // The length is right only once the program's block has been resized to kProgramParagraphs.
    digest = Digest(memory, platform::Linear(uint16_t(psp - 1), 0),
                    (uint32_t(player::kProgramParagraphs) + 1) * 16, digest);
    h.foreignMemory = digest;
    h.terminal = TerminalOf(machine.Config().keyboardFd);
    return h;
}

// Gives text such as "open files 0 -> 1; ". A new Holdings field must be added here by hand; the
// defaulted comparison picks it up by itself, this list does not.
std::string Difference(const Holdings& a, const Holdings& b) {
    std::ostringstream s;
    auto field = [&](const char* name, auto x, auto y) {
        if (!(x == y)) s << name << ' ' << x << " -> " << y << "; ";
    };
    field("DOS blocks", a.blocksOwned, b.blocksOwned);
    field("largest free paragraphs", a.largestFreeParagraphs, b.largestFreeParagraphs);
    field("open files", a.openFiles, b.openFiles);
    field("EMS handles", a.emsHandles, b.emsHandles);
    field("EMS pages", a.emsPages, b.emsPages);
    if (!(a.timerVector == b.timerVector)) s << "IRQ0 vector changed; ";
    field("timer divisor", a.timerDivisor, b.timerDivisor);
    if (a.foreignMemory != b.foreignMemory) s << "memory outside the player's blocks changed; ";
    if (a.terminal != b.terminal) s << "terminal settings changed; ";
    return s.str();
}

MemoryFile::MemoryFile() {
    fd_ = ::memfd_create("module", MFD_CLOEXEC);
    if (fd_ >= 0) path_ = "/proc/self/fd/" + std::to_string(fd_);
}

MemoryFile::~MemoryFile() {
    if (fd_ >= 0) ::close(fd_);
}

// Truncating first keeps the tail of a longer earlier module out of a shorter one. pwrite may take
// only part of the bytes, so the loop goes on from done.
void MemoryFile::Fill(std::span<const uint8_t> bytes) {
    if (fd_ < 0 || ::ftruncate(fd_, 0) != 0) return;
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::pwrite(fd_, bytes.data() + done, bytes.size() - done, off_t(done));
        if (n <= 0) return;
        done += size_t(n);
    }
}

// An input of 47 bytes gets 1 MB of card memory, 24 EMS pages and dosRead = 2. Lengths that set a
// fault leave 14 or 15 over 16, so they come with 24 pages.
PlayOptions FuzzMachine(size_t inputBytes) {
    PlayOptions options;
    options.config.card.dramBytes = 0x40000u * uint32_t(1 + inputBytes % 4);
    options.config.emsPages = inputBytes % 8 < 4 ? 1024 : 24;
    // Now and then a file read or seek fails part way.
    if (inputBytes % 16 == 15) options.config.faults.dosRead = int(inputBytes / 16 % 48);
    if (inputBytes % 16 == 14) options.config.faults.dosSeek = int(inputBytes / 16 % 48);
    return options;
}

Outcome LoadPlayAndShutdown(const char* path, const PlayOptions& options) {
    platform::Machine machine(options.config);
    machine.dos().Resize(machine.dos().PspSegment(), player::kProgramParagraphs);
    player::Player p(machine);
    // Taken after the resize, which itself changes the free memory and would otherwise show up as
    // a difference.
    const Holdings before = HoldingsOf(machine);

    Outcome out;
    out.code = p.PlayerLoadFile(path);
    auto check = [&](const char* when) {
        const std::string diff = Difference(before, HoldingsOf(machine));
        if (!diff.empty()) out.problem += std::string(when) + ": " + diff;
        if (p.handleGiven != 0) out.problem += std::string(when) + ": handleGiven left set; ";
    };
    if (out.code != player::PlayerOk) {
        check("after the failed load");
        if (p.initialised != 0) out.problem += "initialised after a failed load; ";
        return out;
    }

    const uint64_t half = options.interrupts / 2;
    const uint64_t missedBefore = machine.InterruptsMissed();
    if (!p.PlayerStart()) out.problem += "start refused; ";
    machine.RunInterrupts(half);
    if (!p.PlayerRewind()) out.problem += "rewind refused; ";
    // The remainder, not half again, so an odd count is run in full: 1,501 splits into 750 and
    // 751.
    machine.RunInterrupts(options.interrupts - half);
    if (!p.PlayerStop()) out.problem += "stop refused; ";
    machine.RunInterrupts(8);
    if (machine.InterruptsMissed() != missedBefore)
        out.problem += "timer interrupts were left unacknowledged; ";
    if (!p.PlayerShutdown()) out.problem += "shutdown refused; ";
    check("after the shutdown");
    // The BIOS's own handler has the timer again.
    const uint32_t ticks = machine.memory().Read32(platform::Memory::kBiosTickCounter);
    machine.RunInterrupts(2);
    if (machine.memory().Read32(platform::Memory::kBiosTickCounter) != ticks + 2)
        out.problem += "the BIOS timer does not run after the shutdown; ";
    return out;
}

}  // namespace testsupport
