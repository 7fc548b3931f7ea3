/* SPDX-License-Identifier: MIT */
/* A C program on libkovra.a: prints the library's version. */
#include <kovra.h>
#include <stdio.h>

int main(void) {
    printf("%s\n", KOVRA_Versao());
    return 0;
}
