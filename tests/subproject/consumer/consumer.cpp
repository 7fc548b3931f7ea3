// SPDX-License-Identifier: MIT
// Sends TEXT to the printer at DEVICE and prints its reply in hex.
#include <kovra.hpp>

#include <chrono>
#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    try {
        kovra::Interface printer(argv[1], 9600);
        printer.send(argv[2]);
        for (unsigned char byte : printer.fetch(std::chrono::seconds(10))) std::printf("%02X", byte);
        std::printf("\n");
        return 0;
    } catch (const kovra::Error& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}
