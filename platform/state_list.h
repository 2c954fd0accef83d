#pragma once
// Save and restore from one list used both ways: a record names its fields once, in
// a function that hands each pair (the live field, its copy) to an operation, and
// saving and restoring are that one list with the operation turned round. A field
// left out of the list is then neither saved nor restored, and the round-trip tests
// see it.
#include <atomic>

namespace platform {

template <class T>
void Assign(T& to, const T& from) {
    to = from;
}
template <class T>
void Assign(std::atomic<T>& to, const std::atomic<T>& from) {
    to.store(from.load(std::memory_order_relaxed), std::memory_order_relaxed);
}
template <class T>
void Assign(std::atomic<T>& to, const T& from) {
    to.store(from, std::memory_order_relaxed);
}
template <class T>
void Assign(T& to, const std::atomic<T>& from) {
    to = from.load(std::memory_order_relaxed);
}

// The operations for a list called as Fields(live, copy, op).
struct SaveField {
    template <class Live, class Copy>
    void operator()(Live& live, Copy& copy) const {
        Assign(copy, live);
    }
};
struct RestoreField {
    template <class Live, class Copy>
    void operator()(Live& live, Copy& copy) const {
        Assign(live, copy);
    }
};

}  // namespace platform
