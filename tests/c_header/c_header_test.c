/* SPDX-License-Identifier: MIT */
/* The public header compiled as strict C11, and a C program calling into
 * libkovra.a. */
#define _POSIX_C_SOURCE 200809L

#include "kovra.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* Counted rather than ending the run, so one run reports all failed checks; main turns the count
   into the exit status. */
static int failures = 0;

static void check(int ok, const char *what) {
    if (!ok) {
        fprintf(stderr, "FAILED: %s\n", what);
        ++failures;
    }
}

static void write_text(const char *name, const char *text) {
    FILE *f = fopen(name, "w");
    if (f != NULL) {
        fputs(text, f);
        fclose(f);
    }
}

/* write_config creates the KOVRA.ini that the later checks read, so it has to come first. Index 0
   stands for COM1 and index 4 for 115200. */
static void settings_file(void) {
    static const char expected[] = "[PORTA]\n[COM1]\n\n[VELOCIDADE]\n[115200]\n";
    char bytes[64];
    char port[10];
    char speed[10];
    size_t n = 0;
    FILE *f;

    check(write_config(0, 4) == 1, "write_config(0, 4)");
    f = fopen("KOVRA.ini", "rb");
    if (f != NULL) {
        n = fread(bytes, 1, sizeof bytes, f);
        fclose(f);
    }
    /* If the file could not be opened, n is still 0 and the check fails. The buffer is larger than
       the 38 expected bytes, so surplus bytes in the file show up as a wrong length. */
    check(n == sizeof expected - 1 && memcmp(bytes, expected, n) == 0, "KOVRA.ini bytes");
    check(read_config_file(port, speed) == 1, "read_config_file");
    check(strcmp(port, "COM1") == 0 && strcmp(speed, "115200") == 0, "names read back");
    check(write_config(6, 0) == 0, "write_config refuses port 6");
}

static void port_alias_file(void) {
    /* The lines end in CR LF to check that the carriage return doesn't become part of a path. */
    write_text("ports.ini", "/dev/pts/9\r\n/dev/pts/10\r\n");
    check(int_read() == 1, "int_read");
    check(strcmp(DevX, "/dev/pts/9") == 0 && strcmp(DevY, "/dev/pts/10") == 0, "DevX, DevY");
}

static void frame_codec(void) {
    static const unsigned char payload[] = {0x2A, 0x34, 0x36};
    static const unsigned char frame[] = {0x02, 0x2A, 0x34, 0x36, 0x03, 0x99};
    /* Starts at -1 so that a call which leaves the length unset fails the check. */
    int length = -1;
    unsigned char *built = format_command(payload, (int)sizeof payload, &length);
    check(built != NULL && length == (int)sizeof frame && memcmp(built, frame, sizeof frame) == 0,
          "format_command");
    /* The caller owns the frame and releases it with free, which also accepts NULL. */
    free(built);
}

int main(void) {
    /* An array, not a pointer to a literal, because mkdtemp writes the final name over the X's. */
    char dir[] = "/tmp/kovra-c-header-XXXXXX";
    if (mkdtemp(dir) == NULL || chdir(dir) != 0) {
        perror("temporary directory");
        return 1;
    }
    settings_file();
    port_alias_file();
    frame_codec();
    check(KOVRA_EnviarByte('A', -1) == 0, "KOVRA_EnviarByte on -1");
    /* rmdir removes only an empty directory, so both files go first. */
    unlink("KOVRA.ini");
    unlink("ports.ini");
    if (chdir("/") != 0 || rmdir(dir) != 0) perror("cleaning up");
    return failures == 0 ? 0 : 1;
}
