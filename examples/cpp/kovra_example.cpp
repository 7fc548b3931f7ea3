// SPDX-License-Identifier: MIT
// One exchange with the printer through kovra.hpp: open, send a command,
// fetch the reply, close. Every failure throws kovra::Error.
//
//   kovra_example_cpp                 use KOVRA.ini (and ports.ini) as they are
//   kovra_example_cpp DEVICE [TEXT]   open DEVICE at 9600 baud (no files), send TEXT
//
// Build:  c++ -std=c++20 kovra_example.cpp $(pkg-config --cflags --libs kovra)
//    or:  the CMakeLists.txt beside this file (find_package(Kovra)).
#include <kovra.hpp>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>

int main(int argc, char** argv) {
    const std::string command = argc > 2 ? argv[2] : "STATUS";
    std::printf("libkovra %s\n", std::string(kovra::version()).c_str());
    try {
        std::optional<kovra::Interface> printer;
        if (argc > 1)
            printer.emplace(argv[1], 9600);
        else
            printer.emplace();  // port and speed from KOVRA.ini
        printer->send(command);
        const auto reply = printer->fetch(std::chrono::seconds(10));
        if (reply.empty()) {
            std::fprintf(stderr, "no reply within 10 s\n");
            return 1;
        }
        std::printf("reply (%zu bytes):", reply.size());
        for (unsigned char byte : reply) std::printf(" %02X", byte);
        std::printf("\n");
        return 0;  // the Interface closes as it goes out of scope
    } catch (const kovra::Error& e) {
        std::fprintf(stderr, "failed: %s\n", e.what());
        return 1;
    }
}
