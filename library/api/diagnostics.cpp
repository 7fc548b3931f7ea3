// SPDX-License-Identifier: MIT
// The reason for the last failure, and the version.
#include "kovra.h"
#include "base/last_error.h"

#define KOVRA_TEXT_(x) #x
#define KOVRA_TEXT(x) KOVRA_TEXT_(x)

extern "C" KOVRA_API const char* KOVRA_UltimoErro(void) { return kovra::last_error_text(); }

extern "C" KOVRA_API int KOVRA_UltimoErrno(void) { return kovra::last_error_number(); }

extern "C" KOVRA_API const char* KOVRA_Versao(void) {
    return KOVRA_TEXT(KOVRA_VERSION_MAJOR) "." KOVRA_TEXT(KOVRA_VERSION_MINOR) "." KOVRA_TEXT(
        KOVRA_VERSION_PATCH);
}
