// SPDX-License-Identifier: MIT
// message_sender: opens the interface instance from KOVRA.ini, sends its one
// argument as a frame and then shows every reply the printer sends.
#include <cstring>
#include <string>

#include "failure_reason.h"
#include "kovra.h"
#include "reply_loop.h"
#include "standard_options.h"
#include "whole_output.h"

namespace {
// Turns one command-line argument into a send through the library, then hands the thread to
// reply_loop, which never returns. Set-up must come first: it registers callback, which stores the
// length that the loop waits for. Only an answered option, a wrong argument count or a failed
// set-up ends main.
constexpr const char* kProgram = "message_sender";
constexpr const char* kHelp =
    "Uso: message_sender \"String a ser transmitida\"\n"
    "     message_sender -- \"-string que começa com hífen\"\n"
    "Abre a interface com KOVRA.ini (e ports.ini para COMX e COMY), envia a\n"
    "string como um quadro e mostra cada resposta da impressora, até ser\n"
    "encerrado (Ctrl-C).\n";
}  // namespace

int main(int argc, char** argv) {
    using namespace kovra::programs;
    // This may change argc and argv, so it must precede the count check: "message_sender -- -x"
    // arrives with argc 3 and leaves with argc 2 and "-x" in argv[1].
    if (const auto status = answer_standard_options(argc, argv, kProgram, kHelp, true)) return *status;
    if (argc != 2) {
        print("Parametros Incorretos\nSintaxe: " + std::string(argv[0] != nullptr ? argv[0] : kProgram) +
              "  \"String a ser transmitida\" \n");
        return -1;
    }

    const int created = KOVRA_ConfigurarInterface(callback);
    const std::string reason = created > 0 ? "" : failure_reason();
    print("Retorno do Criar Instância: " + std::to_string(created) + "\n");
    if (created <= 0) {
        print("Falha na criação da instância\n");
        tell(kProgram, reason);
        return -1;
    }

    const char* text = argv[1];
    const int length = static_cast<int>(std::strlen(text));
    std::string echo = "Dados serão enviados (apos encapsulados): ";
    // Each byte is shown signed, so UTF-8 "é" (C3 A9) appears as "-61 -87" and counts as two
    // bytes.
    for (int i = 0; i < length; ++i) echo += std::to_string(static_cast<signed char>(text[i])) + " ";
    echo += "\nEnviados " + std::to_string(length) + " bytes\n";
    print(echo);

    const int sent = KOVRA_EnviarDados(reinterpret_cast<const unsigned char*>(text), length);
    const std::string why_not_sent = sent == 1 ? "" : failure_reason();
    print("Retorno do Enviar Dados: " + std::to_string(sent) + "\n");
    // A failed send does not end the program; it still goes on to listen.
    if (sent != 1) tell(kProgram, why_not_sent);
    print("Aguardando recepcao de dados\n");
    reply_loop(kProgram);
}
