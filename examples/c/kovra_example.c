/* SPDX-License-Identifier: MIT */
/*
 * One exchange with the printer: configure, send a command, wait for the
 * reply callback, fetch the reply, tear down. Every result is checked.
 *
 *   kovra_example                 use KOVRA.ini (and ports.ini) as they are
 *   kovra_example DEVICE [TEXT]   first write ports.ini (COMX = DEVICE) and
 *                                 KOVRA.ini (COMX, 9600), then send TEXT
 *
 * Both files live in the current working directory. DEVICE may be relative
 * to it, and has at most 19 characters.
 *
 * Build:  cc kovra_example.c $(pkg-config --cflags --libs kovra)
 *    or:  the CMakeLists.txt beside this file (find_package(Kovra)).
 */
#define _POSIX_C_SOURCE 200809L

#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <kovra.h>

enum { kSpeed9600 = 0, kPortComX = 4, kReplyWaitSeconds = 10 };

/* The callback runs on the library's manager thread: it only records the
 * length and wakes main. */
static pthread_mutex_t reply_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t reply_ready;
static int announced_length;

static void on_reply(int length) {
    pthread_mutex_lock(&reply_lock);
    announced_length = length;
    pthread_cond_signal(&reply_ready);
    pthread_mutex_unlock(&reply_lock);
}

/* Waits for the callback; 0 when none came in time. */
static int wait_for_reply(int seconds) {
    struct timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += seconds;
    pthread_mutex_lock(&reply_lock);
    int rc = 0;
    while (announced_length == 0 && rc != ETIMEDOUT)
        rc = pthread_cond_timedwait(&reply_ready, &reply_lock, &deadline);
    const int length = announced_length;
    pthread_mutex_unlock(&reply_lock);
    return length;
}

/* ports.ini line 1 names the device behind COMX; KOVRA.ini selects COMX. */
static int write_settings(const char *device) {
    if (strlen(device) > 19) {
        fprintf(stderr, "device path longer than 19 characters: %s\n", device);
        return 0;
    }
    FILE *aliases = fopen("ports.ini", "w");
    if (aliases == NULL) {
        perror("ports.ini");
        return 0;
    }
    const int written = fprintf(aliases, "%s\n", device) > 0;
    if (fclose(aliases) != 0 || !written) {
        perror("ports.ini");
        return 0;
    }
    if (write_config(kPortComX, kSpeed9600) != 1) {
        fprintf(stderr, "KOVRA.ini could not be written\n");
        return 0;
    }
    return 1;
}

static void print_reply(const unsigned char *reply, int length) {
    printf("reply (%d bytes):", length);
    for (int i = 0; i < length; ++i) printf(" %02X", reply[i]);
    printf("\n");
}

int main(int argc, char **argv) {
    const char *command = argc > 2 ? argv[2] : "STATUS";
    printf("libkovra %d.%d.%d\n", KOVRA_VERSION_MAJOR, KOVRA_VERSION_MINOR, KOVRA_VERSION_PATCH);

    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&reply_ready, &attr);
    pthread_condattr_destroy(&attr);

    if (argc > 1 && !write_settings(argv[1])) return 1;

    if (KOVRA_ConfigurarInterface(on_reply) != 1) {
        fprintf(stderr, "KOVRA_ConfigurarInterface failed: check KOVRA.ini, ports.ini and the device\n");
        return 1;
    }
    /* The port's SIGIO goes to the library's own thread: this one's calls
     * are not interrupted by it. */

    int status = 1;
    if (KOVRA_EnviarComando(command) != 1) {
        fprintf(stderr, "the printer did not acknowledge \"%s\"\n", command);
    } else if (wait_for_reply(kReplyWaitSeconds) <= 0) {
        fprintf(stderr, "no reply within %d s\n", kReplyWaitSeconds);
    } else {
        unsigned char reply[LINK_BUFFER_SIZE];
        /* The payload is already waiting when the callback runs: 1 s is ample. */
        const int length = KOVRA_ObterRetorno(reply, (int)sizeof reply, 1);
        if (length <= 0) {
            fprintf(stderr, "KOVRA_ObterRetorno found no reply\n");
        } else {
            print_reply(reply, length);
            status = 0;
        }
    }

    KOVRA_DestruirInterface();  /* stops both threads; no callback after this */
    pthread_cond_destroy(&reply_ready);
    return status;
}
