/* SPDX-License-Identifier: MIT */
// The two threads of a link (receive_pipeline.cpp). Both take the Link.
#pragma once

namespace kovra {

// Not noexcept: the reply callback may end the thread by an unwind.
void* manager_thread(void* link);
void* receiver_thread(void* link) noexcept;

// Called on the manager thread of a link closed from its own callback, once
// the receiver is joined: releases the link (link_setup.cpp).
struct Link;
void finish_close_on_own_thread(Link* link) noexcept;

}  // namespace kovra
