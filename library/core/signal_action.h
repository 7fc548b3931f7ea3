// The process-wide SIGIO action the library installs, and what it replaced.
#pragma once

namespace kovra {

// Installs signal_handler_IO for SIGIO (empty mask, no SA_RESTART). The
// action it replaces the first time is kept for restore_sigio_action().
void install_sigio_action() noexcept;

// When the library's handler is still the SIGIO action: puts back the one it
// replaced, or SIG_IGN where that was the default (whose action would end
// the process). For unloading: no handler of the library stays behind.
void restore_sigio_action() noexcept;

}  // namespace kovra
