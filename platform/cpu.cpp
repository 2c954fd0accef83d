/*
 * Records which thread owns a single mutex, through CLI or through a scoped hold, so that a thread
 * owning it one way doesn't lock it again the other way. An interrupt handler's thread is marked
 * separately, and for it CLI and STI change nothing. STI unlocks only what CLI itself locked,
 * which cliLocked_ remembers.
 */
#include "platform/cpu.h"

namespace platform {

namespace {
std::thread::id Here() { return std::this_thread::get_id(); }
}  // namespace

bool Cpu::OwnedHere() const {
    std::thread::id here = Here();
    return cliOwner_.load() == here || holdOwner_.load() == here;
}

void Cpu::DisableInterrupts() {
    std::thread::id here = Here();
    if (interruptThread_.load() == here) return;
    if (cliOwner_.load() == here) return;
    if (threaded_.load() && holdOwner_.load() != here) {
        lock_.lock();
        cliLocked_ = true;
    } else {
        cliLocked_ = false;
    }
    cliOwner_.store(here);
}

void Cpu::EnableInterrupts() {
    std::thread::id here = Here();
    if (interruptThread_.load() == here) return;
    if (cliOwner_.load() != here) return;
    // Cleared while the mutex is still held: after the unlock, this store could erase the id of
    // the next owner.
    cliOwner_.store(std::thread::id{});
    if (cliLocked_) {
        cliLocked_ = false;
        lock_.unlock();
    }
}

bool Cpu::InterruptsDisabledHere() const {
    std::thread::id here = Here();
    return interruptThread_.load() == here || cliOwner_.load() == here;
}

void Cpu::MachineHold::Lock() {
    if (cpu_.OwnedHere()) return;
    cpu_.lock_.lock();
    cpu_.holdOwner_.store(Here());
    locked_ = true;
}

void Cpu::MachineHold::Unlock() {
    cpu_.holdOwner_.store(std::thread::id{});
    cpu_.lock_.unlock();
}

Cpu::InterruptContext::InterruptContext(Cpu& cpu) : cpu_(cpu), previous_(cpu.interruptThread_.load()) {
    cpu_.interruptThread_.store(Here());
}

Cpu::InterruptContext::~InterruptContext() { cpu_.interruptThread_.store(previous_); }

}  // namespace platform
