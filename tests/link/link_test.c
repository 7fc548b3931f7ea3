/* SPDX-License-Identifier: MIT */
/* The link API as a C application uses it. One case per run:
 * link_test CASE. Printers are virtual_printer processes, or pseudo-terminals
 * this test plays the printer on; every process it starts dies with it. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "kovra.h"

/* ---- Checks and clocks ------------------------------------------------ */

static void check(int ok, const char *format, ...) {
    if (ok) return;
    va_list args;
    va_start(args, format);
    fputs("FAILED: ", stderr);
    vfprintf(stderr, format, args);
    va_end(args);
    fprintf(stderr, " (errno %d, last reason: %s)\n", KOVRA_UltimoErrno(), KOVRA_UltimoErro());
    exit(1);
}

static long long now_ms(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

static void nap_ms(int ms) {
    const struct timespec t = {ms / 1000, (long)(ms % 1000) * 1000000L};
    nanosleep(&t, NULL);
}

/* Waits up to two seconds for *value to reach at least `want`. */
static int wait_for_count(atomic_int *value, int want) {
    const long long until = now_ms() + 2000;
    while (atomic_load(value) < want && now_ms() < until) nap_ms(1);
    return atomic_load(value);
}

/* Waits until thread `tid` sleeps in the kernel (inside the call it was
 * about to make), at most two seconds. */
static void wait_until_blocked(pid_t tid) {
    char path[64], stat[256];
    snprintf(path, sizeof path, "/proc/self/task/%d/stat", (int)tid);
    const long long until = now_ms() + 2000;
    while (now_ms() < until) {
        FILE *f = fopen(path, "r");
        check(f != NULL, "open %s", path);
        const size_t n = fread(stat, 1, sizeof stat - 1, f);
        fclose(f);
        stat[n] = '\0';
        const char *state = strrchr(stat, ')');
        if (state != NULL && state[1] == ' ' && state[2] == 'S') return;
        nap_ms(1);
    }
    check(0, "thread %d never blocked", (int)tid);
}

static pid_t thread_id(void) { return (pid_t)syscall(SYS_gettid); }

/* ---- virtual_printer processes ----------------------------------------- */

#define MAX_PRINTERS 8
static pid_t g_printers[MAX_PRINTERS];
static int g_printer_count;

static void end_printers(void) {
    for (int i = 0; i < g_printer_count; ++i) {
        if (g_printers[i] <= 0) continue;
        kill(g_printers[i], SIGKILL);
        waitpid(g_printers[i], NULL, 0);
    }
}

/* Starts a printer that echoes every frame as its reply, with faults when
 * `chaos_seed` is given; its pseudo-terminal's path goes to `path`. */
static pid_t start_printer(const char *chaos_seed, char *path, size_t size) {
    check(g_printer_count < MAX_PRINTERS, "too many printers");
    int out[2];
    check(pipe2(out, O_CLOEXEC) == 0, "pipe");
    const pid_t parent = getpid();
    const pid_t pid = fork();
    check(pid >= 0, "fork");
    if (pid == 0) {
        /* Dies with the test, whichever way it ends. */
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(127);
        dup2(out[1], STDOUT_FILENO);
        const int null = open("/dev/null", O_WRONLY);
        if (null >= 0) dup2(null, STDERR_FILENO);
        /* Faults that keep one reply per frame: no silence, no split or cut
         * replies. A broken reply frame is NAKed and sent again. */
        if (chaos_seed != NULL)
            execl(KOVRA_VIRTUAL_PRINTER, "virtual_printer", "--reply", "echo", "--chaos", chaos_seed,
                  "--chaos-rates", "nak=0.08,noise=0.05,drop=0.02,flip=0.02,dup_ack=0.05,repeat=0.1",
                  (char *)NULL);
        else
            execl(KOVRA_VIRTUAL_PRINTER, "virtual_printer", "--reply", "echo", (char *)NULL);
        _exit(127);
    }
    g_printers[g_printer_count++] = pid;
    close(out[1]);
    size_t at = 0;
    char c;
    while (at + 1 < size && read(out[0], &c, 1) == 1 && c != '\n') path[at++] = c;
    path[at] = '\0';
    close(out[0]);
    check(at > 0, "virtual_printer printed no path");
    return pid;
}

/* ---- A printer played by the test on a pseudo-terminal ------------------- */

typedef struct {
    int master;
    char path[64];
    pthread_t thread;
    int serving;
    atomic_int stop;
    atomic_int frames;
    int together; /* ACK and reply in one write, as a printer that answers at once */
} pty_printer;

static void open_pty(pty_printer *p) {
    memset(p, 0, sizeof *p);
    p->master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    check(p->master >= 0 && grantpt(p->master) == 0 && unlockpt(p->master) == 0, "pseudo-terminal");
    check(ptsname_r(p->master, p->path, sizeof p->path) == 0, "ptsname");
}

static unsigned char frame_sum(const unsigned char *bytes, size_t n) {
    unsigned sum = 0;
    for (size_t i = 0; i < n; ++i) sum += bytes[i];
    return (unsigned char)sum;
}

/* A reply frame of `payload` (no control bytes in it), after `before`
 * (0 for nothing) in the same write. */
static void write_reply(int master, unsigned char before, const char *payload) {
    unsigned char bytes[257];
    const size_t n = strlen(payload);
    unsigned char *frame = bytes + (before != 0);
    bytes[0] = before;
    frame[0] = KOVRA_STX;
    memcpy(frame + 1, payload, n);
    frame[n + 1] = KOVRA_ETX;
    frame[n + 2] = frame_sum(frame, n + 2);
    const ssize_t all = (ssize_t)(n + 3 + (before != 0));
    check(write(master, bytes, (size_t)all) == all, "write a reply frame");
}

/* Reads one frame of the host's (skipping its ACKs) into `payload`, waiting
 * up to timeout_ms for it to begin. A frame once begun is read to its end,
 * however long this thread is held up meanwhile. */
static int read_frame(int master, char *payload, size_t size, int timeout_ms) {
    size_t n = 0;
    int in_frame = 0, sum_next = 0;
    const long long until = now_ms() + timeout_ms;
    for (;;) {
        struct pollfd p = {master, POLLIN, 0};
        const long long left = in_frame ? 10000 : until - now_ms();
        if (left <= 0 || poll(&p, 1, (int)left) <= 0) return -1;
        unsigned char b;
        if (read(master, &b, 1) != 1) return -1;
        if (sum_next) {
            payload[n] = '\0';
            return (int)n;
        }
        if (!in_frame) {
            in_frame = b == KOVRA_STX;
        } else if (b == KOVRA_ETX) {
            sum_next = 1;
        } else if (n + 1 < size) {
            payload[n++] = (char)b;
        }
    }
}

/* Answers every frame with ACK and a reply of the same payload. */
static void *serve_pty(void *arg) {
    pty_printer *p = arg;
    char payload[256];
    const unsigned char ack = KOVRA_ACK;
    while (!atomic_load(&p->stop)) {
        if (read_frame(p->master, payload, sizeof payload, 50) < 0) continue;
        if (p->together) {
            write_reply(p->master, ack, payload);
        } else {
            if (write(p->master, &ack, 1) != 1) break;
            write_reply(p->master, 0, payload);
        }
        atomic_fetch_add(&p->frames, 1);
    }
    return NULL;
}

static void start_serving(pty_printer *p) {
    check(pthread_create(&p->thread, NULL, serve_pty, p) == 0, "printer thread");
    p->serving = 1;
}

static void close_pty(pty_printer *p) {
    if (p->serving) {
        atomic_store(&p->stop, 1);
        pthread_join(p->thread, NULL);
    }
    close(p->master);
}

/* ---- What the application keeps per link -------------------------------- */

typedef struct {
    atomic_int id;
    int index;
    atomic_int replies;    /* on_reply with length > 0 */
    atomic_int endings;    /* on_reply with length < 0 */
    atomic_int last_end;
    atomic_int bad_calls;  /* on_reply with another link's handle */
    atomic_int sent;
    atomic_int fetched;
} link_ctx;

static void count_reply(void *user, int link, int length) {
    link_ctx *ctx = user;
    if (link != atomic_load(&ctx->id)) atomic_fetch_add(&ctx->bad_calls, 1);
    if (length > 0) {
        atomic_fetch_add(&ctx->replies, 1);
    } else {
        atomic_store(&ctx->last_end, length);
        atomic_fetch_add(&ctx->endings, 1);
    }
}

static int open_link(const char *path, kovra_on_reply on_reply, link_ctx *ctx) {
    const int id = KOVRA_Abrir(path, 115200, on_reply, ctx);
    check(id > 0, "KOVRA_Abrir %s", path);
    if (ctx) atomic_store(&ctx->id, id);
    return id;
}

/* One exchange on a link: the send (again after three NAKs, which faults
 * may cause) and one fetch, whose reply must carry `payload`'s link tag. */
static void exchange(link_ctx *ctx, const char *payload) {
    const int id = atomic_load(&ctx->id);
    int sent = 0;
    for (int attempt = 0; attempt < 5 && !sent; ++attempt) {
        sent = KOVRA_Enviar(id, (const unsigned char *)payload, (int)strlen(payload));
        check(sent || errno == EPROTO, "KOVRA_Enviar on link %d", id);
    }
    check(sent, "KOVRA_Enviar on link %d: five times three NAKs", id);
    atomic_fetch_add(&ctx->sent, 1);
    unsigned char reply[LINK_BUFFER_SIZE];
    const int n = KOVRA_ObterResposta(id, reply, sizeof reply, 5000);
    check(n == (int)strlen(payload), "one whole reply per fetch on link %d (got %d bytes)", id, n);
    char tag[8];
    snprintf(tag, sizeof tag, "L%02d", ctx->index);
    check(memcmp(reply, tag, 3) == 0, "the reply %.*s reached link %s", n, (const char *)reply, tag);
    atomic_fetch_add(&ctx->fetched, 1);
}

/* ---- The cases ----------------------------------------------------------- */

typedef struct {
    link_ctx *links;
    int link_count;
    int thread;
    int exchanges;
} worker_arg;

static void *exchange_across(void *arg) {
    const worker_arg *w = arg;
    for (int i = 0; i < w->exchanges; ++i) {
        link_ctx *ctx = &w->links[(w->thread + i) % w->link_count];
        char payload[32];
        snprintf(payload, sizeof payload, "L%02dT%dI%03d", ctx->index, w->thread, i);
        exchange(ctx, payload);
    }
    return NULL;
}

/* Several links, each on a printer with faults of its own, four threads
 * sending and fetching across them. */
static void links_under_load(int link_count, int exchanges_per_thread) {
    enum { kThreads = 4 };
    link_ctx links[MAX_PRINTERS];
    memset(links, 0, sizeof links);
    for (int i = 0; i < link_count; ++i) {
        char path[64], seed[16];
        snprintf(seed, sizeof seed, "%d", 1000 + i);
        start_printer(seed, path, sizeof path);
        links[i].index = i;
        open_link(path, count_reply, &links[i]);
    }
    pthread_t threads[kThreads];
    worker_arg args[kThreads];
    for (int t = 0; t < kThreads; ++t) {
        args[t] = (worker_arg){links, link_count, t, exchanges_per_thread};
        check(pthread_create(&threads[t], NULL, exchange_across, &args[t]) == 0, "worker");
    }
    for (int t = 0; t < kThreads; ++t) pthread_join(threads[t], NULL);
    for (int i = 0; i < link_count; ++i) {
        const int id = atomic_load(&links[i].id);
        const int fetched = atomic_load(&links[i].fetched);
        check(fetched == atomic_load(&links[i].sent), "link %d: as many replies as sends", id);
        check(wait_for_count(&links[i].replies, fetched) == fetched, "link %d: one on_reply per reply", id);
        check(atomic_load(&links[i].bad_calls) == 0 && atomic_load(&links[i].endings) == 0,
              "link %d: on_reply with its own handle and user, no ending", id);
        unsigned char extra[LINK_BUFFER_SIZE];
        check(KOVRA_ObterResposta(id, extra, sizeof extra, 0) == 0 && errno == EAGAIN,
              "link %d: no reply left over", id);
        check(KOVRA_Fechar(id) == 1, "KOVRA_Fechar %d", id);
    }
}

static void case_two_links(void) { links_under_load(2, 40); }
static void case_eight_links(void) { links_under_load(8, 24); }

typedef struct {
    int id;
    int timeout_ms;
    atomic_int tid;
    int result;
    int error_number;
    long long returned_at;
} waiting_call;

static void *fetch_and_wait(void *arg) {
    waiting_call *c = arg;
    unsigned char reply[LINK_BUFFER_SIZE];
    atomic_store(&c->tid, thread_id());
    c->result = KOVRA_ObterResposta(c->id, reply, sizeof reply, c->timeout_ms);
    c->error_number = errno;
    c->returned_at = now_ms();
    return NULL;
}

static void *send_and_wait(void *arg) {
    waiting_call *c = arg;
    atomic_store(&c->tid, thread_id());
    c->result = KOVRA_Enviar(c->id, (const unsigned char *)"L00", 3);
    c->error_number = errno;
    c->returned_at = now_ms();
    return NULL;
}

static pid_t started_thread(waiting_call *c) {
    const long long until = now_ms() + 2000;
    while (atomic_load(&c->tid) == 0 && now_ms() < until) nap_ms(1);
    return atomic_load(&c->tid);
}

/* The printer is killed while a fetch waits: the fetch ends with EIO within
 * 100 ms, on_reply hears -EIO once, and the link fails until closed. */
static void case_hang_up(void) {
    char path[64];
    const pid_t printer = start_printer(NULL, path, sizeof path);
    link_ctx ctx;
    memset(&ctx, 0, sizeof ctx);
    const int id = open_link(path, count_reply, &ctx);
    exchange(&ctx, "L00first");
    waiting_call call = {.id = id, .timeout_ms = -1};
    pthread_t t;
    check(pthread_create(&t, NULL, fetch_and_wait, &call) == 0, "fetch thread");
    wait_until_blocked(started_thread(&call));
    const long long killed_at = now_ms();
    check(kill(printer, SIGKILL) == 0, "kill the printer");
    pthread_join(t, NULL);
    check(call.result == 0 && call.error_number == EIO, "the waiting fetch ends with EIO (%d)", call.error_number);
    check(call.returned_at - killed_at < 100, "within 100 ms (%lld ms)", call.returned_at - killed_at);
    check(wait_for_count(&ctx.endings, 1) == 1 && atomic_load(&ctx.last_end) == -EIO, "on_reply gets -EIO");
    unsigned char reply[16];
    check(KOVRA_ObterResposta(id, reply, sizeof reply, 1000) == 0 && errno == EIO, "later fetches: EIO");
    check(KOVRA_Enviar(id, reply, 1) == 0 && errno == EIO, "sends: EIO");
    check(KOVRA_Fechar(id) == 1, "close after the hang-up");
    check(atomic_load(&ctx.endings) == 1, "-EIO delivered once");
}

/* A fetch or a send waiting on another thread ends within 100 ms with
 * ECANCELED when the link is closed. */
static void close_during(void *(*call_fn)(void *)) {
    pty_printer p;
    open_pty(&p);
    waiting_call call = {.id = open_link(p.path, NULL, NULL), .timeout_ms = -1};
    pthread_t t;
    check(pthread_create(&t, NULL, call_fn, &call) == 0, "call thread");
    if (call_fn == send_and_wait) {
        char payload[16];
        check(read_frame(p.master, payload, sizeof payload, 2000) == 3, "the send's frame on the line");
    }
    wait_until_blocked(started_thread(&call));
    const long long closed_at = now_ms();
    check(KOVRA_Fechar(call.id) == 1, "KOVRA_Fechar");
    pthread_join(t, NULL);
    check(call.result == 0 && call.error_number == ECANCELED, "the waiting call ends with ECANCELED (%d)",
          call.error_number);
    check(call.returned_at - closed_at < 100, "within 100 ms (%lld ms)", call.returned_at - closed_at);
    close_pty(&p);
}

static void case_close_during_fetch(void) { close_during(fetch_and_wait); }
static void case_close_during_send(void) { close_during(send_and_wait); }

typedef struct {
    link_ctx link;
    atomic_int close_result;
    atomic_int close_errno;
    atomic_int in_callback;
    atomic_int callbacks_done;
    int sleep_ms;
} callback_ctx;

static void close_own_link(void *user, int link, int length) {
    callback_ctx *c = user;
    if (length <= 0) return;
    const int r = KOVRA_Fechar(link);
    atomic_store(&c->close_errno, errno);
    atomic_store(&c->close_result, r + 1);
}

static void *send_once(void *arg) {
    const int id = *(const int *)arg;
    (void)KOVRA_Enviar(id, (const unsigned char *)"L00", 3);
    return NULL;
}

/* KOVRA_Fechar from the link's own on_reply: it returns 1, the handle is
 * gone at once, and the close finishes when the callback returns (the port
 * is free again). */
static void case_close_inside_on_reply(void) {
    pty_printer p;
    open_pty(&p);
    start_serving(&p);
    callback_ctx c;
    memset(&c, 0, sizeof c);
    int id = KOVRA_Abrir(p.path, 9600, close_own_link, &c);
    check(id > 0, "KOVRA_Abrir");
    pthread_t t;
    check(pthread_create(&t, NULL, send_once, &id) == 0, "send thread");
    pthread_join(t, NULL);
    check(wait_for_count(&c.close_result, 1) == 2, "KOVRA_Fechar from on_reply returns 1 (errno %d)",
          atomic_load(&c.close_errno));
    check(KOVRA_Enviar(id, (const unsigned char *)"x", 1) == 0 && errno == EBADF, "the handle is gone");
    int again = 0;
    for (const long long until = now_ms() + 2000; again == 0 && now_ms() < until; nap_ms(1))
        again = KOVRA_Abrir(p.path, 9600, NULL, NULL);
    check(again > id, "the close finished: the port opens again");
    check(KOVRA_Fechar(again) == 1, "KOVRA_Fechar");
    close_pty(&p);
}

static void sleepy_reply(void *user, int link, int length) {
    callback_ctx *c = user;
    (void)link;
    if (length <= 0) return;
    atomic_store(&c->in_callback, 1);
    nap_ms(c->sleep_ms);
    atomic_store(&c->in_callback, 0);
    atomic_fetch_add(&c->callbacks_done, 1);
}

/* A callback sleeps while KOVRA_Fechar runs on another thread: the close
 * returns after it, and no reply that came meanwhile is announced. */
static void case_no_callback_after_close(void) {
    pty_printer p;
    open_pty(&p);
    callback_ctx c;
    memset(&c, 0, sizeof c);
    c.sleep_ms = 200;
    const int id = KOVRA_Abrir(p.path, 9600, sleepy_reply, &c);
    check(id > 0, "KOVRA_Abrir");
    write_reply(p.master, 0, "one");
    wait_for_count(&c.in_callback, 1);
    check(atomic_load(&c.in_callback) == 1, "the callback runs");
    write_reply(p.master, 0, "two");
    write_reply(p.master, 0, "three");
    check(KOVRA_Fechar(id) == 1, "KOVRA_Fechar");
    check(atomic_load(&c.in_callback) == 0 && atomic_load(&c.callbacks_done) == 1,
          "no callback runs once KOVRA_Fechar has returned (%d done)", atomic_load(&c.callbacks_done));
    close_pty(&p);
}

/* Closed and unknown handles fail with EBADF and never reach a newer link;
 * opening fails with the reason. */
static void case_stale_and_unknown(void) {
    pty_printer p;
    open_pty(&p);
    const int id = open_link(p.path, NULL, NULL);
    unsigned char buf[8];
    const int unknown[] = {0, -1, id + 1000};
    for (size_t i = 0; i < sizeof unknown / sizeof unknown[0]; ++i) {
        check(KOVRA_Enviar(unknown[i], buf, 1) == 0 && errno == EBADF, "send on %d", unknown[i]);
        check(KOVRA_ObterResposta(unknown[i], buf, sizeof buf, 0) == 0 && errno == EBADF, "fetch on %d",
              unknown[i]);
        check(KOVRA_Fechar(unknown[i]) == 0 && errno == EBADF && KOVRA_UltimoErrno() == EBADF, "close %d",
              unknown[i]);
    }
    check(KOVRA_Abrir(p.path, 9600, NULL, NULL) == 0 && errno == EBUSY, "a held port: EBUSY");
    check(KOVRA_Fechar(id) == 1, "KOVRA_Fechar");
    check(KOVRA_Fechar(id) == 0 && errno == EBADF, "a second close: EBADF");
    const int newer = open_link(p.path, NULL, NULL);
    check(newer > id, "handles are never reused (%d after %d)", newer, id);
    check(KOVRA_Enviar(id, buf, 1) == 0 && errno == EBADF, "the old handle stays dead");
    check(KOVRA_ObterResposta(id, buf, sizeof buf, -1) == 0 && errno == EBADF, "even for a waiting fetch");
    check(KOVRA_Fechar(id) == 0 && errno == EBADF && KOVRA_Fechar(newer) == 1, "the newer link is untouched");
    struct {
        const char *device;
        int baud;
        int error_number;
    } bad[] = {{p.path, 4800, EINVAL}, {"/nonexistent/tty", 9600, ENOENT}, {"", 9600, ENOENT},
               {"/dev/null", 9600, ENOTTY}};
    for (size_t i = 0; i < sizeof bad / sizeof bad[0]; ++i) {
        errno = 0;
        check(KOVRA_Abrir(bad[i].device, bad[i].baud, NULL, NULL) == 0 && errno == bad[i].error_number &&
                  KOVRA_UltimoErrno() == bad[i].error_number && KOVRA_UltimoErro()[0] != '\0',
              "KOVRA_Abrir(\"%s\", %d): errno %d", bad[i].device, bad[i].baud, bad[i].error_number);
    }
    close_pty(&p);
}

/* A buffer too small leaves the reply first in line; each fetch takes one
 * whole reply. */
static void case_message_size(void) {
    pty_printer p;
    open_pty(&p);
    const int id = open_link(p.path, NULL, NULL);
    write_reply(p.master, 0, "0123456789");
    write_reply(p.master, 0, "abc");
    unsigned char buf[64];
    check(KOVRA_ObterResposta(id, buf, 5, 2000) == 0 && errno == EMSGSIZE, "too small: EMSGSIZE");
    check(KOVRA_ObterResposta(id, buf, 10, 0) == 10 && memcmp(buf, "0123456789", 10) == 0, "the same reply");
    check(KOVRA_ObterResposta(id, buf, sizeof buf, 2000) == 3 && memcmp(buf, "abc", 3) == 0, "then the next");
    check(KOVRA_ObterResposta(id, buf, sizeof buf, 0) == 0 && errno == EAGAIN, "then none");
    check(KOVRA_ObterResposta(id, buf, sizeof buf, 20) == 0 && errno == EAGAIN, "none within 20 ms");
    check(KOVRA_ObterResposta(id, buf, sizeof buf, -2) == 0 && errno == EINVAL, "a timeout below -1");
    check(KOVRA_Fechar(id) == 1, "KOVRA_Fechar");
    close_pty(&p);
}

static atomic_int g_instance_replies;
static void instance_callback(int length) {
    if (length > 0) atomic_fetch_add(&g_instance_replies, 1);
}

/* The interface instance and a link open side by side, each with its own
 * replies. */
static void case_beside_the_instance(void) {
    pty_printer for_instance, for_link;
    open_pty(&for_instance);
    open_pty(&for_link);
    start_serving(&for_instance);
    start_serving(&for_link);
    check(KOVRA_ConfigurarPorta(for_instance.path, 9600, instance_callback) == 1, "the instance");
    link_ctx ctx;
    memset(&ctx, 0, sizeof ctx);
    open_link(for_link.path, count_reply, &ctx);
    for (int round = 0; round < 3; ++round) {
        check(KOVRA_EnviarComando("INSTANCE") == 1, "the instance's send");
        exchange(&ctx, "L00link");
        unsigned char buf[LINK_BUFFER_SIZE];
        check(KOVRA_ObterRetorno(buf, sizeof buf, 2) == 8 && memcmp(buf, "INSTANCE", 8) == 0,
              "the instance's reply in its pipe");
    }
    check(wait_for_count(&g_instance_replies, 3) == 3 && wait_for_count(&ctx.replies, 3) == 3,
          "each callback hears its own replies");
    KOVRA_DestruirInterface();
    exchange(&ctx, "L00after");
    check(KOVRA_Fechar(atomic_load(&ctx.id)) == 1, "KOVRA_Fechar");
    close_pty(&for_instance);
    close_pty(&for_link);
}

static atomic_int g_sigio;
static void count_sigio(int signal_number) {
    (void)signal_number;
    atomic_fetch_add(&g_sigio, 1);
}

/* A link raises no signal and touches none of the instance's globals. */
static void case_no_signal(void) {
    struct sigaction mine, now;
    memset(&mine, 0, sizeof mine);
    mine.sa_handler = count_sigio;
    sigemptyset(&mine.sa_mask);
    mine.sa_flags = SA_RESTART;
    check(sigaction(SIGIO, &mine, NULL) == 0, "sigaction");
    pty_printer p;
    open_pty(&p);
    start_serving(&p);
    link_ctx ctx;
    memset(&ctx, 0, sizeof ctx);
    const int id = open_link(p.path, count_reply, &ctx);
    for (int i = 0; i < 5; ++i) exchange(&ctx, "L00quiet");
    /* Every descriptor of the process on the link's device. */
    int seen = 0;
    for (int fd = 0; fd < 1024; ++fd) {
        char link_path[64], target[64];
        snprintf(link_path, sizeof link_path, "/proc/self/fd/%d", fd);
        const ssize_t n = readlink(link_path, target, sizeof target - 1);
        if (n <= 0) continue;
        target[n] = '\0';
        if (strcmp(target, p.path) != 0) continue;
        ++seen;
        check((fcntl(fd, F_GETFL) & O_ASYNC) == 0, "descriptor %d of the port without O_ASYNC", fd);
        check(fcntl(fd, F_GETOWN) == 0, "descriptor %d of the port without a signal owner", fd);
    }
    check(seen > 0, "the link's port found among the descriptors");
    check(sigaction(SIGIO, NULL, &now) == 0 && now.sa_handler == count_sigio && (now.sa_flags & SA_RESTART),
          "the SIGIO action is the application's");
    check(atomic_load(&g_sigio) == 0, "no SIGIO");
    check(main_data == NULL && callbackRec == NULL && ackNakFlag == 0 &&
              __atomic_load_n(&internalreadFlag, __ATOMIC_RELAXED) == 1,
          "the instance's globals untouched");
    check(KOVRA_Fechar(id) == 1, "KOVRA_Fechar");
    close_pty(&p);
}

/* Without on_reply, a reply that came in one write with its ACK can be
 * fetched with one look as soon as the send returns, every time: the
 * library is idle again before the send before wakes. */
static void case_reply_with_its_ack(void) {
    pty_printer p;
    open_pty(&p);
    p.together = 1;
    start_serving(&p);
    const int id = KOVRA_Abrir(p.path, 115200, NULL, NULL);
    check(id > 0, "KOVRA_Abrir %s", p.path);
    for (int i = 0; i < 300; ++i) {
        char payload[16];
        snprintf(payload, sizeof payload, "R%d", i);
        check(KOVRA_Enviar(id, (const unsigned char *)payload, (int)strlen(payload)) == 1, "send %d", i);
        unsigned char reply[LINK_BUFFER_SIZE];
        const int n = KOVRA_ObterResposta(id, reply, sizeof reply, 0);
        check(n == (int)strlen(payload) && memcmp(reply, payload, (size_t)n) == 0,
              "round %d: the reply at the first look (got %d bytes)", i, n);
    }
    check(KOVRA_Fechar(id) == 1, "KOVRA_Fechar");
    close_pty(&p);
}

static const struct {
    const char *name;
    void (*run)(void);
} kCases[] = {
    {"two_links", case_two_links},
    {"eight_links", case_eight_links},
    {"hang_up", case_hang_up},
    {"close_during_fetch", case_close_during_fetch},
    {"close_during_send", case_close_during_send},
    {"close_inside_on_reply", case_close_inside_on_reply},
    {"no_callback_after_close", case_no_callback_after_close},
    {"stale_and_unknown", case_stale_and_unknown},
    {"message_size", case_message_size},
    {"beside_the_instance", case_beside_the_instance},
    {"no_signal", case_no_signal},
    {"reply_with_its_ack", case_reply_with_its_ack},
};

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: link_test CASE\n");
        return 2;
    }
    atexit(end_printers);
    for (size_t i = 0; i < sizeof kCases / sizeof kCases[0]; ++i) {
        if (strcmp(argv[1], kCases[i].name) != 0) continue;
        kCases[i].run();
        return 0;
    }
    fprintf(stderr, "unknown case %s\n", argv[1]);
    return 2;
}
