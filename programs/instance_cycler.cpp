// SPDX-License-Identifier: MIT
// instance_cycler: opens the interface instance from KOVRA.ini and ends it
// at once, to show that the configured port can be set up and torn down.
#include <string>

#include "failure_reason.h"
#include "kovra.h"
#include "standard_options.h"
#include "whole_output.h"

namespace {
constexpr const char* kProgram = "instance_cycler";
constexpr const char* kHelp =
    "Uso: instance_cycler\n"
    "Abre a interface com KOVRA.ini (e ports.ini para COMX e COMY) e a encerra\n"
    "em seguida: mostra se a porta configurada pode ser aberta e fechada.\n"
    "Outros argumentos são ignorados.\n";
}  // namespace

int main(int argc, char** argv) {
    using namespace kovra::programs;
    if (const auto status = answer_standard_options(argc, argv, kProgram, kHelp)) return *status;
    // Every line leaves as it is printed, so a hang shows where it happened.
    const int created = KOVRA_ConfigurarInterface(nullptr);
    const std::string reason = created == 1 ? "" : failure_reason();
    print("Criando instancia da interface retornou: " + std::to_string(created) + "\n");
    if (created != 1) tell(kProgram, reason);
    print("Destruindo Interface:\n");
    // Harmless when the set-up failed: there is nothing to end then.
    KOVRA_DestruirInterface();
    print("Interface destruida\n");
    return 0;
}
