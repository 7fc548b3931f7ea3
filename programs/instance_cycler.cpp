// instance_cycler: opens the interface instance from KOVRA.ini and ends it
// at once, to show that the configured port can be set up and torn down.
#include <string>

#include "failure_reason.h"
#include "kovra.h"
#include "whole_output.h"

int main() {
    using namespace kovra::programs;
    // Every line leaves as it is printed, so a hang shows where it happened.
    const int created = KOVRA_ConfigurarInterface(nullptr);
    const std::string reason = created == 1 ? "" : failure_reason();
    print("Criando instancia da interface retornou: " + std::to_string(created) + "\n");
    if (created != 1) tell("instance_cycler", reason);
    print("Destruindo Interface:\n");
    // Harmless when the set-up failed: there is nothing to end then.
    KOVRA_DestruirInterface();
    print("Interface destruida\n");
    return 0;
}
