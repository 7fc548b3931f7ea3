// SPDX-License-Identifier: MIT
#include "link/reply_queue.h"

#include <algorithm>

namespace kovra {

// Only accept() raises held_, so room the manager finds here lasts until its accept(): 1048000
// bytes held leave room for 576, not 577.
bool ReplyQueue::has_room(std::size_t length) const noexcept {
    const std::lock_guard lock(mutex_);
    return held_ + length <= kHeldLimit;
}

std::size_t ReplyQueue::held_bytes() const noexcept {
    const std::lock_guard lock(mutex_);
    return held_;
}

ReplyQueue::Take ReplyQueue::take(unsigned char* buffer, std::size_t capacity, std::size_t* length) noexcept {
    std::list<Reply> taken;  // released after the lock
    const std::lock_guard lock(mutex_);
    if (replies_.empty()) return Take::Empty;
    const Reply& oldest = replies_.front();
    *length = oldest.size();
    if (oldest.size() > capacity) return Take::TooSmall;
    std::copy(oldest.begin(), oldest.end(), buffer);
    held_ -= oldest.size();
    // Relinks the node, so nothing is allocated or freed under the lock.
    taken.splice(taken.end(), replies_, replies_.begin());
    return Take::Reply;
}

// Set the end flag first. The empty lock waits out a waiter that found ended() false but is not
// yet asleep, which would otherwise miss the notification.
void ReplyQueue::wake() noexcept {
    { const std::lock_guard lock(mutex_); }
    arrived_.notify_all();
}

}  // namespace kovra
