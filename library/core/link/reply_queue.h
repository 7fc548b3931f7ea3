/* SPDX-License-Identifier: MIT */
// A link's replies on their way to the application, whole and oldest first,
// in memory. Past the bound the manager answers new replies with NAK, so the
// printer keeps them and nothing acknowledged is dropped.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <list>
#include <mutex>
#include <vector>

namespace kovra {

class ReplyQueue {
public:
    static constexpr std::size_t kHeldLimit = std::size_t{1} << 20;

    // Manager: whether a reply of `length` bytes can be accepted.
    bool has_room(std::size_t length) const noexcept;
    std::size_t held_bytes() const noexcept;
    // Manager: takes the reply and calls `acknowledge()`, with no lock held,
    // once memory for it is set aside and before it becomes fetchable.
    // False, with `acknowledge` not called, only when memory ran out.
    template <class Acknowledge>
    bool accept(const unsigned char* payload, std::size_t length, Acknowledge&& acknowledge) noexcept;

    enum class Take { Reply, TooSmall, Empty };
    // Any thread: the oldest reply into `buffer` when it fits (its length
    // in *length); a reply larger than `capacity` stays first in line.
    Take take(unsigned char* buffer, std::size_t capacity, std::size_t* length) noexcept;

    // Any thread: waits until a reply waits or `ended()` is true; with a
    // deadline, at most until then. The end of the link calls wake().
    template <class Ended>
    void wait(Ended&& ended) noexcept;
    template <class Ended>
    void wait_until(std::chrono::steady_clock::time_point deadline, Ended&& ended) noexcept;
    void wake() noexcept;

private:
    using Reply = std::vector<unsigned char>;

    mutable std::mutex mutex_;
    std::condition_variable arrived_;
    std::list<Reply> replies_;
    std::size_t held_ = 0;
};

template <class Acknowledge>
bool ReplyQueue::accept(const unsigned char* payload, std::size_t length, Acknowledge&& acknowledge) noexcept {
    std::list<Reply> node;
    try {
        node.emplace_back(payload, payload + length);
    } catch (...) {
        return false;
    }
    acknowledge();
    {
        const std::lock_guard lock(mutex_);
        replies_.splice(replies_.end(), node);
        held_ += length;
    }
    arrived_.notify_all();
    return true;
}

template <class Ended>
void ReplyQueue::wait(Ended&& ended) noexcept {
    std::unique_lock lock(mutex_);
    arrived_.wait(lock, [&] { return !replies_.empty() || ended(); });
}

template <class Ended>
void ReplyQueue::wait_until(std::chrono::steady_clock::time_point deadline, Ended&& ended) noexcept {
    std::unique_lock lock(mutex_);
    (void)arrived_.wait_until(lock, deadline, [&] { return !replies_.empty() || ended(); });
}

}  // namespace kovra
