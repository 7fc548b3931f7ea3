// SPDX-License-Identifier: MIT
// port_detector: finds the printer's port and speed and records them in
// KOVRA.ini. --list shows the machine's serial ports; --fast probes them
// all in parallel.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "alias_file_update.h"
#include "detection_progress_lines.h"
#include "failure_reason.h"
#include "kovra.h"
#include "port/detection_progress.h"
#include "standard_options.h"
#include "whole_output.h"

namespace {

using namespace kovra::programs;

// Chooses between a slow scan, a parallel scan and a plain port listing from the first argument
// left after the standard options. The slow scan leaves the work to KOVRA_DetectarECF and reports
// its result, while the parallel one gets a KOVRA_Deteccao back and passes it to record, which
// saves the port and speed. Results go to standard output, reasons and progress to standard error.
// Failures in these three paths are told in text only: the exit status stays 0.
constexpr const char* kProgram = "port_detector";
constexpr int kEarlyExit = 255;
constexpr const char* kHelp =
    "Uso: port_detector [--list | --fast]\n"
    "Sem opção: procura a impressora em COM1-COM4, COMX e COMY (ports.ini), em\n"
    "cada velocidade de 9600 a 115200 baud, três tentativas de 4 a 5 s cada, e\n"
    "grava em KOVRA.ini a primeira porta e velocidade que respondem (pode levar\n"
    "minutos).\n"
    "Opções:\n"
    "  --list         lista as portas seriais da máquina, sem abrir nenhuma: uma\n"
    "                 linha por porta, separada por tabulações: dispositivo, nome\n"
    "                 estável (ou -), nome COM (ou -), tipo (uart, usb, acm ou\n"
    "                 other), VVVV:PPPP (ou -), descrição\n"
    "  --fast         procura em todas as portas ao mesmo tempo (COM1-COM4, COMX,\n"
    "                 COMY e as listadas), 150 ms por velocidade, em cerca de um\n"
    "                 segundo; grava KOVRA.ini e, para uma porta fora de\n"
    "                 COM1-COM4, o seu nome estável como linha 1 (COMX) de\n"
    "                 ports.ini, mantendo a linha 2\n";

// Runs on this thread, inside KOVRA_DetectarECF, before each pair.
void show_progress(int port_index, int speed_index, int pairs_left) {
    tell(kProgram, progress_text(port_index, speed_index, pairs_left));
}

int seed_scan() {
    // The first line must show before the scan, which can take minutes.
    print("Detectando interface - isto pode levar alguns segundos...\n");
    // Someone is watching: say what the minutes go on. Logs and pipes stay quiet.
    if (isatty(STDERR_FILENO)) kovra::set_detection_progress(show_progress);
    const int found = KOVRA_DetectarECF();
    // The reason is fetched straight after the failed call, before print makes system calls of its
    // own; the other paths keep the same order.
    const std::string reason = found == 1 ? "" : failure_reason();
    print("Retorno do Detectar Interface: " + std::to_string(found) + "\n");
    if (found != 1) tell(kProgram, reason);
    print("Em caso de sucesso, será criado ou atualizado o arquivo KOVRA.ini\n");
    return 0;
}

// Null and empty text both become "-", so a row keeps its six tab-separated columns whatever the
// port lacks.
std::string or_dash(const char* text) { return text != nullptr && text[0] != '\0' ? text : "-"; }

// A kind without a case of its own is listed as "other", so a new constant needs a case here and a
// word in the help text.
const char* kind_word(int kind) {
    switch (kind) {
        case KOVRA_PORTA_UART: return "uart";
        case KOVRA_PORTA_USB: return "usb";
        case KOVRA_PORTA_ACM: return "acm";
        default: return "other";
    }
}

int list_ports() {
    KOVRA_ListaPortas* list = KOVRA_ListarPortas();
    if (list == nullptr) {
        tell(kProgram, failure_reason());
        return 0;
    }
    std::string text;
    for (int i = 0; i < KOVRA_ContarPortas(list); ++i) {
        const KOVRA_Porta* p = KOVRA_ObterPorta(list, i);
        char ids[32] = "-";
        // Both ids must be known, otherwise the "-" stays. Ids 10 and 255 give "000a:00ff": four
        // hex digits each, padded with zeros.
        if (p->vendor_id >= 0 && p->product_id >= 0)
            std::snprintf(ids, sizeof ids, "%04x:%04x", static_cast<unsigned>(p->vendor_id),
                          static_cast<unsigned>(p->product_id));
        text += std::string(p->device) + "\t" + or_dash(p->stable_name) + "\t" + or_dash(p->com_name) + "\t" +
                kind_word(p->kind) + "\t" + ids + "\t" + or_dash(p->description) + "\n";
    }
    // By now text holds its own copies of the strings, so the list can be released before
    // printing. No pointer p may be used after this.
    KOVRA_LiberarPortas(list);
    print(text);
    return 0;
}

// Indexed by the port_index of a detection, and record relies on COMX being at index 4, so the
// order must not change.
constexpr const char* kPortNames[] = {"COM1", "COM2", "COM3", "COM4", "COMX", "COMY"};
constexpr const char* kSpeedNames[] = {"9600", "19200", "38400", "57600", "115200"};

// Records where the printer answered: ports.ini first for a port outside
// the fixed and alias names, so KOVRA.ini never names a COMX that is not there.
void record(const KOVRA_Deteccao& d) {
    // A negative index means that the port has none of the names in kPortNames and must first be
    // given one through ports.ini.
    int port_index = d.port_index;
    if (port_index < 0) {
        std::string line, why;
        bool linked = false;
        // The || stops at the first failure: nothing is written unless a line was found for the
        // device, and why comes from the step that failed. Either failure returns before KOVRA.ini
        // is touched.
        if (!alias_line_for(d.device, line, linked, why) || !write_alias_line(line, why)) {
            print("Falha ao gravar ports.ini\n");
            tell(kProgram, why);
            return;
        }
        if (linked) print("Criado o link " + line + " -> " + d.device + "\n");
        print("Gravado ports.ini, linha 1 (COMX): " + line + "\n");
        port_index = 4;
    }
    // If this fails after an alias was written, the new ports.ini line stays in place.
    if (write_config(port_index, d.speed_index) != 1) {
        const std::string reason = failure_reason();
        print("Falha ao gravar KOVRA.ini\n");
        tell(kProgram, reason);
        return;
    }
    print(std::string("Gravado KOVRA.ini: porta ") + kPortNames[port_index] + ", velocidade " +
          kSpeedNames[d.speed_index] + "\n");
}

int fast_scan() {
    print("Detectando interface - todas as portas em paralelo...\n");
    KOVRA_Deteccao d{};
    // The structure starts zeroed and must carry its own size before it is handed to the library.
    d.size = sizeof d;
    const int found = KOVRA_DetectarRapido(&d);
    const std::string reason = found == 1 ? "" : failure_reason();
    print("Retorno do Detectar Rápido: " + std::to_string(found) + "\n");
    if (found != 1) {
        print("Nenhuma impressora respondeu\n");
        tell(kProgram, reason);
        return 0;
    }
    std::string where = d.device;
    if (d.port_index >= 0) where += std::string(" (") + kPortNames[d.port_index] + ")";
    else if (std::string_view(d.device) != d.device_path) where += std::string(" (") + d.device_path + ")";
    print("Impressora encontrada em " + where + " a " + std::to_string(d.baud) + " baud\n");
    record(d);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (const auto status = answer_standard_options(argc, argv, kProgram, kHelp)) return *status;
    if (argc < 2) return seed_scan();
    // A leading "--" is already gone, so "port_detector -- --list" still lists the ports, and
    // "port_detector --" alone has run the slow scan above.
    const std::string_view option = argv[1];
    if (option == "--list") return list_ports();
    if (option == "--fast") return fast_scan();
    // Words that are no option are ignored, as they always were.
    if (!option.starts_with("-")) return seed_scan();
    print("Opção desconhecida: " + std::string(option) + "\n");
    tell(kProgram, "unknown option " + std::string(option) + "; see port_detector --help");
    // Only an unknown word starting with "-" gets here, and it is the one case in which main
    // itself returns a non-zero status.
    return kEarlyExit;
}
