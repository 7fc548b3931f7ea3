/* SPDX-License-Identifier: MIT */
/* A host that reads libkovra's objects through copy relocations, and a
 * plugin loaded with RTLD_DEEPBIND that reads the library's own
 * definitions: both see the same instance, callback and paths, whoever
 * set the instance up. */
#define _DEFAULT_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "kovra.h"
#include "pty_pair.h"

/* Checks that a host and a plugin reading the library's objects at different addresses still see
   the same state. It first proves that the addresses differ, then sets up and tears down an
   instance from the host and another from the plugin, comparing both views after each step. Both
   instances use the same pty, whose master stays open throughout. Sanitizer builds return SKIPPED
   before any of this. */
#define SKIPPED 77

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
/* Does nothing when called: the test needs only its address, to compare with the callback the
   plugin reads. */
static void host_reply(int length) { (void)length; }

static void *symbol(void *plugin, const char *name) {
    void *found = dlsym(plugin, name);
    /* The symbol's name doubles as the failure text, so a plugin lacking a function is reported by
       that name. */
    require(found != NULL, name);
    return found;
}
#endif

int main(int argc, char **argv) {
    require(argc == 2, "usage: binding_deepbind PLUGIN");
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    (void)argv;
    puts("skipped: the sanitizers' run-time refuses RTLD_DEEPBIND");
    return SKIPPED;
#else
    int master = -1;
    char slave[64];
    require(open_pty_pair(&master, slave, sizeof slave) == 0, "pty");
    /* An array rather than a pointer to a literal, because mkdtemp replaces the X's in place; dir
       then holds the real name for rmdir. */
    char dir[] = "/tmp/kovra-deepbind-XXXXXX";
    require(mkdtemp(dir) != NULL && chdir(dir) == 0, "work directory");

    void *plugin = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL | RTLD_DEEPBIND);
    if (plugin == NULL) fprintf(stderr, "%s\n", dlerror());
    require(plugin != NULL, "dlopen plugin");
    const void *(*main_data_address)(void);
    interface_data *(*plugin_main_data)(void);
    kovra_callback (*plugin_callback)(void);
    const char *(*plugin_dev_x)(void);
    int (*plugin_internal_read_flag)(void);
    int (*plugin_set_up)(const char *);
    void (*plugin_tear_down)(void);
    /* POSIX's way of taking a function from dlsym in ISO C. */
    *(void **)&main_data_address = symbol(plugin, "plugin_main_data_address");
    *(void **)&plugin_main_data = symbol(plugin, "plugin_main_data");
    *(void **)&plugin_callback = symbol(plugin, "plugin_callback");
    *(void **)&plugin_dev_x = symbol(plugin, "plugin_dev_x");
    *(void **)&plugin_internal_read_flag = symbol(plugin, "plugin_internal_read_flag");
    *(void **)&plugin_set_up = symbol(plugin, "plugin_set_up");
    *(void **)&plugin_tear_down = symbol(plugin, "plugin_tear_down");
    require(main_data_address() != (const void *)&main_data,
            "the plugin reads another main_data than the host (else this shows nothing)");

    /* The host's instance, as the plugin sees it. */
    require(KOVRA_ConfigurarPorta(slave, 9600, host_reply) == 1, "host set-up");
    require(main_data != NULL && plugin_main_data() == main_data, "plugin sees the host's instance");
    require(plugin_callback() == host_reply, "plugin sees the host's callback");
    require(write(master, "\x06", 1) == 1, "byte on the line");
    /* The flag is cleared asynchronously after the byte arrives, so this polls up to 200 times, 5
       ms apart: about one second before the check below fails. */
    for (int i = 0; i < 200 && plugin_internal_read_flag() != 0; ++i) usleep(5000);
    require(internalreadFlag == 0 && plugin_internal_read_flag() == 0, "both see SIGIO");
    KOVRA_DestruirInterface();
    require(main_data == NULL && plugin_main_data() == NULL, "both see the teardown");

    /* Written to the work directory entered above, since the name is relative. Its only line is
       the slave's path, which int_read must load into DevX. */
    FILE *f = fopen("ports.ini", "w");
    require(f != NULL, "ports.ini");
    fprintf(f, "%s\n", slave);
    fclose(f);
    require(int_read() == 1, "int_read");
    require(strcmp(DevX, slave) == 0 && strcmp(plugin_dev_x(), slave) == 0, "both see DevX");

    /* The plugin's instance, as the host sees it. */
    require(plugin_set_up(slave) == 1, "plugin set-up");
    require(main_data != NULL && plugin_main_data() == main_data, "host sees the plugin's instance");
    /* The plugin passes a null callback, so host_reply from the first instance must not linger in
       either view. */
    require(callbackRec == NULL && plugin_callback() == NULL, "both see no callback");
    plugin_tear_down();
    require(main_data == NULL && plugin_main_data() == NULL, "both see the plugin's teardown");

    /* The plugin's function pointers are invalid from here on, so its teardown and the last
       comparison come first. */
    require(dlclose(plugin) == 0, "dlclose plugin");
    unlink("ports.ini");
    (void)chdir("/");
    /* rmdir removes only an empty directory, hence the unlink before it. */
    rmdir(dir);
    return 0;
#endif
}
