/* A pseudo-terminal pair for the binding tests: the library opens the slave. */
#ifndef KOVRA_TEST_PTY_PAIR_H
#define KOVRA_TEST_PTY_PAIR_H

/* Opens a pty; *master gets the master side, the slave's path goes to path
 * (size bytes). Returns 0, or -1 with a message on stderr. */
int open_pty_pair(int *master, char *path, unsigned long size);

/* Reports a failed check and ends the process with status 1. */
void require(int ok, const char *what);

#endif
