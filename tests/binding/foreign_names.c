/* SPDX-License-Identifier: MIT */
/* An application that uses another library's objects of the same names as
 * libkovra's (that library comes first in lookup order) and reads them
 * through copy relocations. libkovra must keep to its own storage: the
 * other library's values stay as they were, and the link works. No kovra.h
 * here: its declarations would clash with the other library's. */
#define _DEFAULT_SOURCE
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "pty_pair.h"

int KOVRA_ConfigurarInterface(void (*callback)(int));
int KOVRA_ObterRetorno(unsigned char *buffer, int capacity, int timeout);
void KOVRA_DestruirInterface(void);

/* The other library's. */
extern long main_data;
extern char DevX[4];
extern void (*callbackRec)(int);
extern int internalreadFlag;
extern unsigned char ackNakFlag;
void (*foreign_callback_address(void))(int);

static volatile int announced;
static void on_reply(int length) { __atomic_store_n(&announced, length, __ATOMIC_RELEASE); }

int main(void) {
    int master = -1;
    char slave[64];
    require(open_pty_pair(&master, slave, sizeof slave) == 0, "pty");
    require(strlen(slave) > sizeof DevX, "a device path longer than the other library's DevX");

    char dir[] = "/tmp/kovra-foreign-XXXXXX";
    require(mkdtemp(dir) != NULL && chdir(dir) == 0, "work directory");
    FILE *f = fopen("ports.ini", "w");
    require(f != NULL, "ports.ini");
    fprintf(f, "%s\n/dev/null\n", slave);
    fclose(f);
    f = fopen("KOVRA.ini", "w");
    require(f != NULL, "KOVRA.ini");
    fputs("[PORTA]\n[COMX]\n\n[VELOCIDADE]\n[9600]\n", f);
    fclose(f);

    /* Set-up reads ports.ini into DevX, stores its instance and callback,
     * SIGIO comes, an ACK is recorded, a reply is delivered. */
    require(KOVRA_ConfigurarInterface(on_reply) == 1, "set-up");
    require(write(master, "\x06", 1) == 1, "ACK to the host");
    require(write_reply_frame(master, "hi") == 0, "reply frame");
    require(wait_for_flag(&announced) == 2, "reply announced to the library's callback");
    unsigned char buf[16];
    require(KOVRA_ObterRetorno(buf, sizeof buf, 1) == 2 && memcmp(buf, "hi", 2) == 0, "reply fetched");
    KOVRA_DestruirInterface();

    require(main_data == 42, "the other library's main_data untouched");
    require(strcmp(DevX, "abc") == 0, "the other library's DevX untouched");
    require(callbackRec == foreign_callback_address(), "the other library's callbackRec untouched");
    require(internalreadFlag == 7, "the other library's internalreadFlag untouched");
    require(ackNakFlag == 9, "the other library's ackNakFlag untouched");

    unlink("ports.ini");
    unlink("KOVRA.ini");
    (void)chdir("/");
    rmdir(dir);
    return 0;
}
