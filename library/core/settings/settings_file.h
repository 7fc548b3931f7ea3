// The settings file KOVRA.ini, read from the working directory.
#pragma once

namespace kovra {

// Its port and speed names into two buffers of 10 bytes each; false (reason
// recorded) when it is missing, malformed or holds a name of more than 9
// characters.
bool read_settings_file(char* port_name, char* speed_name) noexcept;

}  // namespace kovra
