// The lines port_detector shows on a terminal while detection runs: the
// port and speed about to be probed, and the longest the scan may still take.
#pragma once

#include <string>

namespace kovra::programs {

// Three probes of 4 to 5 s each when a pair opens but stays silent.
constexpr int kWorstSecondsPerPair = 15;

inline std::string port_name(int port_index) {
    static constexpr const char* names[] = {"COM1", "COM2", "COM3", "COM4", "COMX", "COMY"};
    return port_index >= 0 && port_index < 6 ? names[port_index] : "port " + std::to_string(port_index);
}

inline std::string speed_name(int speed_index) {
    static constexpr const char* names[] = {"9600", "19200", "38400", "57600", "115200"};
    return speed_index >= 0 && speed_index < 5 ? names[speed_index] : "speed " + std::to_string(speed_index);
}

// "7 min 30 s", "5 min", "45 s".
inline std::string duration_text(int seconds) {
    const int minutes = seconds / 60;
    const int rest = seconds % 60;
    if (minutes == 0) return std::to_string(rest) + " s";
    return std::to_string(minutes) + " min" + (rest != 0 ? " " + std::to_string(rest) + " s" : "");
}

// `pairs_left` counts the pair about to be probed.
inline std::string progress_text(int port_index, int speed_index, int pairs_left) {
    return "trying " + port_name(port_index) + " at " + speed_name(speed_index) + " baud (at most " +
           duration_text(pairs_left * kWorstSecondsPerPair) + " left)";
}

}  // namespace kovra::programs
