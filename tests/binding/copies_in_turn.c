/* SPDX-License-Identifier: MIT */
/* Two copies of libkovra in one process, set up in turn: a plugin's static
 * copy first, then the host's shared one; the plugin ends its instance and
 * is unloaded while the host's instance is open. A SIGIO must then reach
 * the application's own action (the one it had before either copy set up),
 * never the unloaded copy's handler, and at exit the shared copy must put
 * back that action (SIG_IGN where it was the default), not the plugin's. */
#define _DEFAULT_SOURCE
#include <dlfcn.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "kovra.h"
#include "pty_pair.h"

static volatile sig_atomic_t own_runs;
static void own_sigio(int signal_number) {
    (void)signal_number;
    own_runs = own_runs + 1;
}

static int own_handler;
static int host_master = -1;

/* Registered before either copy sets up, so it runs after the shared
 * copy's own exit work has restored SIGIO. */
static void at_exit(void) {
    struct sigaction now;
    require(sigaction(SIGIO, NULL, &now) == 0, "sigaction at exit");
    if (own_handler) {
        require(now.sa_handler == own_sigio, "the application's SIGIO action back at exit");
    } else {
        require(now.sa_handler == SIG_IGN && !(now.sa_flags & SA_SIGINFO), "SIGIO ignored at exit");
    }
    /* The printer still talks. */
    (void)!write(host_master, "xyz", 3);
    const int before = own_runs;
    raise(SIGIO);
    require(!own_handler || own_runs == before + 1, "the application's handler runs at exit");
    puts("survived");
    fflush(stdout);
    _exit(0);
}

int main(int argc, char **argv) {
    require(argc == 3, "usage: binding_copies_in_turn PLUGIN default|own_handler");
    own_handler = strcmp(argv[2], "own_handler") == 0;
    if (own_handler) {
        struct sigaction action;
        memset(&action, 0, sizeof action);
        action.sa_handler = own_sigio;
        sigemptyset(&action.sa_mask);
        require(sigaction(SIGIO, &action, NULL) == 0, "the application's SIGIO action");
    }
    require(atexit(at_exit) == 0, "atexit");
    int plugin_master = -1;
    char host_slave[64], plugin_slave[64];
    require(open_pty_pair(&host_master, host_slave, sizeof host_slave) == 0, "host pty");
    require(open_pty_pair(&plugin_master, plugin_slave, sizeof plugin_slave) == 0, "plugin pty");

    void *plugin = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (plugin == NULL) fprintf(stderr, "%s\n", dlerror());
    require(plugin != NULL, "dlopen plugin");
    int (*plugin_open)(const char *);
    void (*plugin_close)(void);
    *(void **)&plugin_open = dlsym(plugin, "plugin_open");
    *(void **)&plugin_close = dlsym(plugin, "plugin_close");
    require(plugin_open != NULL && plugin_close != NULL, "dlsym");

    require(plugin_open(plugin_slave) == 0, "the plugin's set-up");
    require(KOVRA_ConfigurarPorta(host_slave, 9600, NULL) == 1, "the host's set-up");
    plugin_close();
    require(dlclose(plugin) == 0, "dlclose plugin");

    /* The plugin's code is gone: a SIGIO runs the shared copy's action,
     * which passes it on to the application's. */
    const int before = own_runs;
    raise(SIGIO);
    require(!own_handler || own_runs == before + 1, "the application's handler runs");
    (void)!write(host_master, "abc", 3);

    KOVRA_DestruirInterface();
    require(KOVRA_ConfigurarPorta(host_slave, 9600, NULL) == 1, "the host's set-up again");
    return 0; /* exit with the instance open */
}
