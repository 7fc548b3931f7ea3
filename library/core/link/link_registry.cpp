// SPDX-License-Identifier: MIT
#include "link/link_registry.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <unordered_map>
#include <unordered_set>

namespace kovra {
namespace {

// Plain atomics, so that a child made by fork can start from a clean state.
std::atomic<bool> g_busy{false};
std::unordered_map<int, Link*>* g_links = nullptr;  // made at the first open, never freed
// Taken out of the table and not yet released: a child closes their
// descriptors too.
std::unordered_set<Link*>* g_closing = nullptr;
int g_last_id = 0;  // the last handle given out
std::atomic<int> g_own_thread_closes{0};

void lock_table() noexcept {
    bool expected = false;
    while (!g_busy.compare_exchange_weak(expected, true, std::memory_order_acquire)) {
        if (expected) g_busy.wait(true, std::memory_order_relaxed);
        expected = false;
    }
}

void unlock_table() noexcept {
    g_busy.store(false, std::memory_order_release);
    g_busy.notify_all();
}

struct TableLock {
    TableLock() noexcept { lock_table(); }
    ~TableLock() { unlock_table(); }
    TableLock(const TableLock&) = delete;
    TableLock& operator=(const TableLock&) = delete;
};

}  // namespace

LinkRef::LinkRef(int id) noexcept : link_(nullptr) {
    const TableLock lock;
    if (g_links == nullptr) return;
    const auto it = g_links->find(id);
    if (it == g_links->end()) return;
    link_ = it->second;
    link_->calls.fetch_add(1, std::memory_order_seq_cst);
}

LinkRef::~LinkRef() {
    if (link_ == nullptr) return;
    const int saved_errno = errno;  // the ref goes last, after the call's errno is set
    if (link_->calls.fetch_sub(1, std::memory_order_seq_cst) == 1) link_->calls.notify_all();
    errno = saved_errno;
}

int reserve_link_id() noexcept {
    const TableLock lock;
    if (g_last_id == INT_MAX) return 0;  // never reused, so never wrapped
    return ++g_last_id;
}

bool register_link(Link* link) noexcept {
    const TableLock lock;
    try {
        if (g_links == nullptr) g_links = new std::unordered_map<int, Link*>;
        if (g_closing == nullptr) g_closing = new std::unordered_set<Link*>;
        g_closing->reserve(g_links->size() + g_closing->size() + 1);  // room for its close
        g_links->emplace(link->id, link);
        return true;
    } catch (...) {
        return false;
    }
}

Link* unregister_link(int id) noexcept {
    const TableLock lock;
    if (g_links == nullptr) return nullptr;
    const auto it = g_links->find(id);
    if (it == g_links->end()) return nullptr;
    Link* link = it->second;
    g_links->erase(it);
    try {
        g_closing->insert(link);  // within the room reserved at its open
    } catch (...) {
    }
    return link;
}

void released_link(Link* link) noexcept {
    const TableLock lock;
    if (g_closing != nullptr) g_closing->erase(link);
}

std::vector<Link*> unregister_all_links() noexcept {
    std::vector<Link*> all;
    const TableLock lock;
    if (g_links == nullptr) return all;
    try {
        all.reserve(g_links->size());
    } catch (...) {
        return all;
    }
    for (const auto& [id, link] : *g_links) {
        all.push_back(link);
        try {
            g_closing->insert(link);
        } catch (...) {
        }
    }
    g_links->clear();
    return all;
}

void wait_for_link_calls(Link& link) noexcept {
    for (int n = link.calls.load(std::memory_order_seq_cst); n != 0;
         n = link.calls.load(std::memory_order_seq_cst))
        link.calls.wait(n, std::memory_order_seq_cst);
}

void closing_on_own_thread(int delta) noexcept {
    if (g_own_thread_closes.fetch_add(delta, std::memory_order_seq_cst) + delta == 0)
        g_own_thread_closes.notify_all();
}

void wait_for_own_thread_closes() noexcept {
    for (int n = g_own_thread_closes.load(std::memory_order_seq_cst); n != 0;
         n = g_own_thread_closes.load(std::memory_order_seq_cst))
        g_own_thread_closes.wait(n, std::memory_order_seq_cst);
}

void hold_registry_for_fork() noexcept { lock_table(); }
void release_registry_after_fork() noexcept { unlock_table(); }

void forget_links_in_child() noexcept {
    // Only the forking thread exists here; the table was held across fork.
    if (g_links != nullptr) {
        for (const auto& [id, link] : *g_links) link->drop_descriptors_after_fork();
        g_links->clear();  // the records stay: their locks may be copies of held ones
    }
    if (g_closing != nullptr) {
        for (Link* link : *g_closing) link->drop_descriptors_after_fork();
        g_closing->clear();
    }
    g_own_thread_closes.store(0, std::memory_order_relaxed);
    g_busy.store(false, std::memory_order_relaxed);
}

}  // namespace kovra
