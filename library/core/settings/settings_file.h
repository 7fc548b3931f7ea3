/* SPDX-License-Identifier: MIT */
// The settings file KOVRA.ini and the port alias file ports.ini, in the
// working directory.
#pragma once

namespace kovra {

// Its port and speed names into two buffers of 10 bytes each; false (reason
// recorded) when it is missing, malformed or holds a name of more than 9
// characters.
bool read_settings_file(char* port_name, char* speed_name) noexcept;

// Writes it for port index 0-5 and speed index 0-4, atomically; 1, or 0
// (reason recorded, an existing file unchanged).
int write_settings_file(int port_index, int speed_index) noexcept;

// ports.ini into DevX and DevY: 1, or -1 (reason recorded, both unchanged).
char read_alias_file() noexcept;

}  // namespace kovra
