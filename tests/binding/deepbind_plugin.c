/* SPDX-License-Identifier: MIT */
/* A plugin linked against libkovra.so and loaded with RTLD_DEEPBIND: its
 * references to the library's objects bind to the library's own
 * definitions, not to the main program's copies. */
#include "kovra.h"

const void *plugin_main_data_address(void) { return (const void *)&main_data; }
interface_data *plugin_main_data(void) { return main_data; }
kovra_callback plugin_callback(void) { return callbackRec; }
const char *plugin_dev_x(void) { return DevX; }
int plugin_internal_read_flag(void) { return internalreadFlag; }
int plugin_set_up(const char *device) { return KOVRA_ConfigurarPorta(device, 9600, 0); }
void plugin_tear_down(void) { KOVRA_DestruirInterface(); }
