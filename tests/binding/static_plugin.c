/* SPDX-License-Identifier: MIT */
/* A plugin that carries its own copy of libkovra (linked from libkovra.a,
 * whose names it does not export). Its instance, callback and objects are
 * its own; the host's stay the host's. */
#define _DEFAULT_SOURCE
#include <string.h>
#include <unistd.h>

#include "kovra.h"
#include "pty_pair.h"

static volatile int announced;
static void plugin_reply(int length) { __atomic_store_n(&announced, length, __ATOMIC_RELEASE); }

/* Sets up on `slave`, takes one reply from `master`, ends. 0, or the step
 * that failed. */
int plugin_run(const char *slave, int master) {
    if (main_data != NULL) return 1;
    if (KOVRA_ConfigurarPorta(slave, 9600, plugin_reply) != 1) return 2;
    if (main_data == NULL || callbackRec != plugin_reply) return 3;
    if (write_reply_frame(master, "plug") != 0) return 4;
    if (wait_for_flag(&announced) != 4) return 5;
    unsigned char buf[16];
    if (KOVRA_ObterRetorno(buf, sizeof buf, 1) != 4 || memcmp(buf, "plug", 4) != 0) return 6;
    KOVRA_DestruirInterface();
    return main_data == NULL ? 0 : 7;
}

/* Sets up on `slave` and leaves the instance open: 0, or 1. */
int plugin_open(const char *slave) { return KOVRA_ConfigurarPorta(slave, 9600, NULL) == 1 ? 0 : 1; }

void plugin_close(void) { KOVRA_DestruirInterface(); }
