/* SPDX-License-Identifier: MIT */
/* A pseudo-terminal pair for the binding tests: the library opens the slave. */
#ifndef KOVRA_TEST_PTY_PAIR_H
#define KOVRA_TEST_PTY_PAIR_H

/* Opens a pty; *master gets the master side, the slave's path goes to path
 * (size bytes). Returns 0, or -1 with a message on stderr. */
int open_pty_pair(int *master, char *path, unsigned long size);

/* Writes a reply frame carrying `payload` (no control bytes in it) to the
 * master, as the printer would. Returns 0, or -1. */
int write_reply_frame(int master, const char *payload);

/* Waits up to two seconds for *flag to become non-zero; returns it. */
int wait_for_flag(const volatile int *flag);

/* Reports a failed check and ends the process with status 1. */
void require(int ok, const char *what);

#endif
