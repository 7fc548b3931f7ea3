// Setting up and ending the interface instance.
#include <fcntl.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "settings/alias_paths.h"
#include "link/instance_gate.h"
#include "base/last_error.h"
#include "port/port_open.h"
#include "port/port_tables.h"
#include "base/shared_globals.h"
#include "port/signal_action.h"


namespace kovra {

int route_sigio(int fd, pid_t pid) noexcept;
void prepare_sigio(int fd, pid_t pid) noexcept;

namespace {

// Device path of a port name; nullopt (reason recorded) when the name is
// unknown or its alias line cannot be read.
std::optional<std::string> resolve_device(const char* port_name_text) {
    const auto index = port_index_of(port_name_text);
    if (!index) {
        fail(EINVAL, "unknown port name '%s' (expected COM1-COM4, COMX or COMY)", port_name_text);
        return std::nullopt;
    }
    if (const auto fixed = fixed_device(*index)) return std::string(*fixed);
    // COMX and COMY: ports.ini is read afresh every time.
    return alias_device(*index, true);
}

void signal_event(const UniqueFd& fd) noexcept {
    const uint64_t one = 1;
    (void)!::write(fd.get(), &one, sizeof one);
}

// Stops both threads, waits for every call still using the instance, and
// releases everything; the instance is no longer published.
void end_instance(Instance* instance, bool manager_started) noexcept {
    instance->stopping.store(true, std::memory_order_release);
    signal_event(instance->stop);
    signal_event(instance->calls_end);
    instance->answer.notify();
    wait_for_calls();
    if (manager_started) pthread_join(instance->data.thread, nullptr);
    // A manager ended from outside did not join the receiver.
    if (instance->receiver_running) pthread_join(instance->receiver, nullptr);
    if (instance->trace) instance->trace->event("teardown");
    DescriptorFence fence;  // no child gets them half closed
    if (instance->exclusive) (void)::ioctl(instance->port.get(), TIOCNXCL);
    delete instance;  // closes the port, the line, the pipes and the eventfds
    released_ending_instance();
}

bool make_event(UniqueFd& fd) noexcept {
    fd.reset(eventfd(0, EFD_CLOEXEC));
    if (!fd) fail(errno, "cannot create an eventfd: %s", errno_text(errno));
    return fd.valid();
}

unsigned baud_of(speed_t speed) noexcept {
    switch (speed) {
        case B9600: return 9600;
        case B19200: return 19200;
        case B38400: return 38400;
        case B57600: return 57600;
        case B115200: return 115200;
        default: return 0;
    }
}

Instance* build_instance(pid_t pid, const std::string& device, speed_t speed,
                         void (*callback)(int)) {
    std::unique_ptr<Instance> instance(new (std::nothrow) Instance);
    if (!instance) return fail_with<Instance*>(nullptr, ENOMEM, "out of memory");
    instance->owner = getpid();
    instance->device = device;

    instance->port = open_exclusive_port(device.c_str(), O_CLOEXEC);
    if (!instance->port) return nullptr;
    const int fd = instance->port.get();
    instance->data.fd = fd;
    // The library's own description of the line, opened before TIOCEXCL
    // would refuse it.
    constexpr int kLineFlags = O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC;
    instance->line.reset(::open(("/proc/self/fd/" + std::to_string(fd)).c_str(), kLineFlags));
    if (!instance->line && errno == ENOENT) instance->line.reset(::open(device.c_str(), kLineFlags));
    if (!instance->line) {
        fail(errno, "%s: cannot open a second time: %s", device.c_str(), errno_text(errno));
        return nullptr;
    }
    // Keeps out programs that open the port without asking for a lock.
    instance->exclusive = claim_exclusive_use(fd);

    // A port that refuses the settings is used with the ones it has.
    (void)apply_raw_line_settings(fd, speed, IGNPAR);
    instance->answer_window.set_baud(baud_of(speed));
    // O_ASYNC waits for the receiver to own the port's signal.
    prepare_sigio(fd, pid);

    int reply[2];
    if (pipe2(reply, O_CLOEXEC) != 0) {
        fail(errno, "cannot create the reply pipe: %s", errno_text(errno));
        return nullptr;
    }
    instance->reply_read.reset(reply[0]);
    instance->reply_write.reset(reply[1]);
    if (fcntl(reply[0], F_SETFL, O_NONBLOCK) != 0) {
        fail(errno, "cannot set up the reply pipe: %s", errno_text(errno));
        return nullptr;
    }
    // The manager writes through a non-blocking description of its own, so
    // that a full pipe costs it no question before each write; the write
    // end in main_data stays blocking. Without /proc it asks first.
    instance->reply_feed.reset(
        ::open(("/proc/self/fd/" + std::to_string(reply[1])).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    instance->data.pipe_fd[0] = reply[0];
    instance->data.pipe_fd[1] = reply[1];
    instance->replies.attach(reply[0], instance->reply_feed ? instance->reply_feed.get() : reply[1],
                             instance->reply_feed.valid());

    if (!make_event(instance->stop) || !make_event(instance->calls_end)) return nullptr;

    instance->trace = WireTrace::from_environment();
    if (instance->trace)
        instance->trace->event("port opened " + device + " at " + std::to_string(baud_of(speed)) +
                               " baud");

    store_callback(callback);

    Instance* raw = instance.get();
    int started;
    {
        // The manager, and the receiver it starts, begin with every
        // asynchronous signal blocked.
        const AsyncSignalsBlocked blocked;
        started = pthread_create(&raw->data.thread, nullptr, thread_commManager_func, raw);
    }
    if (started != 0) {
        fail(started, "cannot start the manager thread: %s", errno_text(started));
        return nullptr;
    }
    {
        std::unique_lock lock(raw->start_mutex);
        raw->start_cv.wait(lock, [raw] { return raw->start_state != Instance::Start::Pending; });
    }
    if (raw->start_state != Instance::Start::Running) {
        fail(EAGAIN, "cannot start the receiver thread");
        end_instance(instance.release(), true);
        return nullptr;
    }
    return instance.release();
}

}  // namespace

void register_process_hooks() noexcept;

// Set-up's part of routing SIGIO: the action and the owner. The receiver
// takes the port's signal for itself and only then has the port raise it
// (take_port_signal), so that no thread of the application is interrupted.
void prepare_sigio(int fd, pid_t pid) noexcept {
    install_sigio_action();
    (void)fcntl(fd, F_SETOWN, pid);
}

// config_signal_handler without the failure record.
int route_sigio(int fd, pid_t pid) noexcept {
    prepare_sigio(fd, pid);
    return fcntl(fd, F_SETFL, O_ASYNC);
}

// Opens the one instance on `device` at `speed`; 1 or 0 (reason recorded).
int open_instance(pid_t pid, const std::string& device, speed_t speed, void (*callback)(int)) {
    // From the reply callback set-up would wait for the very thread it runs on.
    if (on_library_thread())
        return fail_with(0, EALREADY, "set-up from the reply callback: the instance is open");
    register_process_hooks();
    LifecycleLock lifecycle;
    if (const Instance* open = published_instance()) {
        fail(EALREADY, "an interface instance is already open on %s (end it first)",
             open->device.c_str());
        return 0;
    }
    DescriptorFence fence;  // a child gets all of the instance or none of it
    Instance* instance = build_instance(pid, device, speed, callback);
    if (instance == nullptr) return 0;
    publish_instance(instance);
    return 1;
}

// Ends the open instance, if any.
void close_instance() noexcept {
    LifecycleLock lifecycle;
    if (Instance* instance = unpublish_instance()) end_instance(instance, true);
}

}  // namespace kovra

using namespace kovra;

extern "C" void signal_handler_IO(int) { store_internal_read_flag(0); }

extern "C" int config_signal_handler(int fd, pid_t pid) {
    ErrnoScope errno_scope;
    const int result = route_sigio(fd, pid);
    if (result != 0) fail(errno, "descriptor %d: cannot route SIGIO: %s", fd, errno_text(errno));
    return result;
}

extern "C" int config_serial_interface(pid_t pid, const char* port_name_text,
                                       const char* speed_name_text, void (*callback)(int)) {
    const NoCancellation no_cancellation;
    ErrnoScope errno_scope;
    if (port_name_text == nullptr || speed_name_text == nullptr)
        return fail_with(0, EINVAL, "null port or speed name");
    try {
        const auto device = resolve_device(port_name_text);
        if (!device) return 0;
        const auto speed_index = speed_index_of(speed_name_text);
        if (!speed_index) {
            fail(EINVAL, "unknown speed '%s' (expected 9600, 19200, 38400, 57600 or 115200)",
                 speed_name_text);
            return 0;
        }
        return open_instance(pid, *device, *speed_constant(*speed_index), callback);
    } catch (...) {
        return fail_with(0, ENOMEM, "out of memory");
    }
}

extern "C" KOVRA_API int KOVRA_ConfigurarPorta(const char* device, int baud, void (*callback)(int)) {
    const NoCancellation no_cancellation;
    ErrnoScope errno_scope;
    if (device == nullptr || device[0] == '\0') return fail_with(0, ENOENT, "no device path given");
    if (std::strlen(device) >= PATH_MAX) {
        fail(ENAMETOOLONG, "device path of %zu characters, at most %d fit", std::strlen(device),
             PATH_MAX - 1);
        return 0;
    }
    try {
        const auto speed_index = speed_index_of(std::to_string(baud));
        if (!speed_index) {
            fail(EINVAL, "unsupported baud rate %d (9600, 19200, 38400, 57600 or 115200)", baud);
            return 0;
        }
        return open_instance(getpid(), device, *speed_constant(*speed_index), callback);
    } catch (...) {
        return fail_with(0, ENOMEM, "out of memory");
    }
}

extern "C" void destruir_interface(void) {
    const NoCancellation no_cancellation;
    ErrnoScope errno_scope;
    // From the reply callback (the manager thread) teardown would wait for
    // itself; it is refused there.
    if (on_library_thread()) {
        fail(EDEADLK, "teardown from the reply callback would wait for itself (call it from another thread)");
        return;
    }
    close_instance();
}
