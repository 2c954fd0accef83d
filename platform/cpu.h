#pragma once
// The processor's interrupt flag. Holding interrupts off is holding the machine's
// interrupt lock, so a foreground register sequence is never split by the timer
// interrupt, which itself runs under that lock. Single-threaded use (tests, the
// offline renderer) takes no lock at all.
#include <atomic>
#include <mutex>
#include <thread>

namespace platform {

class Cpu {
public:
    // CLI and STI. Inside an interrupt handler both do nothing: the handler already
    // runs with the machine's time stopped.
    void DisableInterrupts();
    void EnableInterrupts();
    bool InterruptsDisabledHere() const;

    // Set when the machine is driven from another thread (the audio callback).
    void SetThreaded(bool threaded) { threaded_ = threaded; }
    bool Threaded() const { return threaded_; }

    // Held by the machine for one stretch of frames or one interrupt delivery, and
    // by the bus for one foreground I/O cycle.
    class MachineHold {
    public:
        // Single-threaded use costs one flag test per I/O cycle.
        __attribute__((always_inline)) explicit MachineHold(Cpu& cpu) : cpu_(cpu) {
            if (cpu_.threaded_.load(std::memory_order_relaxed)) Lock();
        }
        __attribute__((always_inline)) ~MachineHold() {
            if (locked_) Unlock();
        }
        MachineHold(const MachineHold&) = delete;
        MachineHold& operator=(const MachineHold&) = delete;

    private:
        void Lock();
        void Unlock();

        Cpu& cpu_;
        bool locked_ = false;
    };

    // Marks the current thread as running an interrupt handler (already under the lock).
    class InterruptContext {
    public:
        explicit InterruptContext(Cpu& cpu);
        ~InterruptContext();

    private:
        Cpu& cpu_;
        std::thread::id previous_;
    };

private:
    bool OwnedHere() const;

    std::mutex lock_;
    std::atomic<bool> threaded_{false};
    std::atomic<std::thread::id> cliOwner_{};
    std::atomic<std::thread::id> holdOwner_{};
    std::atomic<std::thread::id> interruptThread_{};
    // Whether the CLI owner took the lock (only the owner reads or writes it).
    bool cliLocked_ = false;
};

}  // namespace platform
