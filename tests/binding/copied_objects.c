/* SPDX-License-Identifier: MIT */
/* An application that reads the library's exported objects directly; built
 * as a position-independent executable it reaches them through copy
 * relocations, and must still see what the library stores. */
#define _DEFAULT_SOURCE
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "kovra.h"
#include "pty_pair.h"

int main(void) {
    int master = -1;
    char slave[64];
    require(open_pty_pair(&master, slave, sizeof slave) == 0, "pty");

    char dir[] = "/tmp/kovra-copied-XXXXXX";
    require(mkdtemp(dir) != NULL && chdir(dir) == 0, "work directory");
    FILE *f = fopen("ports.ini", "w");
    require(f != NULL, "ports.ini");
    fprintf(f, "%s\n/dev/null\n", slave);
    fclose(f);

    require(int_read() == 1, "int_read");
    require(strcmp(DevX, slave) == 0, "DevX as the library stored it");
    require(strcmp(DevY, "/dev/null") == 0, "DevY as the library stored it");

    require(main_data == NULL, "no instance yet");
    require(KOVRA_ConfigurarPorta(slave, 9600, NULL) == 1, "set-up");
    require(main_data != NULL && main_data->fd >= 0, "main_data as the library stored it");
    require(write(master, "\x06", 1) == 1, "write to the line");
    /* The handler runs on the library's receiver thread. */
    for (int i = 0; i < 200 && __atomic_load_n(&internalreadFlag, __ATOMIC_ACQUIRE) != 0; ++i)
        usleep(5000);
    require(__atomic_load_n(&internalreadFlag, __ATOMIC_ACQUIRE) == 0,
            "internalreadFlag cleared by SIGIO");
    KOVRA_DestruirInterface();
    require(main_data == NULL, "main_data cleared at teardown");

    unlink("ports.ini");
    (void)chdir("/");
    rmdir(dir);
    return 0;
}
