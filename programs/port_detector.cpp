// port_detector: finds the printer's port and speed and records them in
// KOVRA.ini.
#include <unistd.h>

#include <string>

#include "port/detection_progress.h"
#include "detection_progress_lines.h"
#include "failure_reason.h"
#include "kovra.h"
#include "whole_output.h"

namespace {

constexpr const char* kProgram = "port_detector";

// Runs on this thread, inside KOVRA_DetectarECF, before each pair.
void show_progress(int port_index, int speed_index, int pairs_left) {
    kovra::programs::tell(kProgram, kovra::programs::progress_text(port_index, speed_index, pairs_left));
}

}  // namespace

int main() {
    using namespace kovra::programs;
    // The first line must show before the scan, which can take minutes.
    print("Detectando interface - isto pode levar alguns segundos...\n");
    // Someone is watching: say what the minutes go on. Logs and pipes stay quiet.
    if (isatty(STDERR_FILENO)) kovra::set_detection_progress(show_progress);
    const int found = KOVRA_DetectarECF();
    const std::string reason = found == 1 ? "" : failure_reason();
    print("Retorno do Detectar Interface: " + std::to_string(found) + "\n");
    if (found != 1) tell(kProgram, reason);
    print("Em caso de sucesso, será criado ou atualizado o arquivo KOVRA.ini\n");
    return 0;
}
