/* SPDX-License-Identifier: MIT */
// Telling the process's exit from an unload of the library: both run the
// library's static destructors, but only an unload may wait for its threads.
#pragma once

namespace kovra {

// Arms process_exiting(). Call right after constructing the static object
// whose destructor asks, so that exit marks itself before that destructor.
void watch_for_exit() noexcept;

// True once exit() has started running the process's exit handlers.
bool process_exiting() noexcept;

}  // namespace kovra
