/* SPDX-License-Identifier: MIT */
// Opening and ending the interface instance and the links, and the hooks
// that tie them to the process (fork, unload, exit). Every failure records
// its reason (last_error.h).
#pragma once

#include <sys/types.h>
#include <termios.h>

#include <optional>
#include <string>

#include "kovra.h"

namespace kovra {

// A port and speed as set-up takes them.
struct PortChoice {
    std::string device;
    speed_t speed;
};

// The device of a port name ("COM1".."COM4", "COMX", "COMY"; ports.ini is
// read afresh for the last two) and the speed of a speed name.
std::optional<PortChoice> resolve_port_names(const char* port_name, const char* speed_name);
// KOVRA.ini's port and speed, resolved.
std::optional<PortChoice> resolve_settings_file();
// A device path (not empty, shorter than PATH_MAX) and a baud rate.
std::optional<PortChoice> resolve_device_and_baud(const char* device, int baud);

// The interface instance: 1 or 0. SIGIO from its port goes to `pid` until
// its receiver thread takes it.
int open_instance(pid_t pid, const PortChoice& port, kovra_callback callback) noexcept;
// Ends the instance, if any; refused (EDEADLK) on its own threads.
void close_instance() noexcept;

// A link: its handle (> 0), or 0.
int open_link(const PortChoice& port, kovra_on_reply on_reply, void* user) noexcept;
// 1, or 0 with EBADF for a handle that is not open.
int close_link(int id) noexcept;
// Every link, at unload.
void close_all_links() noexcept;

// Installs the fork handlers and the unload/exit hook, once.
void register_process_hooks() noexcept;

// Installs the library's SIGIO action and makes `pid` the owner of the
// port's signals (F_SETOWN), without O_ASYNC yet.
void prepare_sigio(int fd, pid_t pid) noexcept;
// The same, then F_SETFL O_ASYNC (config_signal_handler); the result of
// that last fcntl.
int route_sigio(int fd, pid_t pid) noexcept;

}  // namespace kovra
