// SPDX-License-Identifier: MIT
// reply_listener: opens the interface instance from KOVRA.ini and shows
// every reply the printer sends, without sending anything.
#include "failure_reason.h"
#include "kovra.h"
#include "reply_loop.h"
#include "standard_options.h"
#include "whole_output.h"

namespace {
constexpr const char* kProgram = "reply_listener";
constexpr const char* kHelp =
    "Uso: reply_listener\n"
    "Abre a interface com KOVRA.ini (e ports.ini para COMX e COMY) e mostra cada\n"
    "resposta da impressora, sem enviar nada, até ser encerrado (Ctrl-C).\n"
    "Outros argumentos são ignorados.\n";
}  // namespace

int main(int argc, char** argv) {
    using namespace kovra::programs;
    if (const auto status = answer_standard_options(argc, argv, kProgram, kHelp)) return *status;
    print("Teste de Criação de Instância  e recepcao de dados\n");
    const int created = KOVRA_ConfigurarInterface(callback);
    const std::string reason = created > 0 ? "" : failure_reason();
    print("Retorno do Criar Instância: " + std::to_string(created) + "\n");
    // Without an instance no reply can ever come: say so and end.
    if (created <= 0) {
        print("Falha na criação da instância\n");
        tell(kProgram, reason);
        return -1;
    }
    reply_loop(kProgram);
}
