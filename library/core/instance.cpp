/*
 * Holds the process-wide instance pointer, lets a send sleep until an answer arrives, and
 * serialises writes to the port. The answer flag lives outside AnswerSignal, so it must be stored
 * before notify() is called.
 */
#include "instance.h"

#include "port_io.h"
#include "shared_globals.h"

namespace kovra {
namespace {
std::atomic<Instance*> g_instance{nullptr};
}  // namespace

Instance* current_instance() noexcept { return g_instance.load(std::memory_order_acquire); }

void set_current_instance(Instance* instance) noexcept {
    g_instance.store(instance, std::memory_order_release);
    store_main_data(instance ? &instance->data : nullptr);
}

void AnswerSignal::notify() noexcept {
    // Taking the lock orders the flag store before a waiter's predicate check.
    { std::lock_guard lock(mutex_); }
    cv_.notify_all();
}

unsigned char AnswerSignal::wait_until(std::chrono::steady_clock::time_point deadline) noexcept {
    std::unique_lock lock(mutex_);
    // The predicate is tested before the first sleep, so an answer that is already there returns
    // at once; 0 comes back when the deadline passes first.
    cv_.wait_until(lock, deadline, [] { return load_ack_nak() != 0; });
    return load_ack_nak();
}

void Instance::write_answer(unsigned char byte) noexcept {
    std::lock_guard lock(write_mutex);
    if (stopping.load(std::memory_order_acquire)) return;
    (void)write_all(port.get(), &byte, 1);
}

bool Instance::write_frame(const unsigned char* frame, int length) noexcept {
    std::lock_guard lock(write_mutex);
    return write_all(port.get(), frame, static_cast<std::size_t>(length));
}

}  // namespace kovra
