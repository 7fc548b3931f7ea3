/* SPDX-License-Identifier: MIT */
/*
 * libkovra: talk to a fiscal printer (ECF) over an RS-232 line.
 *
 * One public header, valid C and C++, and the one home of the library's
 * contract: what each function does and returns, the errno of each failure,
 * how calls behave across threads and when a link ends, and since which
 * version each name exists (@since). docs/ explains it and shows it at
 * work (docs/reference.md indexes it, with the reasons KOVRA_UltimoErro
 * gives); where a document and this header differ, the header holds.
 *
 * The groups, in this order:
 *   kovra_conventions  results, errno and the reason; versions; indices
 *   kovra_threads      threads, ending (ECANCELED), callbacks, signals,
 *                      fork, exit and unloading
 *   kovra_trace        the wire trace (KOVRA_TRACE)
 *   kovra_globals      the exported globals (the interface instance's)
 *   kovra_direct       direct port access
 *   kovra_instance     the interface instance, one per process
 *   kovra_diagnostics  the reason, the errno and the version
 *   kovra_links        links: any number, one per port
 *   kovra_detection    detection (the full scan)
 *   kovra_portlist     the port list and fast detection
 *   kovra_engine       the link engine: codec, settings files, thread
 *                      routines (for tests and tools)
 */

/**
 * @defgroup kovra_conventions Conventions
 * @{
 *  - Every function reports through its result. A failed call also sets
 *    errno to its cause and records, for the calling thread, a one-line
 *    reason (KOVRA_UltimoErro) and the errno (KOVRA_UltimoErrno). A
 *    successful call leaves errno and both records as they were, whatever
 *    system calls it made inside. The errno values each function names
 *    below are the causes it reports; "that of open" means the system
 *    call's own errno.
 *  - No C++ exception leaves the library. Buffers and texts passed in stay
 *    the caller's: no pointer to them is kept once the call returns.
 *  - The library prints nothing, and reads no environment variable but
 *    KOVRA_TRACE (kovra_trace).
 *  - The settings files KOVRA.ini (port and speed) and ports.ini (device
 *    paths of COMX and COMY) are named without a directory: they are read
 *    from, and written to, the current working directory. Their format is
 *    docs/settings-files.md.
 *  - Port index 0-5: COM1-COM4 (/dev/ttyS0-/dev/ttyS3), COMX and COMY
 *    (lines 1 and 2 of ports.ini). Speed index 0-4: 9600, 19200, 38400,
 *    57600, 115200 baud. The line is raw 8N1 without flow control.
 *  - @since X.Y: the first version whose header declares the name; without
 *    a tag a name inherits its group's. 1.0 has the direct port, the
 *    instance, detection, the engine and the globals; 1.1 adds set-up from
 *    a device path and the diagnostics; 1.2 the links, KOVRA_UltimoErrno,
 *    the port list and fast detection. KOVRA_VERSION_* is the header an
 *    application was built with, KOVRA_Versao() the library it runs with;
 *    the soname libkovra.so.1 changes only with the major version.
 * @}
 */

/**
 * @defgroup kovra_threads Threads, ending and signals
 * The why and worked examples: docs/threading-and-signals.md.
 * @{
 *  - Every function may be called from any thread while others run. At most
 *    one interface instance per process: a second set-up fails (EALREADY);
 *    of set-ups racing each other exactly one succeeds. Any number of links
 *    (kovra_links) may be open beside it, one per port. What this list says
 *    of the instance's threads, fork, exit and dlclose holds for each link.
 *  - An open instance, and each open link, has two threads of its own: the
 *    receiver ("kovra-receiver") reads the port and cuts frames; the
 *    manager ("kovra-manager") answers them, hands over the payload and
 *    calls the callback. Both sleep in the kernel while the line is idle:
 *    no polling, no wake-ups.
 *  - Sends are serialised per instance or link: one frame at a time waits
 *    for the printer's answer, a second send waits its turn, and each send
 *    is judged by the answer to its own frame. A fetch runs beside a send.
 *  - Ending, and what waiting calls get:
 *     - Teardown (KOVRA_DestruirInterface) or close (KOVRA_Fechar) on one
 *       thread makes sends and fetches waiting on the instance or that link
 *       on other threads return 0 within 100 ms with ECANCELED. Nothing is
 *       released while a call still uses it, and once teardown or close has
 *       returned the callback is not called again.
 *     - The line hangs up (adapter unplugged, far end closed): waiting calls
 *       return 0 at once with EIO, after the replies received before have
 *       been fetched; later sends and fetches fail the same way. A link's
 *       on_reply hears it (-EIO). End the instance or close the link.
 *     - The callback ends its thread (pthread_exit, a cancellation acted on
 *       inside it): nothing answers the printer any more, and sends and
 *       fetches fail with ECONNABORTED until the instance is ended or the
 *       link closed.
 *     - After teardown or close, sends on the instance fail with ENOTCONN,
 *       calls on the link's handle with EBADF.
 *  - The callbacks (kovra_callback, kovra_on_reply) run on the manager
 *    thread, once a reply is waiting to be fetched (a fetch from inside
 *    finds it). Keep them short: while one runs no further reply frame is
 *    answered. The instance's set-up and teardown are refused from inside
 *    its callback (EALREADY, EDEADLK); a link's on_reply may call every
 *    function, KOVRA_Fechar of its own link included. They run with every
 *    asynchronous signal blocked (SIGINT, SIGTERM, SIGCHLD, SIGALRM, SIGIO,
 *    SIGUSR1/2, SIGPIPE, the real-time signals, ...), as the library's
 *    threads always do: a signal meant for the application reaches one of
 *    its threads, whatever mask the thread that called the set-up had.
 *    Signals that report a fault of the running code (SIGSEGV, SIGBUS,
 *    SIGFPE, SIGILL, SIGTRAP, SIGSYS) are not blocked. The library's own
 *    code is no cancellation point.
 *  - Every port is taken exclusively (flock; on a serial device, not a
 *    pseudo-terminal, the instance also TIOCEXCL): a port another process,
 *    or this one, holds fails at once with EBUSY. Nothing of this outlives a
 *    killed owner. Every descriptor the library keeps is close-on-exec.
 *  - After fork the instance and the links belong to the parent: the child's
 *    copies of their descriptors are closed, calls on the parent's links
 *    fail with EBADF, the instance's calls find none, and the child may set
 *    up its own. fork waits while another thread opens or closes the
 *    descriptors (never for a call or a callback); no lock of the library
 *    stays held in the child.
 *  - Set-up of the instance installs a SIGIO action for the whole process,
 *    but the port's SIGIO goes to the instance's receiver thread alone,
 *    which keeps it blocked: no thread is interrupted by it, from the first
 *    step of set-up on, and nothing need block it. A SIGIO that is not the
 *    port's (the application's own O_ASYNC descriptors, kill) reaches the
 *    application as before set-up: the library's action passes it on to the
 *    action the application had (a handler, or SIG_IGN; under SIG_DFL it is
 *    dropped rather than ending the process), and where SIGIO is blocked it
 *    stays pending for sigwait, sigtimedwait or a signalfd. The action stays
 *    after teardown. Unloading the library, or exit, puts back the action
 *    the application had (or SIG_IGN), never one of another copy of the
 *    library. Links, detection and KOVRA_AbrirUART raise no signal.
 *  - exit() waits for neither the library's threads nor calls in progress.
 *    dlclose ends the open instance and every link and waits for their
 *    threads and calls; unloading the library while another thread is
 *    inside one of its calls is not allowed (that thread still runs the
 *    library's code for a few instructions after it lets go).
 * @}
 */

/**
 * @defgroup kovra_trace The wire trace
 * @since 1.1
 * @{
 * KOVRA_TRACE, read at set-up and detection, switches the trace on: a file
 * name to append to, or "-" for standard error. The file is made with mode
 * 0600; an existing file (or FIFO) is used only when the effective user
 * owns it and neither group nor others may read or write it, and a symbolic
 * link is never followed. Otherwise there is no trace, and one line on
 * standard error says why. Writing never holds up the link: a thread of the
 * trace writes the lines from a bounded queue, and a line that finds the
 * queue full or the descriptor unwilling (a stalled reader, a paused
 * terminal, a full disk) is dropped; the next line that goes out says how
 * many were. The lines and reading them: docs/troubleshooting.md.
 * @}
 */
#ifndef KOVRA_H
#define KOVRA_H

#include <pthread.h>
#include <sys/types.h>

/** @ingroup kovra_conventions
 * @since 1.0. The header's version; KOVRA_Versao() gives the library's. */
#define KOVRA_VERSION_MAJOR 1
#define KOVRA_VERSION_MINOR 2
#define KOVRA_VERSION_PATCH 0

#if defined(KOVRA_BUILDING_LIBRARY) && defined(__GNUC__)
#define KOVRA_API __attribute__((visibility("default")))
#else
#define KOVRA_API
#endif

/** @ingroup kovra_conventions
 * @since 1.0. The largest frame in either direction, the size of every frame
 * buffer and the most one fetch returns. */
#define LINK_BUFFER_SIZE 1200

/** @ingroup kovra_conventions
 * @since 1.0. Control bytes of the wire protocol. */
#define KOVRA_STX 0x02
#define KOVRA_ETX 0x03
#define KOVRA_ACK 0x06
#define KOVRA_NAK 0x15
#define KOVRA_DLE 0x10
#define KOVRA_ESC 0x1B

#ifdef __cplusplus
extern "C" {
#endif

/**
 * @defgroup kovra_globals Exported globals
 * @since 1.0. They belong to the interface instance alone; no link reads or
 * writes them. Read them; never write them.
 * @{
 */

/* The open interface instance. fd: the serial port (blocking, raises SIGIO;
 * the library itself reads and writes the line through a second,
 * non-blocking descriptor of its own);
 * thread: the manager thread; pipe_fd: the reply pipe, [0] read end
 * (non-blocking), [1] write end. Owned by the library from set-up to
 * teardown: read it, never close or free anything in it. */
typedef struct interface_data {
    int fd;
    pthread_t thread;
    int pipe_fd[2];
} interface_data;

/* The instance's reply callback: receives the length of a reply payload
 * that now waits for KOVRA_ObterRetorno (kovra_threads says where it runs). */
typedef void (*kovra_callback)(int);

/* Device paths of port indices 4 ("COMX") and 5 ("COMY"), lines 1 and 2 of
 * ports.ini as int_read last read them; empty until then. */
KOVRA_API extern char DevX[20];
KOVRA_API extern char DevY[20];

/* The current interface instance, or null. */
KOVRA_API extern interface_data *main_data;

/* The reply callback given to the last set-up that got that far, or null;
 * kept after teardown. */
KOVRA_API extern void (*callbackRec)(int);

/* 1 at process start; 0 once input came on the instance's port (the
 * receiver thread stores it) or the SIGIO handler ran: read it with an
 * atomic load (C11 atomic_load on a cast, __atomic_load_n, std::atomic_ref)
 * from any other thread. */
KOVRA_API extern int internalreadFlag;

/* The instance's printer's last answer byte (an ACK or NAK inside a broken
 * frame counts too; of several read together, the last): 0 none, 0x06 ACK,
 * 0x15 NAK. Cleared by each send before each transmission. A send counts an
 * answer only when it can be the printer's answer to its frame: read while
 * that transmission waits, after every byte that had arrived before the
 * frame went out, and (on a serial device) with the frame out of the port's
 * output queue. One that came while no transmission waited, or before the
 * frame had left the port (a printer repeating its ACK after a reply, a
 * noise byte), shows here and in the trace but does not count. After a
 * reply the printer paced (its bytes came over several reads, or in one read
 * that came as late as the line's speed would have carried them), a send
 * writes its frame only once the line has been quiet for 3.5 characters. */
KOVRA_API extern volatile unsigned char ackNakFlag;

/** @} */

/**
 * @defgroup kovra_direct Direct port access
 * @since 1.0. No instance, no frames, no threads, no SIGIO.
 * @{
 */

/* Opens port index 0-5 at speed index 0-4 with raw line settings (8N1, no
 * flow control, input flags IGNPAR|ICRNL: a received CR reads as LF),
 * non-blocking, and takes it exclusively (flock; the lock goes with the
 * descriptor). For index 4 (5) ports.ini is read only while DevX (DevY) is
 * still empty; once filled, the path is kept for the life of the process.
 * Returns the descriptor, owned by the caller (close it with close(); it is
 * not close-on-exec, so a child inherits it and with it the lock), or -1
 * with errno: EINVAL an index out of range (nothing opened, ports.ini not
 * read); for index 4/5 that of int_read, or ENOENT when it gives no path;
 * ENOENT, EACCES, EBUSY, ENOTTY the device is missing, not permitted, held,
 * or not a terminal; that of tcsetattr when the line settings cannot be
 * applied (the port is closed again). */
KOVRA_API int KOVRA_AbrirUART(int port_index, int speed_index);

/* Writes one byte to fd. Returns 1 when the write did not fail, else 0 with
 * the errno of write (EAGAIN on a full non-blocking port included); nothing
 * is retried. */
KOVRA_API int KOVRA_EnviarByte(char byte, int fd);

/** @} */

/**
 * @defgroup kovra_instance The interface instance
 * @since 1.0. At most one per process (kovra_threads). Frames: a payload
 * goes out as one frame and is sent again after each NAK, 3 transmissions
 * at most; silence is not answered by a resend. Each transmission waits
 * 4-5 s for ACK or NAK (monotonic whole seconds; a change of the date does
 * not stretch or cut it), so a send blocks up to about 15 s plus the time a
 * send of another thread holds the line. An ACK seen at the last look before
 * a deadline counts. Received frames keep their boundaries: each is checked,
 * answered ACK (or NAK when it does not check, or is longer than
 * LINK_BUFFER_SIZE, then dropped) and delivered on its own; an ACK or NAK
 * inside a frame drops the frame and still counts as the answer. Replies
 * the application leaves unread wait in memory up to 1 MiB beyond the reply
 * pipe; past that new reply frames are answered NAK, so the printer keeps
 * them and nothing acknowledged is ever dropped.
 * @{
 */

/* Reads KOVRA.ini (and ports.ini afresh for COMX and COMY) and opens the
 * instance on the port and speed it names; callback (or null) is called on
 * the manager thread once per reply. Returns 1 when the instance is open and
 * both threads run; 0 otherwise, leaving nothing open, with errno: that of
 * read_config_file or int_read for the files; EINVAL an unknown port or
 * speed name; ENOENT no path for COMX/COMY, or no such device; EACCES;
 * EBUSY the port is held; ENOTTY not a terminal; that of open for any other
 * failure to open; EALREADY an instance is already open (it is left
 * untouched) or the call comes from inside the reply callback; that of the
 * call when a pipe, an event descriptor or a thread cannot be made; ENOMEM.
 * A device that refuses the line settings is used with the ones it has. */
KOVRA_API int KOVRA_ConfigurarInterface(void (*callback)(int));

/* Sends the NUL-terminated text, without its terminator, as one frame.
 * Returns 1 when the printer answered ACK; 0 otherwise, with errno:
 * ENOTCONN no instance (nothing written); EINVAL null text; EMSGSIZE the
 * frame would not fit LINK_BUFFER_SIZE bytes (nothing written); that of
 * write when writing to the port failed; ETIMEDOUT no answer within 4-5 s;
 * EPROTO three NAKs; EIO line hung up; ECANCELED ended by a teardown;
 * ECONNABORTED the callback ended the library's thread. When the ACK arrives
 * together with a reply frame, it returns once that reply waits for
 * KOVRA_ObterRetorno, unless the library is still busy with an earlier
 * reply (its callback, which may wait for the sending thread): then it
 * returns at the ACK, and the reply follows. Writes interrupted by a signal
 * are resumed. */
KOVRA_API int KOVRA_EnviarComando(const char *text);

/* As KOVRA_EnviarComando, for length bytes at payload, any byte values
 * (length <= 0 sends the empty frame 02 03 05 without reading payload; a
 * null payload with length > 0 fails with EINVAL). Eleven byte values
 * (0x02-0x06, 0x10, 0x11, 0x13, 0x15, 0x18, 0x1B) take two bytes on the
 * line: any payload of up to 598 bytes fits a frame, up to 1197 when none is
 * one of those. */
KOVRA_API int KOVRA_EnviarDados(const unsigned char *payload, int length);

/* Takes waiting reply bytes into buffer, at most capacity of them (and at
 * most LINK_BUFFER_SIZE); bytes beyond stay waiting for the next call.
 * Payloads that wait together come back together, one after the other: the
 * callback's lengths tell where each ends. Returns at once when bytes wait;
 * otherwise waits up to timeout seconds (timeout <= 0: one look). Returns
 * the number of bytes placed at the start of buffer, or 0 with errno:
 * EAGAIN nothing came in time; ENOTCONN no instance; EINVAL null buffer or
 * capacity <= 0; EIO the line hung up and nothing is left waiting, or the
 * reply pipe failed; ECANCELED ended by a teardown; ECONNABORTED the
 * callback ended the library's thread. */
KOVRA_API int KOVRA_ObterRetorno(unsigned char *buffer, int capacity, int timeout);

/* Ends the instance: ends the calls waiting on it (kovra_threads), stops and
 * joins both threads, closes the port and the pipes, within about 100 ms
 * also on a silent line. Afterwards no reply is delivered and the callback
 * is not called again; a new set-up may follow. Does nothing when no
 * instance is open, leaving errno and the reason as they were. From inside
 * the reply callback it ends nothing and fails with EDEADLK (it would wait
 * for itself). In a child made by fork it ends nothing of the parent's. */
KOVRA_API void KOVRA_DestruirInterface(void);

/** @} */

/**
 * @defgroup kovra_instance_path Set-up from a device path
 * @ingroup kovra_instance
 * @{
 */

/* @since 1.1. Opens the interface instance on any device path (shorter than
 * PATH_MAX; a relative one from the working directory) at baud 9600, 19200,
 * 38400, 57600 or 115200, reading neither KOVRA.ini nor ports.ini.
 * Otherwise as KOVRA_ConfigurarInterface: the same one instance, calls and
 * teardown, and its failures. Returns 1, or 0 with errno: ENOENT null or
 * empty device; ENAMETOOLONG the path is too long; EINVAL another baud. */
KOVRA_API int KOVRA_ConfigurarPorta(const char *device, int baud, void (*callback)(int));

/** @} */

/**
 * @defgroup kovra_diagnostics The reason, the errno and the version
 * @{
 */

/* @since 1.1. The reason for the calling thread's most recent failed library
 * call: one line of English naming the file, line, device or value
 * involved. It holds no line end or other control character (those of a
 * quoted file's contents or of a path show escaped: \n, \r, \t, \x01); a
 * path holding a blank or another character that would hide in the sentence
 * is quoted ('vp.tty '), and a relative one is followed by the directory it
 * was taken from ("vp.tty (in /srv/pos)"). Never null; empty before the
 * thread's first failure. Successful calls, and failures on other threads
 * (the library's own included), leave it as it was. Valid until the
 * thread's next library call: copy it to keep it. */
KOVRA_API const char *KOVRA_UltimoErro(void);

/* @since 1.1. The library's version, "MAJOR.MINOR.PATCH" as the macros
 * above are for the header it was built from. Never fails. */
KOVRA_API const char *KOVRA_Versao(void);

/** @} */

/**
 * @defgroup kovra_links Links
 * @since 1.2. A link is one open port to one printer, with the frame rules
 * of the interface instance (kovra_instance), but with a handle, whole
 * replies and no signal:
 *  - Handles are ints > 0, never reused in the life of the process. A handle
 *    that was closed, or never existed, fails every call with EBADF.
 *  - Any number of links per process, one per port; they and the interface
 *    instance work side by side, each with its own threads, and calls on one
 *    never wait for another. A port already held, by this process or
 *    another, fails with EBUSY.
 *  - A link raises no signal: its port gets no O_ASYNC, no signal owner,
 *    and the process's SIGIO action is left as it is. Its replies never go
 *    through the instance's reply pipe or globals.
 *  - Failures return 0 with errno set, the reason in KOVRA_UltimoErro and
 *    the errno in KOVRA_UltimoErrno.
 *  - Threads, ending, fork and exit: kovra_threads.
 * @{
 */

/* The reply callback of a link. Runs on the link's own manager thread with
 * the user given at opening and the link's handle.
 * length > 0: a whole reply of that many bytes waits for KOVRA_ObterResposta.
 * length < 0: the link ended by itself, -errno (-EIO line hung up, -ECONNABORTED
 * the library's thread was ended); delivered once, last. A close
 * (KOVRA_Fechar) is no ending of this kind and is not announced.
 * It may call every function, KOVRA_Fechar of its own link included (a send
 * on its own link works, but replies wait meanwhile). */
typedef void (*kovra_on_reply)(void *user, int link, int length);

/* Opens a link on any device path (shorter than PATH_MAX) at baud 9600,
 * 19200, 38400, 57600 or 115200, reading no settings file. on_reply (may be
 * null) gets user back with every call. Returns the link (> 0), or 0 with
 * errno: ENOENT no such device or no path given, EACCES, EBUSY (held by this
 * process, the instance included, or another), ENOTTY, EINVAL another baud,
 * ENAMETOOLONG, or that of the call that failed. */
KOVRA_API int KOVRA_Abrir(const char *device, int baud, kovra_on_reply on_reply, void *user);

/* As KOVRA_Abrir on the port and speed that KOVRA.ini names (COMX and COMY
 * from ports.ini, read afresh), with the failures of
 * KOVRA_ConfigurarInterface for the files. */
KOVRA_API int KOVRA_AbrirConfigurado(kovra_on_reply on_reply, void *user);

/* Sends length bytes at payload (length <= 0: the empty frame) as one frame.
 * Returns 1 on the printer's ACK; 0 with errno otherwise: EBADF unknown
 * link, EINVAL null payload, EMSGSIZE too long for a frame, ETIMEDOUT no
 * answer within 4-5 s, EPROTO three NAKs, EIO line hung up, ECANCELED the
 * link was closed meanwhile, ECONNABORTED the library's thread was ended,
 * or that of write. Blocks up to about 15 s, plus the time a send of another
 * thread on the same link holds the line. When the ACK arrives together with
 * a reply frame, it returns once that reply can be fetched, unless the link
 * is still busy with an earlier reply (its on_reply, which may wait for the
 * sending thread): then it returns at the ACK, and the reply follows. */
KOVRA_API int KOVRA_Enviar(int link, const unsigned char *payload, int length);

/* Takes exactly one whole reply, the oldest, into buffer and returns its
 * length (1..LINK_BUFFER_SIZE). timeout_ms: 0 one look, -1 wait until a reply
 * comes or the link ends, otherwise at most that many milliseconds. 0 with
 * errno: EAGAIN none within the time, EMSGSIZE capacity smaller than the
 * reply (which then stays first in line), EIO the line hung up and every
 * reply received before has been taken, ECANCELED the link was closed
 * meanwhile, ECONNABORTED the library's thread was ended and nothing waits,
 * EBADF unknown link, EINVAL null buffer or timeout_ms below -1. */
KOVRA_API int KOVRA_ObterResposta(int link, unsigned char *buffer, int capacity, int timeout_ms);

/* Closes the link, from any thread, also from inside its own on_reply (it
 * then returns at once and the close finishes when the callback returns).
 * Ends the calls waiting on the link (kovra_threads: ECANCELED), joins its
 * threads, closes the port; replies not taken are dropped. Waits for an
 * on_reply running on another thread; once it returns no on_reply of the
 * link runs any more (except the one the call is made from), so user may be
 * freed. Returns 1, or 0 with EBADF for an unknown or already closed link. */
KOVRA_API int KOVRA_Fechar(int link);

/* The errno recorded with the calling thread's most recent failed library
 * call (the one KOVRA_UltimoErro describes); 0 before its first failure.
 * For bindings whose foreign-function layer does not keep errno. */
KOVRA_API int KOVRA_UltimoErrno(void);

/** @} */

/**
 * @defgroup kovra_detection Detection
 * @since 1.0
 * @{
 */

/* Probes port index 0-5 (outer) at speed index 0-4 (inner) with the probe
 * frame 02 2A 34 36 03 99, three attempts per pair, each waiting 4-5 s for
 * an ACK; ports that cannot be opened are skipped at once. Writes the first
 * answering pair to KOVRA.ini. Returns 1 when found and written; 0 with
 * errno: ETIMEDOUT nothing answered, ENODEV no port could be opened at all,
 * or that of write_config (an existing KOVRA.ini is then unchanged). Takes
 * up to 15 s for each pair that opens but stays silent (minutes in all);
 * opens one descriptor at a time, never enables SIGIO on it and leaves an
 * open instance alone. It probes /dev/ttyS0-/dev/ttyS3 too. */
KOVRA_API int KOVRA_DetectarECF(void);

/* An empty signal handler; nothing installs it. */
KOVRA_API void detectarECF_signal_handler(int signal_number);

/** @} */

/**
 * @defgroup kovra_portlist The port list and fast detection
 * @since 1.2
 * @{
 */

/* Kinds of port in KOVRA_Porta.kind. */
#define KOVRA_PORTA_UART 0  /* a UART that is really there (ttyS, ttyAMA, ...) */
#define KOVRA_PORTA_USB 1   /* a USB-serial adapter (ttyUSB) */
#define KOVRA_PORTA_ACM 2   /* a USB CDC-ACM device (ttyACM) */
#define KOVRA_PORTA_OUTRA 3 /* any other serial port */

/* One serial port of the machine. Strings are never null ("" when
 * unknown) and live as long as the list. Fields may be added at the end in
 * later versions: `size` is the size of the record the library filled,
 * so read a field only when it lies within `size`. */
typedef struct KOVRA_Porta {
    unsigned size;
    const char *device;        /* "/dev/ttyUSB0" */
    const char *stable_name;   /* "/dev/serial/by-id/...", else by-path, else "" */
    const char *com_name;      /* "COM1".."COM4" for /dev/ttyS0-3, else "" */
    int kind;                  /* KOVRA_PORTA_UART, _USB, _ACM or _OUTRA */
    int vendor_id;             /* USB vendor id 0-0xFFFF, -1 when not USB */
    int product_id;            /* USB product id 0-0xFFFF, -1 when not USB */
    const char *manufacturer;  /* USB: as the device names itself */
    const char *product;       /* USB: as the device names itself */
    const char *serial_number; /* USB: the device's serial number */
    const char *description;   /* one line for people: "FTDI FT232R USB UART" */
} KOVRA_Porta;

/* A list of ports, owned by the caller until KOVRA_LiberarPortas. */
typedef struct KOVRA_ListaPortas KOVRA_ListaPortas;

/* Lists every serial port of the machine from sysfs (/sys/class/tty) and
 * /dev (the node, /dev/serial/by-id, /dev/serial/by-path), opening no
 * device: it cannot disturb a printer or a port another program holds.
 * Legacy ttyS nodes with no UART behind them are left out. Ordered by
 * device path (ttyS2 before ttyS10). Returns the list (possibly empty), or
 * null with errno: that of opendir when sysfs cannot be read, ENOMEM. */
KOVRA_API KOVRA_ListaPortas *KOVRA_ListarPortas(void);

/* The number of ports in the list; 0 for null. */
KOVRA_API int KOVRA_ContarPortas(const KOVRA_ListaPortas *list);

/* Port `index` (0 to count - 1) of the list, or null with EINVAL out of
 * range. */
KOVRA_API const KOVRA_Porta *KOVRA_ObterPorta(const KOVRA_ListaPortas *list, int index);

/* Releases the list and every string in it; null does nothing. */
KOVRA_API void KOVRA_LiberarPortas(KOVRA_ListaPortas *list);

/* A printer ACKs the probe within milliseconds; the window allows for a
 * slow USB adapter and a busy machine. */
#define KOVRA_JANELA_PADRAO_MS 150
#define KOVRA_JANELA_MAXIMA_MS 10000
#define KOVRA_CAMINHO_MAX 4096

/* Fast detection, in and out. Zero it, set `size` to sizeof(KOVRA_Deteccao)
 * and, if wanted, `answer_window_ms`; later versions add fields at the end
 * and fill only those within `size`. */
typedef struct KOVRA_Deteccao {
    unsigned size;        /* in: sizeof(KOVRA_Deteccao) */
    int answer_window_ms; /* in: wait for ACK per port and speed, 1 to
                             KOVRA_JANELA_MAXIMA_MS; 0: KOVRA_JANELA_PADRAO_MS */
    int port_index;       /* out: 0-3 COM1-COM4, 4 COMX, 5 COMY, -1 another
                             listed port (or none found) */
    int speed_index;      /* out: 0-4 (9600-115200), -1 none found */
    int baud;             /* out: 9600 to 115200, 0 none found */
    int ports_probed;     /* out: ports opened and probed */
    char device[KOVRA_CAMINHO_MAX];      /* out: the stable name
                             (/dev/serial/by-id/...) where there is one, else
                             the path probed; "" none found */
    char device_path[KOVRA_CAMINHO_MAX]; /* out: the path probed ("/dev/ttyS3",
                             the COMX path as ports.ini gives it) */
    char skipped[2048];   /* out: one line "path: reason\n" per port that could
                             not be probed (held by another process, no
                             permission, not a terminal, ...); cut at the end */
} KOVRA_Deteccao;

/* Finds the printer in about a second: probes COM1-COM4 wherever their
 * device nodes exist, COMX and COMY from ports.ini (read afresh), and every
 * other port KOVRA_ListarPortas lists (the same device only once), all
 * ports in parallel, each at 9600, 19200, 38400, 57600 and 115200 baud in
 * turn, one probe per speed with answer_window_ms to ACK. Reports the first
 * port in that order that ACKs, at its lowest answering speed; the ports
 * after it stop at once. Writes no file. Every port is taken exclusively (a
 * port another process holds is skipped, its reason in `skipped`), has its
 * line settings put back and is closed; no thread or descriptor outlives
 * the call. Takes at most about 5 x answer_window_ms. Returns 1 found; 0
 * with errno: ETIMEDOUT ports were probed and none ACKed (the reason names
 * them, with the skipped ports), ENODEV no port to probe or none could be
 * opened, EINVAL a null or too small `detection` or a window out of range. */
KOVRA_API int KOVRA_DetectarRapido(KOVRA_Deteccao *detection);

/** @} */

/**
 * @defgroup kovra_engine The link engine
 * @since 1.0. Exported for tests and tools; applications need only the
 * groups above. Their failures set errno and the reason as everywhere.
 * @{
 */

/* Frame of length payload bytes (length <= 0: the empty frame 02 03 05) in a
 * new buffer of LINK_BUFFER_SIZE bytes that the caller releases with free();
 * its length goes to *frame_length. Returns null (and stores 0) with errno:
 * EMSGSIZE the frame would not fit LINK_BUFFER_SIZE bytes, EINVAL a null
 * payload with length > 0, ENOMEM. */
KOVRA_API unsigned char *format_command(const unsigned char *payload, int length,
                                        int *frame_length);

/* Checks the received frame of length bytes in frame and writes its payload
 * over frame. Returns the payload length, or 0 with frame unchanged: EINVAL
 * null frame; EBADMSG a length outside 4..LINK_BUFFER_SIZE, no STX first, no
 * ETX before the checksum byte, a wrong checksum, a payload that decodes to
 * nothing or to more than LINK_BUFFER_SIZE bytes. frame must hold
 * LINK_BUFFER_SIZE bytes. */
KOVRA_API int unformat_command(unsigned char *frame, int length);

/* Writes KOVRA.ini for port index 0-5 and speed index 0-4, atomically: into
 * a new temporary file beside it, flushed to disk, then renamed over it (a
 * symbolic link named KOVRA.ini is replaced by a regular file). Returns 1
 * written; 0 with errno: EINVAL an index out of range (nothing written), or
 * that of the call that could not create, write, flush or rename the file.
 * On 0 an existing KOVRA.ini is unchanged. */
KOVRA_API int write_config(int port_index, int speed_index);

/* Reads the port and speed names of KOVRA.ini into two caller buffers of 10
 * bytes each. Returns 1, or -1 (treat both buffers as unset) with errno:
 * ENOENT missing; EACCES or that of open when it cannot be read; EISDIR a
 * directory; EINVAL another file that is not regular (a FIFO or device is
 * refused without being opened for reading), a NUL byte, a malformed file
 * (docs/settings-files.md), a name longer than 9 characters, or a null
 * buffer. */
KOVRA_API int read_config_file(char *port_name, char *speed_name);

/* Reads ports.ini lines 1 and 2 into DevX and DevY (without a line 2 DevY
 * keeps what it held). Returns 1, or -1 with DevX and DevY unchanged and
 * errno: ENOENT missing; EACCES or that of open; EISDIR or EINVAL not a
 * regular file; EINVAL a NUL byte in line 1 or 2, or an empty file;
 * ENAMETOOLONG line 1 or 2 longer than 19 characters. */
KOVRA_API char int_read(void);

/* Opens the interface instance on a port name ("COM1".."COM4", "COMX",
 * "COMY") and a speed name ("9600".."115200"), as KOVRA_ConfigurarInterface
 * does with those of KOVRA.ini (EINVAL also for a null name). pid is named
 * the port's SIGIO owner, but the instance's receiver thread takes the
 * port's signal for itself before the port raises any. Returns 1 or 0. */
KOVRA_API int config_serial_interface(pid_t pid, const char *port_name,
                                      const char *speed_name,
                                      void (*callback)(int));

/* Installs the library's SIGIO action (SA_SIGINFO, no SA_RESTART:
 * signal_handler_IO's work, then the application's own action), routes the
 * port's signals to pid (F_SETOWN) and sets fd's status flags to O_ASYNC
 * alone. Returns the result of that last fcntl, 0 or -1 with its errno. */
KOVRA_API int config_signal_handler(int fd, pid_t pid);

/* SIGIO handler: stores 0 in internalreadFlag. */
KOVRA_API void signal_handler_IO(int signal_number);

/* Ends the interface instance (see KOVRA_DestruirInterface). */
KOVRA_API void destruir_interface(void);

/* Thread start routines of the instance's manager and receiver threads;
 * started by the library only, never call them. */
KOVRA_API void *thread_commManager_func(void *instance_record);
KOVRA_API void *thread_receive_func(void *receiver_record);

/* See KOVRA_ObterRetorno. */
KOVRA_API int receber_mensagem(unsigned char *buffer, int capacity, int timeout);

/* See KOVRA_EnviarDados and KOVRA_EnviarComando. */
KOVRA_API int enviar_dados(const unsigned char *payload, int length);
KOVRA_API int enviar_mensagem(const char *text);

/** @} */

#ifdef __cplusplus
}
#endif

#endif /* KOVRA_H */
