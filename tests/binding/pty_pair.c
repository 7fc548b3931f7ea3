#define _GNU_SOURCE
#include "pty_pair.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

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
