/* SPDX-License-Identifier: MIT */
/* A host that reads libkovra's objects through copy relocations and loads
 * a plugin with a static copy of libkovra. Neither copy may take over the
 * other's objects: after the plugin ran and was unloaded, the host's
 * instance and callback are still in place, and its next reply reaches the
 * host's callback (not the plugin's unloaded code). */
#define _DEFAULT_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "kovra.h"
#include "pty_pair.h"

static volatile int announced;
static void host_reply(int length) { __atomic_store_n(&announced, length, __ATOMIC_RELEASE); }

int main(int argc, char **argv) {
    require(argc == 2, "usage: binding_static_plugin PLUGIN");
    int host_master = -1, plugin_master = -1;
    char host_slave[64], plugin_slave[64];
    require(open_pty_pair(&host_master, host_slave, sizeof host_slave) == 0, "host pty");
    require(open_pty_pair(&plugin_master, plugin_slave, sizeof plugin_slave) == 0, "plugin pty");

    require(KOVRA_ConfigurarPorta(host_slave, 9600, host_reply) == 1, "host set-up");
    interface_data *const host_instance = main_data;
    require(host_instance != NULL && callbackRec == host_reply, "host's objects after set-up");

    void *plugin = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (plugin == NULL) fprintf(stderr, "%s\n", dlerror());
    require(plugin != NULL, "dlopen plugin");
    int (*run)(const char *, int);
    *(void **)&run = dlsym(plugin, "plugin_run");
    require(run != NULL, "dlsym plugin_run");
    const int step = run(plugin_slave, plugin_master);
    if (step != 0) fprintf(stderr, "plugin step %d failed\n", step);
    require(step == 0, "the plugin's own instance");
    require(main_data == host_instance, "host's main_data kept while the plugin ran");
    require(callbackRec == host_reply, "host's callbackRec kept while the plugin ran");
    require(dlclose(plugin) == 0, "dlclose plugin");

    require(write_reply_frame(host_master, "host") == 0, "reply frame");
    require(wait_for_flag(&announced) == 4, "reply announced to the host's callback");
    unsigned char buf[16];
    require(KOVRA_ObterRetorno(buf, sizeof buf, 1) == 4 && memcmp(buf, "host", 4) == 0, "reply fetched");
    KOVRA_DestruirInterface();
    require(main_data == NULL, "host's main_data cleared at teardown");
    return 0;
}
