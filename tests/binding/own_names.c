/* SPDX-License-Identifier: MIT */
/* An application that defines, for its own use, functions and objects with
 * the names the library exports. The library must neither call them nor
 * write into them, and must work as usual. No kovra.h here: its
 * declarations would clash with the application's own. */
#define _DEFAULT_SOURCE
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "pty_pair.h"

int KOVRA_ConfigurarPorta(const char *device, int baud, void (*callback)(int));
int KOVRA_ConfigurarInterface(void (*callback)(int));
int KOVRA_EnviarComando(const char *text);
void KOVRA_DestruirInterface(void);

/* The application's own, same names as the library's. */
char DevX[8] = "mine";
long main_data = 42;
int internalreadFlag = 7;
unsigned char ackNakFlag = 9;
int read_config_file(char *port, char *speed) {
    (void)port;
    (void)speed;
    return -1;
}
char int_read(void) { return -1; }
int enviar_dados(const unsigned char *payload, int length) {
    (void)payload;
    (void)length;
    return 0;
}

int main(void) {
    int master = -1;
    char slave[64];
    require(open_pty_pair(&master, slave, sizeof slave) == 0, "pty");

    char dir[] = "/tmp/kovra-own-names-XXXXXX";
    require(mkdtemp(dir) != NULL && chdir(dir) == 0, "work directory");
    FILE *f = fopen("ports.ini", "w");
    require(f != NULL, "ports.ini");
    fprintf(f, "%s\n", slave);
    fclose(f);
    f = fopen("KOVRA.ini", "w");
    require(f != NULL, "KOVRA.ini");
    fputs("[PORTA]\n[COMX]\n\n[VELOCIDADE]\n[9600]\n", f);
    fclose(f);

    require(KOVRA_ConfigurarInterface(NULL) == 1, "set-up with valid settings");
    /* An ACK from the printer: the send is judged by the library's own flag. */
    require(write(master, "\x06", 1) == 1, "write ACK");
    usleep(100 * 1000);
    KOVRA_DestruirInterface();

    require(strcmp(DevX, "mine") == 0, "DevX untouched");
    require(main_data == 42, "main_data untouched");
    require(internalreadFlag == 7, "internalreadFlag untouched (SIGIO came)");
    require(ackNakFlag == 9, "ackNakFlag untouched");

    unlink("ports.ini");
    unlink("KOVRA.ini");
    (void)chdir("/");
    rmdir(dir);
    return 0;
}
