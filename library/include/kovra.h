/*
 * libkovra: talk to a fiscal printer (ECF) over an RS-232 line.
 *
 * One public header, valid C and C++. Every function reports through its
 * result; a failed call also sets errno and records a one-line reason for
 * its thread (KOVRA_UltimoErro). A successful call leaves both as they were.
 * The library prints nothing unless KOVRA_TRACE names a trace file.
 *
 * Threading contract:
 *  - Every function may be called from any thread while others run. At most
 *    one interface instance per process: a second set-up fails (EALREADY);
 *    of set-ups racing each other exactly one succeeds. Any number of links
 *    (KOVRA_Abrir, below) may be open beside it; what this list says of
 *    the instance's threads, fork, exit and dlclose holds for each link.
 *  - Sends are serialised inside the library: one frame at a time waits for
 *    the printer's answer, a second send waits its turn, and each send is
 *    judged by the answer to its own frame.
 *  - Teardown on one thread makes sends and fetches waiting on others return
 *    0 (errno ECANCELED) at once; it releases nothing while a call still
 *    uses it.
 *  - The reply callback runs on the library's manager thread, once the
 *    payload is waiting for KOVRA_ObterRetorno (a fetch from inside it finds
 *    it). Keep it short: while it runs no further reply frame is answered.
 *    Set-up and teardown are refused from inside it. It runs with every
 *    asynchronous signal blocked (SIGINT, SIGTERM, SIGCHLD, SIGALRM, SIGIO,
 *    SIGUSR1/2, SIGPIPE, ...): the library's threads never take a signal
 *    meant for the application. If it ends its thread (pthread_exit, a
 *    cancellation), later sends and fetches fail with ECONNABORTED until
 *    the instance is ended.
 *  - Every port is taken exclusively (flock; on a serial device, not a
 *    pseudo-terminal, the instance also TIOCEXCL): a port another process
 *    holds fails at once with EBUSY. Nothing of this outlives a killed owner.
 *  - After fork the instance belongs to the parent: the child's copies of
 *    its descriptors are closed, and the child may set up its own. fork
 *    waits while another thread opens or closes the instance's descriptors
 *    (never for a call or the callback); no lock of the library stays held
 *    in the child.
 *  - Set-up installs a SIGIO action for the whole process, but the port's
 *    SIGIO goes to the library's receiver thread alone, which keeps it
 *    blocked: no thread is interrupted by it, from the first step of set-up
 *    on, and nothing need block it. A SIGIO that is not the port's (the
 *    application's own O_ASYNC descriptors, kill) reaches the application as
 *    before set-up: the library's action passes it on to the action the
 *    application had (a handler, or SIG_IGN; under SIG_DFL it is dropped
 *    rather than ending the process), and where SIGIO is blocked it stays
 *    pending for sigwait, sigtimedwait or a signalfd. Unloading the library,
 *    or exit, puts back the action the application had (or SIG_IGN), never
 *    one of another copy of the library.
 *  - exit() does not wait for the library's threads or for calls in
 *    progress. dlclose ends the open instance and waits for its threads and
 *    calls; unloading the library while another thread is inside one of its
 *    calls is not allowed (that thread still runs the library's code for a
 *    few instructions after the instance lets go of it).
 *
 * Files: KOVRA.ini (port and speed) and ports.ini (device paths of COMX and
 * COMY) are read from, and written to, the current working directory.
 */
#ifndef KOVRA_H
#define KOVRA_H

#include <pthread.h>
#include <sys/types.h>

#define KOVRA_VERSION_MAJOR 1
#define KOVRA_VERSION_MINOR 2
#define KOVRA_VERSION_PATCH 0

#if defined(KOVRA_BUILDING_LIBRARY) && defined(__GNUC__)
#define KOVRA_API __attribute__((visibility("default")))
#else
#define KOVRA_API
#endif

/* Size of every frame buffer, of the receiver's frame store and of every
 * read from the library's pipes. */
#define LINK_BUFFER_SIZE 1200

/* Control bytes of the wire protocol. */
#define KOVRA_STX 0x02
#define KOVRA_ETX 0x03
#define KOVRA_ACK 0x06
#define KOVRA_NAK 0x15
#define KOVRA_DLE 0x10
#define KOVRA_ESC 0x1B

#ifdef __cplusplus
extern "C" {
#endif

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

/* Reply callback: receives the length of a decoded reply payload. */
typedef void (*kovra_callback)(int);

/* ---- Exported globals ------------------------------------------------- */

/* Device paths of port indices 4 ("COMX") and 5 ("COMY"), lines 1 and 2 of
 * ports.ini; empty until int_read fills them. */
KOVRA_API extern char DevX[20];
KOVRA_API extern char DevY[20];

/* The current interface instance, or null. */
KOVRA_API extern interface_data *main_data;

/* The reply callback given to the last set-up, or null. */
KOVRA_API extern void (*callbackRec)(int);

/* 1 at process start; 0 once input came on the instance's port (the
 * receiver thread stores it) or the SIGIO handler ran: read it with an
 * atomic load (C11 atomic_load on a cast, __atomic_load_n, std::atomic_ref)
 * from any other thread. */
KOVRA_API extern int internalreadFlag;

/* The interface instance's printer's last answer byte (links keep theirs
 * to themselves): 0 none, 0x06 ACK, 0x15 NAK. Cleared by
 * each send before each transmission. A send counts an answer only when it
 * can be the printer's answer to its frame: one that came while no
 * transmission waited, or before the frame had left the port (a printer
 * repeating its ACK after a reply, a noise byte), shows here but does not
 * count. */
KOVRA_API extern volatile unsigned char ackNakFlag;

/* ---- Direct port access ---------------------------------------------- */

/* Opens port index 0-5 (COM1-COM4, COMX, COMY) at speed index 0-4
 * (9600-115200) with raw line settings (IGNPAR|ICRNL), non-blocking, and
 * takes it exclusively (flock; the lock goes with the descriptor).
 * Returns the descriptor, owned by the caller (close it with close()), or -1
 * on any failure (bad index, not a terminal, in use, open or tcsetattr
 * failed). */
KOVRA_API int KOVRA_AbrirUART(int port_index, int speed_index);

/* Writes one byte to fd. Returns 1 when the write did not fail, else 0. */
KOVRA_API int KOVRA_EnviarByte(char byte, int fd);

/* ---- Interface instance ------------------------------------------------ */

/* Reads KOVRA.ini and opens the interface instance on the port and speed it
 * names; callback (or null) is called on the manager thread once per reply.
 * Returns 1 when the instance is open and both threads run; 0 on any failure
 * (no or malformed KOVRA.ini, unknown name, port not openable, not a
 * terminal, in use by another process, an instance already open), leaving
 * nothing open. */
KOVRA_API int KOVRA_ConfigurarInterface(void (*callback)(int));

/* Sends the NUL-terminated text, without its terminator, as one frame.
 * Returns 1 when the printer answered ACK, 0 otherwise (no instance, write
 * failed, three NAKs, no answer within 4-5 s, payload too long for a frame,
 * line hung up, ended by a teardown). Blocks up to about 15 s, plus the
 * time a send of another thread holds the line. When the ACK arrives
 * together with a reply frame, it returns once that reply waits for
 * KOVRA_ObterRetorno. The text stays the caller's. */
KOVRA_API int KOVRA_EnviarComando(const char *text);

/* As KOVRA_EnviarComando, for length bytes at payload (length <= 0 sends the
 * empty frame). */
KOVRA_API int KOVRA_EnviarDados(const unsigned char *payload, int length);

/* Takes waiting reply bytes into buffer, at most capacity of them (and at
 * most LINK_BUFFER_SIZE); bytes beyond stay waiting for the next call.
 * Waits up to timeout seconds when nothing waits yet (timeout <= 0: one look).
 * Returns the number of bytes placed at the start of buffer, or 0 (nothing
 * waiting, no instance, null buffer, capacity <= 0, line hung up, ended by a
 * teardown). Replies the application leaves unread wait in memory up to
 * 1 MiB beyond the reply pipe; past that new reply frames are answered NAK,
 * so the printer keeps them. */
KOVRA_API int KOVRA_ObterRetorno(unsigned char *buffer, int capacity, int timeout);

/* Ends the interface instance: ends the calls that wait on it, stops and
 * joins both threads, closes the port and the pipes. Does nothing when no
 * instance is open, and nothing from inside the reply callback (EDEADLK).
 * In a child made by fork it ends nothing of the parent's. */
KOVRA_API void KOVRA_DestruirInterface(void);

/* ---- Set-up from a device path, diagnostics, version (since 1.1) -------- */

/* Opens the interface instance on any device path (up to PATH_MAX) at baud
 * 9600, 19200, 38400, 57600 or 115200, reading neither KOVRA.ini nor
 * ports.ini. Otherwise as KOVRA_ConfigurarInterface: the same one instance,
 * calls and teardown. Returns 1, or 0 with the reason in KOVRA_UltimoErro. */
KOVRA_API int KOVRA_ConfigurarPorta(const char *device, int baud, void (*callback)(int));

/* The reason for the calling thread's most recent failed library call: one
 * line of English naming the file, line, device or value involved. Never
 * null; empty before the thread's first failure; a successful call leaves it
 * as it was. Valid until the thread's next library call. */
KOVRA_API const char *KOVRA_UltimoErro(void);

/* The library's version, "MAJOR.MINOR.PATCH" as the macros above. */
KOVRA_API const char *KOVRA_Versao(void);

/* ---- Links (since 1.2) -------------------------------------------------- */

/* A link is one open port to one printer, with the same frame rules as the
 * interface instance (ACK/NAK, 3 transmissions, 4-5 s answer wait, replies
 * answered in frame order, NAK once 1 MiB of replies waits unread), but
 * with a handle, whole replies and no signal:
 *  - Handles are ints > 0, never reused in the life of the process. A handle
 *    that was closed, or never existed, fails every call with EBADF.
 *  - Any number of links per process, one per port; they and the interface
 *    instance work side by side. A port already held, by this process or
 *    another, fails with EBUSY.
 *  - A link raises no signal: its port gets no O_ASYNC, no signal owner,
 *    and the process's SIGIO action is left as it is. The globals main_data,
 *    callbackRec, internalreadFlag and ackNakFlag and the reply pipe belong
 *    to the interface instance alone; no link reads or writes them.
 *  - Every function may be called from any thread, on any link, while
 *    others run. Sends on one link take turns; each is judged by the answer
 *    to its own frame.
 *  - Failures return 0 with errno set, the reason in KOVRA_UltimoErro and
 *    the errno in KOVRA_UltimoErrno.
 *  - After fork the child owns no link of the parent's (its copies of the
 *    descriptors are closed); every call on them there fails with EBADF.
 *  - At exit nothing is waited for; unloading the library closes every
 *    link. */

/* The reply callback of a link. Runs on the link's own library thread.
 * length > 0: a whole reply of that many bytes waits for KOVRA_ObterResposta.
 * length < 0: the link ended by itself, -errno (-EIO line hung up, -ECONNABORTED
 * the library's thread was ended); delivered once, last. A close
 * (KOVRA_Fechar) is no ending of this kind and is not announced.
 * While it runs no further reply frame of this link is answered; keep it
 * short. It may call every function, KOVRA_Fechar of its own link included.
 * It runs with every asynchronous signal blocked. */
typedef void (*kovra_on_reply)(void *user, int link, int length);

/* Opens a link on any device path (up to PATH_MAX) at baud 9600, 19200,
 * 38400, 57600 or 115200, reading no settings file. on_reply (may be null)
 * gets user back with every call. Returns the link (> 0), or 0 with errno
 * (ENOENT, EACCES, EBUSY, ENOTTY, EINVAL for a bad baud, ENAMETOOLONG, ...). */
KOVRA_API int KOVRA_Abrir(const char *device, int baud, kovra_on_reply on_reply, void *user);

/* As KOVRA_Abrir on the port and speed that KOVRA.ini names (COMX and COMY
 * from ports.ini, read afresh). 0 with errno when a file is missing or
 * malformed, as KOVRA_ConfigurarInterface. */
KOVRA_API int KOVRA_AbrirConfigurado(kovra_on_reply on_reply, void *user);

/* Sends length bytes at payload (length <= 0: the empty frame) as one frame.
 * Returns 1 on the printer's ACK; 0 with errno otherwise: EBADF unknown
 * link, EINVAL null payload, EMSGSIZE too long for a frame, ETIMEDOUT no
 * answer within 4-5 s, EPROTO three NAKs, EIO line hung up, ECANCELED the
 * link was closed meanwhile, ECONNABORTED the library's thread was ended.
 * Blocks up to about 15 s, plus the time a send of another thread on the
 * same link holds the line. When the ACK arrives together with a reply frame,
 * it returns once that reply can be fetched. The payload stays the caller's. */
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
 * then finishes closing when the callback returns). Calls waiting on the
 * link end within 100 ms with ECANCELED; replies not taken are dropped.
 * Once it returns no on_reply of the link runs any more (except the one the
 * call is made from), so user may be freed. Returns 1, or 0 with EBADF for
 * an unknown or already closed link. */
KOVRA_API int KOVRA_Fechar(int link);

/* The errno recorded with the calling thread's most recent failed library
 * call (the one KOVRA_UltimoErro describes); 0 before its first failure.
 * For bindings whose foreign-function layer does not keep errno. */
KOVRA_API int KOVRA_UltimoErrno(void);

/* ---- Detection ---------------------------------------------------------- */

/* Probes ports 0-5 at speeds 0-4 for an ACK to the probe frame and writes
 * the first answering pair to KOVRA.ini. Returns 1 when found and written,
 * 0 otherwise (nothing answered, or the settings file could not be written;
 * an existing KOVRA.ini is then unchanged). May take minutes. */
KOVRA_API int KOVRA_DetectarECF(void);

/* An empty signal handler; nothing installs it. */
KOVRA_API void detectarECF_signal_handler(int signal_number);

/* ---- Link engine ---------------------------------------------------------- */

/* Frame of length payload bytes (length <= 0: the empty frame 02 03 05) in a
 * new buffer of LINK_BUFFER_SIZE bytes that the caller releases with free();
 * its length goes to *frame_length. Returns null (and stores 0) when the
 * frame would not fit LINK_BUFFER_SIZE bytes or memory is short. */
KOVRA_API unsigned char *format_command(const unsigned char *payload, int length,
                                        int *frame_length);

/* Checks the received frame of length bytes in frame and writes its payload
 * over frame. Returns the payload length, or 0 for a bad frame, a payload
 * that decodes to nothing or to more than LINK_BUFFER_SIZE bytes, or a length
 * outside 4..LINK_BUFFER_SIZE; frame is then unchanged. frame must hold
 * LINK_BUFFER_SIZE bytes. */
KOVRA_API int unformat_command(unsigned char *frame, int length);

/* Writes KOVRA.ini for port index 0-5 and speed index 0-4, atomically.
 * Returns 1 written, 0 failed (an existing file is then unchanged). */
KOVRA_API int write_config(int port_index, int speed_index);

/* Reads the port and speed names of KOVRA.ini into two caller buffers of 10
 * bytes each. Returns 1, or -1 (missing file, bad format, name > 9 chars). */
KOVRA_API int read_config_file(char *port_name, char *speed_name);

/* Reads ports.ini lines 1 and 2 into DevX and DevY. Returns 1, or -1
 * (missing or empty file, a line longer than 19 characters). */
KOVRA_API char int_read(void);

/* Opens the interface instance on a port name ("COM1".."COM4", "COMX",
 * "COMY") and a speed name ("9600".."115200"), routing SIGIO to pid until
 * the instance's receiver thread takes the port's signal for itself.
 * Returns 1 or 0. */
KOVRA_API int config_serial_interface(pid_t pid, const char *port_name,
                                      const char *speed_name,
                                      void (*callback)(int));

/* Installs the library's SIGIO action (signal_handler_IO's work, then the
 * application's own action) and routes the port's signals to pid
 * (F_SETOWN, F_SETFL O_ASYNC). Returns the result of the last fcntl. */
KOVRA_API int config_signal_handler(int fd, pid_t pid);

/* SIGIO handler: stores 0 in internalreadFlag. */
KOVRA_API void signal_handler_IO(int signal_number);

/* Ends the interface instance (see KOVRA_DestruirInterface). */
KOVRA_API void destruir_interface(void);

/* Thread start routines of the instance's manager and receiver threads;
 * started by the library only. */
KOVRA_API void *thread_commManager_func(void *instance_record);
KOVRA_API void *thread_receive_func(void *receiver_record);

/* See KOVRA_ObterRetorno. */
KOVRA_API int receber_mensagem(unsigned char *buffer, int capacity, int timeout);

/* See KOVRA_EnviarDados and KOVRA_EnviarComando. */
KOVRA_API int enviar_dados(const unsigned char *payload, int length);
KOVRA_API int enviar_mensagem(const char *text);

#ifdef __cplusplus
}
#endif

#endif /* KOVRA_H */
