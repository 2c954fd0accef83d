#pragma once
// The virtual PC: one Machine owns every stand-in and keeps emulated time. Time
// moves only when the machine is asked for the card's output frames; between two
// frames it delivers every timer interrupt that falls there.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "platform/cpu.h"
#include "platform/dos.h"
#include "platform/ems.h"
#include "platform/gf1/gf1_card.h"
#include "platform/keyboard.h"
#include "platform/memory.h"
#include "platform/port_bus.h"
#include "platform/timer.h"

namespace platform {

// Fault injection: the n-th call (counted from 0) of a kind fails; -1 never.
struct Faults {
    int dosAllocate = -1;
    int dosRead = -1;
    int dosSeek = -1;
    int dosOpen = -1;
    // Bit f set: every call of EMS function 0x40 + f fails with an internal error.
    uint32_t emsFunctions = 0;
};

struct MachineConfig {
    uint32_t conventionalKb = 640;
    // Expanded memory
    bool emsPresent = true;
    uint8_t emsVersion = 0x40;  // BCD
    uint16_t emsPages = 1024;   // 16 MB
    // The card
    bool cardPresent = true;
    gf1::CardSettings card{};
    // Every GF1 register write as one text line, when set.
    std::ostream* trace = nullptr;
    // Standard input for the keyboard check.
    int keyboardFd = 0;
    // A file DOS opens by this name from memory instead of from the host, when set:
    // a module handed over as bytes.
    std::string memoryFileName;
    std::shared_ptr<const std::vector<uint8_t>> memoryFile;
    Faults faults{};
};

class Machine {
public:
    explicit Machine(const MachineConfig& config = {});
    ~Machine();
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    const MachineConfig& Config() const { return config_; }
    Memory& memory() { return memory_; }
    Cpu& cpu() { return cpu_; }
    PortBus& bus() { return bus_; }
    Dos& dos() { return *dos_; }
    ExpandedMemory& ems() { return *ems_; }
    Keyboard& keyboard() { return keyboard_; }
    TimerChip& timer() { return timer_; }
    InterruptController& pic() { return pic_; }
    gf1::Gf1Card* card() { return card_.get(); }  // nullptr when there is no card

    // Everything of the machine that changes while a loaded song plays: restoring it
    // returns the machine to the frame it was taken at. Valid while the module that
    // was loaded when it was taken stays loaded (expanded-memory pages and the card's
    // DRAM are not copied: they do not change once a song is loaded). Taken and
    // restored between runs.
    struct Snapshot {
        std::vector<uint8_t> memory;  // conventional memory under the page frame
        ExpandedMemory::Mapping emsMapping;
        TimerChip timer;
        InterruptController pic;
        bool interruptsOff = false;
        uint64_t nowUnits = 0;
        uint64_t nextInterruptUnits = 0;
        uint32_t timerReloads = 0;
        uint64_t raised = 0;
        uint64_t frames = 0;
        uint64_t interrupts = 0;
        uint64_t sinceHook = 0;
        uint64_t missedInterrupts = 0;
        FarPtr hookedVector{};
        bool hooked = false;
        size_t pendingFrames = 0;
        bool cardPresent = false;
        gf1::ChipState card{};
    };
    // Without memory the copy leaves it out (a caller that keeps only what differs
    // reads memory().PlainBytes() itself).
    Snapshot SaveSnapshot(bool withMemory = true) const;
    void RestoreSnapshot(const Snapshot& snapshot);

    // While on, the frames the machine runs move the card as rendering would
    // (gf1::Gf1Card::FastForward) without making a sound; an output buffer gets
    // silence. Time and interrupts go on as ever, so the program does the same.
    void SetFastForward(bool on);
    bool FastForwarding() const { return fastForward_; }
    // While on, what the program writes to the card's ports goes nowhere: for a run
    // that only follows the program (its time, interrupts and memory), since the
    // player never reads the card back while it plays. The card keeps its state.
    void SetCardDeaf(bool on) { cardDeaf_ = on; }

    // Produces frames of the line out (interleaved stereo, may be nullptr to discard:
    // rendered unheard, see gf1::Gf1Card::RenderUnheard) and delivers the timer
    // interrupts that fall among them.
    void Run(size_t frames, int16_t* stereo);
    // Runs until the timer has raised n more interrupts. Each is delivered unless
    // IRQ0 is still in service or masked, so a handler that never acknowledges
    // cannot stop the machine.
    void RunInterrupts(uint64_t n);

    // The card's output rate now (44100 Hz at 14 voices without a card).
    double OutputRateHz() const;
    uint64_t FramesRun() const { return frames_.load(std::memory_order_relaxed); }
    uint64_t InterruptsDelivered() const { return interrupts_.load(std::memory_order_relaxed); }
    // Timer interrupts that found IRQ0 still in service (or masked) and were lost.
    uint64_t InterruptsMissed() const { return missedInterrupts_.load(std::memory_order_relaxed); }
    // Interrupts since the IRQ0 vector was last hooked away from the BIOS (0 before).
    uint64_t InterruptsSinceHook() const { return sinceHook_.load(std::memory_order_relaxed); }
    double SecondsRun() const;

    // C++ handlers get far pointers of their own; calling such a pointer calls the
    // handler. Any other pointer behaves as a bare IRET.
    FarPtr RegisterHandler(std::function<void()> handler);
    void CallFar(FarPtr target);
    FarPtr BiosTimerHandler() const { return biosTimer_; }

    // The card's ports for a caller that knows the offset from the base when it is
    // compiled (the player's port helpers): straight to the board's own port when it
    // stands at base + Offset, without the bus's call through the device; through the
    // bus when another device stands there (one put in front of the card, or none).
    template <uint16_t Offset>
    void CardOut8(uint16_t base, uint8_t value);
    template <uint16_t Offset>
    void CardOut16(uint16_t base, uint16_t value);
    template <uint16_t Offset>
    uint8_t CardIn8(uint16_t base);
    template <uint16_t Offset>
    void CardSettle(uint16_t base, int reads);

    // The audio callback drives the machine from another thread.
    void SetThreaded(bool threaded) { cpu_.SetThreaded(threaded); }

    // Ends the process the way DOS function 4Ch does: terminal restored, audio closed.
    void SetExitHook(std::function<void()> hook) { exitHook_ = std::move(hook); }
    void RunExitHook();

private:
    // The board: decodes the card's ports at its base and hands the chip offsets,
    // one device per port, so that a call site that reaches one port always takes the
    // same path. The frames the machine has run but not yet rendered are rendered
    // before anything reaches the card that the sound depends on or that could tell,
    // so the card's output is the same as if every frame had been rendered when it
    // was run.
    template <uint16_t Offset>
    class CardPort final : public PortDevice {
    public:
        static constexpr uint16_t kOffset = Offset;
        explicit CardPort(Machine& machine) : machine_(machine) {}
        uint8_t In8(uint16_t port) override;
        void Out8(uint16_t port, uint8_t value) override;
        uint16_t In16(uint16_t port) override;
        void Out16(uint16_t port, uint16_t value) override;
        void Settle(uint16_t port, int reads) override;

    private:
        Machine& machine_;
    };
    // The board's own device at base + Offset, or nullptr when another stands there.
    template <uint16_t Offset>
    CardPort<Offset>* OwnCardPort(uint16_t base);
    using CardPorts = std::tuple<CardPort<gf1::kCardPortOffsets[0]>, CardPort<gf1::kCardPortOffsets[1]>,
                                 CardPort<gf1::kCardPortOffsets[2]>, CardPort<gf1::kCardPortOffsets[3]>,
                                 CardPort<gf1::kCardPortOffsets[4]>, CardPort<gf1::kCardPortOffsets[5]>,
                                 CardPort<gf1::kCardPortOffsets[6]>, CardPort<gf1::kCardPortOffsets[7]>>;
    static_assert(std::tuple_size_v<CardPorts> == gf1::kCardPortOffsets.size());

    uint64_t FrameUnits() const;
    uint64_t InterruptUnits() const;
    // Frames run since the card was last rendered; they go to pendingOut_ (nullptr:
    // rendered and discarded). Under the machine's hold.
    void RenderPending();
    void CatchUpTimer();
    // Runs the frames that start before the next timer interrupt, at most maxFrames,
    // then delivers every interrupt that falls before the next frame (while fewer
    // than raisedLimit have been raised in all).
    size_t RunStretch(size_t maxFrames, uint64_t raisedLimit);
    void DeliverDue(uint64_t raisedLimit);
    void DeliverTimerInterrupt();
    void BiosTimer();
    void CheckHook();
    void TraceWrite(const gf1::RegisterWrite& write);
    template <class Live, class Copy, class Op>
    static void SnapshotFields(Live& machine, Copy& snapshot, Op op);

    MachineConfig config_;
    Memory memory_;
    Cpu cpu_;
    PortBus bus_;
    TimerChip timer_;
    InterruptController pic_;
    Keyboard keyboard_;
    std::unique_ptr<gf1::Gf1Card> card_;
    std::unique_ptr<Dos> dos_;
    std::unique_ptr<ExpandedMemory> ems_;

    std::map<uint32_t, std::function<void()>> handlers_;
    uint16_t nextHandlerOffset_ = 0x1000;
    FarPtr biosTimer_{};
    FarPtr iretStub_{};
    // The IRQ0 vector as last seen, and whether it pointed away from the BIOS.
    FarPtr hookedVector_{};
    bool hooked_ = false;

    // One integer timeline: a unit is 1 / (617400 * 1193182) s, so frames and timer
    // periods are both whole numbers of units.
    std::atomic<uint64_t> nowUnits_{0};
    uint64_t nextInterruptUnits_ = 0;
    uint32_t timerReloads_ = 0;
    uint64_t raised_ = 0;  // delivered and missed
    std::atomic<uint64_t> frames_{0};
    std::atomic<uint64_t> interrupts_{0};
    std::atomic<uint64_t> sinceHook_{0};
    std::atomic<uint64_t> missedInterrupts_{0};
    std::function<void()> exitHook_;
    CardPorts cardPorts_{*this, *this, *this, *this, *this, *this, *this, *this};
    int16_t* pendingOut_ = nullptr;
    size_t pendingFrames_ = 0;
    bool fastForward_ = false;
    bool cardDeaf_ = false;
};

using MachineSnapshot = Machine::Snapshot;

// A write that only selects a voice or register changes nothing that is heard yet,
// and most reads cannot tell whether the frames before them were rendered.
template <uint16_t Offset>
__attribute__((always_inline)) inline uint8_t Machine::CardPort<Offset>::In8(uint16_t) {
    if (machine_.pendingFrames_ != 0 && machine_.card_->ReadSeesFrames(Offset, 8)) machine_.RenderPending();
    return machine_.card_->ReadPort8(Offset);
}

template <uint16_t Offset>
__attribute__((always_inline)) inline void Machine::CardPort<Offset>::Out8(uint16_t, uint8_t value) {
    if (machine_.pendingFrames_ != 0 && !gf1::Gf1Card::WriteOnlySelects(Offset, 8)) machine_.RenderPending();
    gf1::Gf1Card::PortAt<Offset>::Write8(*machine_.card_, value);
}

template <uint16_t Offset>
inline uint16_t Machine::CardPort<Offset>::In16(uint16_t) {
    if (machine_.pendingFrames_ != 0 && machine_.card_->ReadSeesFrames(Offset, 16)) machine_.RenderPending();
    return machine_.card_->ReadPort16(Offset);
}

template <uint16_t Offset>
__attribute__((always_inline)) inline void Machine::CardPort<Offset>::Out16(uint16_t, uint16_t value) {
    if (machine_.pendingFrames_ != 0 && !gf1::Gf1Card::WriteOnlySelects(Offset, 16)) machine_.RenderPending();
    gf1::Gf1Card::PortAt<Offset>::Write16(*machine_.card_, value);
}

// Mix Control reads as what was last written and changes nothing when read, so a
// settling read there can tell nothing and need not be made.
template <uint16_t Offset>
inline void Machine::CardPort<Offset>::Settle(uint16_t port, int reads) {
    if constexpr (Offset == gf1::kMixControlPort) {
        (void)port;
        (void)reads;
    } else {
        for (int i = 0; i < reads; ++i) (void)In8(port);
    }
}

template <uint16_t Offset>
__attribute__((always_inline)) inline Machine::CardPort<Offset>* Machine::OwnCardPort(uint16_t base) {
    CardPort<Offset>& own = std::get<CardPort<Offset>>(cardPorts_);
    return bus_.DeviceAt(uint16_t(base + Offset)) == &own ? &own : nullptr;
}

template <uint16_t Offset>
__attribute__((always_inline)) inline void Machine::CardOut8(uint16_t base, uint8_t value) {
    if (cardDeaf_) return;
    const uint16_t port = uint16_t(base + Offset);
    CardPort<Offset>* own = OwnCardPort<Offset>(base);
    if (own == nullptr) return bus_.Out8(port, value);
    Cpu::MachineHold hold(cpu_);
    own->Out8(port, value);
}

template <uint16_t Offset>
__attribute__((always_inline)) inline void Machine::CardOut16(uint16_t base, uint16_t value) {
    if (cardDeaf_) return;
    const uint16_t port = uint16_t(base + Offset);
    CardPort<Offset>* own = OwnCardPort<Offset>(base);
    if (own == nullptr) return bus_.Out16(port, value);
    Cpu::MachineHold hold(cpu_);
    own->Out16(port, value);
}

template <uint16_t Offset>
__attribute__((always_inline)) inline uint8_t Machine::CardIn8(uint16_t base) {
    const uint16_t port = uint16_t(base + Offset);
    CardPort<Offset>* own = OwnCardPort<Offset>(base);
    if (own == nullptr) return bus_.In8(port);
    Cpu::MachineHold hold(cpu_);
    return own->In8(port);
}

template <uint16_t Offset>
__attribute__((always_inline)) inline void Machine::CardSettle(uint16_t base, int reads) {
    if (cardDeaf_) return;
    const uint16_t port = uint16_t(base + Offset);
    CardPort<Offset>* own = OwnCardPort<Offset>(base);
    if (own == nullptr) return bus_.Settle(port, reads);
    Cpu::MachineHold hold(cpu_);
    own->Settle(port, reads);
}

}  // namespace platform
