/* SPDX-License-Identifier: MIT */
/* Loads the shared library at run time, opens an instance, unloads the
 * library (after teardown, or with the instance still open), and then
 * raises SIGIO: no handler of the unloaded library may be left to run. */
#define _DEFAULT_SOURCE
#include <dlfcn.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "pty_pair.h"

typedef int (*configure_fn)(const char *, int, void (*)(int));
typedef void (*destroy_fn)(void);

int main(int argc, char **argv) {
    require(argc == 3, "usage: binding_unload LIBRARY torn_down|still_open");
    int master = -1;
    char slave[64];
    require(open_pty_pair(&master, slave, sizeof slave) == 0, "pty");

    void *library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    require(library != NULL, "dlopen");
    configure_fn configure;
    destroy_fn destroy;
    /* POSIX's way of taking a function from dlsym in ISO C. */
    *(void **)&configure = dlsym(library, "KOVRA_ConfigurarPorta");
    *(void **)&destroy = dlsym(library, "KOVRA_DestruirInterface");
    require(configure != NULL && destroy != NULL, "dlsym");
    require(configure(slave, 9600, NULL) == 1, "set-up");
    if (strcmp(argv[2], "torn_down") == 0) destroy();
    require(dlclose(library) == 0, "dlclose");

    raise(SIGIO);
    /* Input on the line no longer reaches anything of the library. */
    (void)!write(master, "x", 1);
    usleep(50 * 1000);

    struct sigaction now;
    require(sigaction(SIGIO, NULL, &now) == 0, "sigaction");
    require(now.sa_handler == SIG_IGN, "SIGIO ignored after unload");
    puts("survived");
    return 0;
}
