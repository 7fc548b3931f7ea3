/* SPDX-License-Identifier: MIT */
#define _GNU_SOURCE
#include "pty_pair.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* Gives the tests a pseudo-terminal in place of a printer: they open a pair, write bytes or framed
   replies to the master, and wait for the library to react. */
int open_pty_pair(int *master, char *path, unsigned long size) {
    int m = posix_openpt(O_RDWR | O_NOCTTY);
    if (m < 0 || grantpt(m) != 0 || unlockpt(m) != 0 || ptsname_r(m, path, size) != 0) {
        perror("pty");
        return -1;
    }
    *master = m;
    return 0;
}

void require(int ok, const char *what) {
    if (ok) return;
    fprintf(stderr, "failed: %s\n", what);
    exit(1);
}

int write_reply_frame(int master, const char *payload) {
    unsigned char frame[128];
    const size_t n = strlen(payload);
    if (n + 3 > sizeof frame) return -1;
    frame[0] = 0x02;
    memcpy(frame + 1, payload, n);
    frame[n + 1] = 0x03;
    unsigned sum = 0;
    /* The sum covers both marker bytes and keeps its low eight bits: "hi" gives 2+104+105+3 = 214. */
    for (size_t i = 0; i < n + 2; ++i) sum += frame[i];
    frame[n + 2] = (unsigned char)sum;
    return write(master, frame, n + 3) == (ssize_t)(n + 3) ? 0 : -1;
}

int wait_for_flag(const volatile int *flag) {
    /* Polls for about two seconds; a result of 0 means that the flag was never seen set. */
    for (int i = 0; i < 400; ++i) {
        const int value = __atomic_load_n(flag, __ATOMIC_ACQUIRE);
        if (value != 0) return value;
        usleep(5000);
    }
    return 0;
}
