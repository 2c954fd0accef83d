/*
 * Advances emulated time in stretches of whole output frames and delivers the timer interrupts
 * that fall between them. Run and RunInterrupts both loop over RunStretch, which only moves the
 * clock and counts frames as pending. RenderPending turns that count into sound later, at the end
 * of a run or before a mode change or card access that depends on it. The clock, the pending count
 * and the interrupt bookkeeping are shared state, changed under Cpu::MachineHold. An interrupt
 * goes through the vector in emulated memory to a C++ handler found by its far pointer.
 */
#include "platform/machine.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include "platform/state_list.h"

namespace platform {

namespace {
constexpr uint16_t kBiosSegment = 0xF000;
constexpr FarPtr kBiosTimer{0xFEA5, kBiosSegment};
constexpr FarPtr kIretStub{0xFF53, kBiosSegment};
constexpr uint8_t kIret = 0xCF;
constexpr uint16_t kLastHandlerOffset = 0xF000;

constexpr uint8_t kTimerVector = 0x08;
constexpr uint16_t kPicCommand = 0x20;
constexpr uint16_t kPicData = 0x21;
constexpr uint16_t kTimerCounter0 = 0x40;
constexpr uint16_t kTimerControl = 0x43;
constexpr uint8_t kEndOfInterrupt = 0x20;

constexpr int kVoicesWithoutCard = gf1::Gf1Card::kMinVoices;
// Ticks from midnight to midnight at 18.2065 Hz, and the BIOS's day-rollover flag.
constexpr uint32_t kTicksPerDay = 0x1800B0;
constexpr uint32_t kMidnightFlag = 0x00470;

constexpr double kUnitsPerSecond = double(gf1::Gf1Card::kClockHz) * double(TimerChip::kInputClockHz);

// F000:FEA5 becomes 0xF000FEA5. The key is the pair and not the linear address, so a handler is
// found only through the same segment and offset it was registered with.
uint32_t Key(FarPtr p) { return (uint32_t(p.segment) << 16) | p.offset; }
}  // namespace

Machine::Machine(const MachineConfig& config) : config_(config), bus_(cpu_), keyboard_(config.keyboardFd) {
    biosTimer_ = kBiosTimer;
    iretStub_ = kIretStub;
    memory_.Write8(kIretStub.segment, kIretStub.offset, kIret);
    memory_.Write8(kBiosTimer.segment, kBiosTimer.offset, kIret);
    // Every vector gets a valid target. The stub has no entry in handlers_, so a call through an
    // untouched vector does nothing.
    for (int vector = 0; vector < 256; vector++) memory_.WriteVector(uint8_t(vector), iretStub_);
    memory_.WriteVector(kTimerVector, biosTimer_);
    handlers_[Key(biosTimer_)] = [this] { BiosTimer(); };
    // Starting from the BIOS vector keeps CheckHook from taking the initial state for a hook.
    hookedVector_ = biosTimer_;

    bus_.Attach(kTimerCounter0, &timer_);
    bus_.Attach(kTimerControl, &timer_);
    bus_.Attach(kPicCommand, &pic_);
    bus_.Attach(kPicData, &pic_);

    if (config_.cardPresent) {
        card_ = std::make_unique<gf1::Gf1Card>(config_.card);
        std::apply(
            [this](auto&... port) {
                (bus_.Attach(uint16_t(config_.card.basePort + port.kOffset), &port), ...);
            },
            cardPorts_);
        if (config_.trace != nullptr) {
            card_->SetWriteObserver([this](const gf1::RegisterWrite& write) { TraceWrite(write); });
        }
    }
    dos_ = std::make_unique<Dos>(*this, config_);
    ems_ = std::make_unique<ExpandedMemory>(*this, config_);

    // Taken as the baseline, so that CatchUpTimer reacts only to counts loaded from here on.
    timerReloads_ = timer_.Reloads();
    nextInterruptUnits_ = InterruptUnits();
}

Machine::~Machine() {
    // The observer captures this machine, so it is detached before the members go.
    if (card_ != nullptr) card_->SetWriteObserver(nullptr);
}

uint64_t Machine::FrameUnits() const {
    int voices = card_ != nullptr ? card_->ActiveVoices() : kVoicesWithoutCard;
    // A frame lasts voices / kClockHz seconds, and multiplying by both clocks leaves a whole
    // number: 14 voices give 16704548 units.
    return uint64_t(voices) * TimerChip::kInputClockHz;
}

uint64_t Machine::InterruptUnits() const { return uint64_t(timer_.Divisor()) * gf1::Gf1Card::kClockHz; }

double Machine::OutputRateHz() const {
    if (card_ != nullptr) return card_->OutputRateHz();
    return double(gf1::Gf1Card::kClockHz) / kVoicesWithoutCard;
}

double Machine::SecondsRun() const { return double(nowUnits_.load()) / kUnitsPerSecond; }

void Machine::CatchUpTimer() {
    // A newly loaded count starts a new period now.
    if (timer_.Reloads() == timerReloads_) return;
    timerReloads_ = timer_.Reloads();
    // The old deadline is dropped, and the new period counts from the end of the last stretch run.
    nextInterruptUnits_ = nowUnits_.load() + InterruptUnits();
}

void Machine::RenderPending() {
    const size_t frames = pendingFrames_;
    pendingFrames_ = 0;
    if (card_ == nullptr || fastForward_) {
        if (card_ != nullptr) card_->FastForward(frames);
        if (pendingOut_ != nullptr) {
            std::memset(pendingOut_, 0, frames * 2 * sizeof(int16_t));
            // Two samples a frame: a render in the middle of a run leaves the pointer where the
            // next one goes on.
            pendingOut_ += 2 * frames;
        }
        return;
    }
    // Discarded frames are rendered all the same, so the card's state moves on.
    if (pendingOut_ == nullptr) return card_->RenderUnheard(frames);
    card_->Render(pendingOut_, frames);
    pendingOut_ += 2 * frames;
}

size_t Machine::RunStretch(size_t maxFrames, uint64_t raisedLimit) {
    // Interrupts already due go first, such as those an earlier limit held back, so that the
    // stretch starts with the next one ahead.
    DeliverDue(raisedLimit);
    size_t frames;
    {
        Cpu::MachineHold hold(cpu_);
        CatchUpTimer();
        uint64_t now = nowUnits_.load();
        uint64_t frameUnits = FrameUnits();
        uint64_t untilInterrupt = nextInterruptUnits_ > now ? nextInterruptUnits_ - now : 0;
        // Rounded up, since a frame that starts before the interrupt still belongs to this
        // stretch. With 14 voices and a divisor of 65536, 40461926400 units hold 2422 whole frames
        // and a part, so 2423 run and the interrupt is delivered just after them.
        uint64_t fit = (untilInterrupt + frameUnits - 1) / frameUnits;
        frames = size_t(std::min<uint64_t>(fit, maxFrames));
        pendingFrames_ += frames;
        frames_.fetch_add(frames, std::memory_order_relaxed);
        nowUnits_.store(now + frames * frameUnits);
    }
    DeliverDue(raisedLimit);
    return frames;
}

void Machine::DeliverDue(uint64_t raisedLimit) {
    for (;;) {
        // Taken anew each round, so the hold is released between two interrupts.
        Cpu::MachineHold hold(cpu_);
        CatchUpTimer();
        if (nextInterruptUnits_ > nowUnits_.load() || raised_ >= raisedLimit) return;
        // Counted from the due time and not from now, so the rounding to frames never adds up to a
        // drift. It moves before the handler runs; a count the handler loads then replaces it in
        // the next CatchUpTimer.
        nextInterruptUnits_ += InterruptUnits();
        raised_++;
        DeliverTimerInterrupt();
    }
}

void Machine::Run(size_t frames, int16_t* stereo) {
    {
        Cpu::MachineHold hold(cpu_);
        pendingOut_ = stereo;
    }
    while (frames > 0) frames -= RunStretch(frames, UINT64_MAX);
    Cpu::MachineHold hold(cpu_);
    // The last frames must be rendered while pendingOut_ still points into the caller's buffer.
    RenderPending();
    pendingOut_ = nullptr;
}

void Machine::RunInterrupts(uint64_t n) {
    uint64_t target = raised_ + n;
    while (raised_ < target) RunStretch(SIZE_MAX, target);
    Cpu::MachineHold hold(cpu_);
    RenderPending();
}

void Machine::SetFastForward(bool on) {
    Cpu::MachineHold hold(cpu_);
    // Frames already run keep the mode they were run in.
    if (pendingFrames_ != 0) RenderPending();
    fastForward_ = on;
}

// Everything of the machine a copy holds but the memory, the EMS mapping, the CPU's
// interrupt flag and the card, each once: saving and restoring are this list read
// either way.
template <class Live, class Copy, class Op>
void Machine::SnapshotFields(Live& m, Copy& s, Op op) {
    op(m.timer_, s.timer);
    op(m.pic_, s.pic);
    op(m.nowUnits_, s.nowUnits);
    op(m.nextInterruptUnits_, s.nextInterruptUnits);
    op(m.timerReloads_, s.timerReloads);
    op(m.raised_, s.raised);
    op(m.frames_, s.frames);
    op(m.interrupts_, s.interrupts);
    op(m.sinceHook_, s.sinceHook);
    op(m.missedInterrupts_, s.missedInterrupts);
    op(m.hookedVector_, s.hookedVector);
    op(m.hooked_, s.hooked);
    op(m.pendingFrames_, s.pendingFrames);
}

Machine::Snapshot Machine::SaveSnapshot(bool withMemory) const {
    // The hold and the field list shared with restoring need a non-const machine.
    Machine& self = const_cast<Machine&>(*this);
    Cpu::MachineHold hold(self.cpu_);
    Snapshot s;
    if (withMemory) s.memory = memory_.PlainBytes();
    s.emsMapping = ems_->SaveMapping();
    s.interruptsOff = cpu_.InterruptsDisabledHere();
    SnapshotFields(self, s, SaveField{});
    s.cardPresent = card_ != nullptr;
    if (card_ != nullptr) s.card = card_->SaveState();
    return s;
}

// Handlers, the output pointer, fast forward and the deaf switch are not in the copy and stay as
// they are.
void Machine::RestoreSnapshot(const Snapshot& s) {
    {
        Cpu::MachineHold hold(cpu_);
        memory_.RestorePlainBytes(s.memory);
        ems_->RestoreMapping(s.emsMapping);
        SnapshotFields(*this, const_cast<Snapshot&>(s), RestoreField{});
        if (card_ != nullptr && s.cardPresent) card_->RestoreState(s.card);
    }
    if (s.interruptsOff && !cpu_.InterruptsDisabledHere()) cpu_.DisableInterrupts();
    if (!s.interruptsOff && cpu_.InterruptsDisabledHere()) cpu_.EnableInterrupts();
}

void Machine::DeliverTimerInterrupt() {
    Cpu::InterruptContext context(cpu_);
    if (pic_.Irq0InService() || pic_.Irq0Masked()) {
        missedInterrupts_.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    pic_.RaiseIrq0();
    interrupts_.fetch_add(1, std::memory_order_relaxed);
    // Before the count, so the first interrupt through a new vector counts as 1.
    CheckHook();
    if (hooked_) sinceHook_.fetch_add(1, std::memory_order_relaxed);
    CallFar(memory_.ReadVector(kTimerVector));
}

void Machine::CheckHook() {
    FarPtr vector = memory_.ReadVector(kTimerVector);
    if (vector == hookedVector_) return;
    hookedVector_ = vector;
    hooked_ = !(vector == biosTimer_);
    // A change from one program handler to another also starts again at 0; going back to the BIOS
    // keeps the last count.
    if (hooked_) sinceHook_.store(0, std::memory_order_relaxed);
}

void Machine::BiosTimer() {
    uint32_t ticks = memory_.Read32(Memory::kBiosTickCounter) + 1;
    // The count runs from 0 to 0x1800AF; the next tick wraps it to 0 and sets the flag.
    if (ticks >= kTicksPerDay) {
        ticks = 0;
        memory_.Write8(kMidnightFlag, 1);
    }
    memory_.Write32(Memory::kBiosTickCounter, ticks);
    bus_.Out8(kPicCommand, kEndOfInterrupt);
}

FarPtr Machine::RegisterHandler(std::function<void()> handler) {
    Cpu::MachineHold hold(cpu_);
    // Handler offsets stop short of the BIOS's own entry points.
    if (nextHandlerOffset_ >= kLastHandlerOffset) return iretStub_;
    // Steps of 16 from 0x1000 leave room for 3584 handlers; after that the caller gets the bare
    // IRET stub and the handler is not kept.
    FarPtr at{nextHandlerOffset_, kBiosSegment};
    nextHandlerOffset_ = uint16_t(nextHandlerOffset_ + 0x10);
    memory_.Write8(at.segment, at.offset, kIret);
    handlers_[Key(at)] = std::move(handler);
    return at;
}

void Machine::CallFar(FarPtr target) {
    auto found = handlers_.find(Key(target));
    // A handler may register others while it runs, since inserting into a std::map leaves existing
    // entries in place.
    if (found != handlers_.end() && found->second) found->second();
}

void Machine::RunExitHook() {
    if (exitHook_) exitHook_();
}

void Machine::TraceWrite(const gf1::RegisterWrite& write) {
    // Writes made after a hook but before its first interrupt are thus traced with count 0. A
    // 16-bit write of 1234 to register 0A of voice 3, 12 interrupts in, reads "12 3 0A 1234".
    CheckHook();
    char line[64];
    char voice[12] = "-";
    if (write.voice >= 0) std::snprintf(voice, sizeof voice, "%d", write.voice);
    int length = write.width == 16
                     ? std::snprintf(line, sizeof line, "%" PRIu64 " %s %02X %04X\n", sinceHook_.load(),
                                     voice, unsigned(write.reg), unsigned(write.value))
                     : std::snprintf(line, sizeof line, "%" PRIu64 " %s %02X %02X\n", sinceHook_.load(),
                                     voice, unsigned(write.reg), unsigned(write.value & 0xFF));
    config_.trace->write(line, length);
}

}  // namespace platform
