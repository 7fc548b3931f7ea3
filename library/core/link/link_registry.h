/* SPDX-License-Identifier: MIT */
// The handles of the open links: ints > 0, never reused in the life of the
// process. A call looks its link up through a LinkRef, which keeps the link
// from being released until the call is done; the close takes the link out
// of the table first, so no later call finds it.
#pragma once

#include <vector>

#include "link/link.h"

namespace kovra {

class LinkRef {
public:
    explicit LinkRef(int id) noexcept;
    ~LinkRef();
    LinkRef(const LinkRef&) = delete;
    LinkRef& operator=(const LinkRef&) = delete;

    // The open link of that handle, or null; valid while the ref lives.
    Link* get() const noexcept { return link_; }

private:
    Link* link_;
};

// A new handle, before the link's threads start; 0 once all are used.
int reserve_link_id() noexcept;
// Makes the link findable by its handle; false when memory ran out.
bool register_link(Link* link) noexcept;
// Takes the link of `id` out of the table; null when there is none.
Link* unregister_link(int id) noexcept;
// After a link taken out has been released (inside a DescriptorFence).
void released_link(Link* link) noexcept;
// Takes every link out of the table (unloading the library).
std::vector<Link*> unregister_all_links() noexcept;
// Waits until no LinkRef to `link` is left.
void wait_for_link_calls(Link& link) noexcept;

// Links that finish closing on their own thread (closed from their own
// callback): counted while they do, so that an unload waits for them.
void closing_on_own_thread(int delta) noexcept;
void wait_for_own_thread_closes() noexcept;

// The fork handlers: the table is consistent while fork copies it; in the
// child every link of the parent's is forgotten and its descriptors closed.
void hold_registry_for_fork() noexcept;
void release_registry_after_fork() noexcept;
void forget_links_in_child() noexcept;

}  // namespace kovra
