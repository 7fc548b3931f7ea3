/* SPDX-License-Identifier: MIT */
// The device paths of COMX and COMY (DevX, DevY, from ports.ini), shared by
// set-up, direct access and detection on any thread.
#pragma once

#include <mutex>
#include <optional>
#include <string>

namespace kovra {

// Guards DevX and DevY inside the library. Fork-safe: fork takes it, so
// that no child starts with it held by a thread the child does not have.
std::mutex& alias_mutex() noexcept;

// The device of port index 4 or 5. ports.ini is read again when
// `read_again`, or while the alias is still empty. nullopt (reason
// recorded) when the file cannot be read or names no device for the port.
std::optional<std::string> alias_device(int port_index, bool read_again);

}  // namespace kovra
