// SPDX-License-Identifier: MIT
// Opening and ending links and the interface instance: one way of building
// and of ending serves both; the instance adds its extras (SIGIO, the
// reply pipe, callbackRec, main_data).
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "base/last_error.h"
#include "base/shared_globals.h"
#include "link/instance_gate.h"
#include "link/lifecycle.h"
#include "link/link_registry.h"
#include "link/receive_pipeline.h"
#include "port/port_open.h"
#include "port/port_tables.h"
#include "port/signal_action.h"
#include "settings/alias_paths.h"
#include "settings/settings_file.h"

namespace kovra {
namespace {

// What set-up makes of a port: a link, or the instance.
struct LinkKind {
    bool instance = false;
    pid_t sigio_pid = 0;  // instance
    kovra_callback callback = nullptr;  // instance
    int id = 0;                         // link
    kovra_on_reply on_reply = nullptr;  // link
    void* user = nullptr;               // link
};

// Stops both threads, waits for every call still using the link, and
// releases everything; the link is no longer findable.
void end_link(Link* link, bool manager_started) noexcept {
    link->note_stop();
    if (link->instance)
        wait_for_calls();
    else
        wait_for_link_calls(*link);
    if (manager_started) pthread_join(link->data.thread, nullptr);
    // A manager ended from outside did not join the receiver.
    if (link->receiver_running) pthread_join(link->receiver, nullptr);
    if (link->trace) link->trace->event("teardown");
    DescriptorFence fence;  // no child gets them half closed
    if (link->exclusive) (void)::ioctl(link->port.get(), TIOCNXCL);
    // Inside the fence, no fork tells the two orders apart.
    if (link->instance)
        released_ending_instance();
    else
        released_link(link);
    delete link;  // closes the port, the line, the pipes and the eventfds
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

// The instance's reply pipe; the manager writes through a non-blocking
// description of its own, so that a full pipe costs it no question before
// each write; the write end in main_data stays blocking. Without /proc it
// asks first.
bool make_reply_pipe(Link& link) noexcept {
    int reply[2];
    if (pipe2(reply, O_CLOEXEC) != 0) {
        fail(errno, "cannot create the reply pipe: %s", errno_text(errno));
        return false;
    }
    link.reply_read.reset(reply[0]);
    link.reply_write.reset(reply[1]);
    if (fcntl(reply[0], F_SETFL, O_NONBLOCK) != 0) {
        fail(errno, "cannot set up the reply pipe: %s", errno_text(errno));
        return false;
    }
    link.reply_feed.reset(
        ::open(("/proc/self/fd/" + std::to_string(reply[1])).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    link.data.pipe_fd[0] = reply[0];
    link.data.pipe_fd[1] = reply[1];
    link.replies.attach(reply[0], link.reply_feed ? link.reply_feed.get() : reply[1], link.reply_feed.valid());
    return true;
}

Link* build_link(const PortChoice& port, const LinkKind& kind) {
    std::unique_ptr<Link> link(new (std::nothrow) Link);
    if (!link) return fail_with<Link*>(nullptr, ENOMEM, "out of memory");
    link->instance = kind.instance;
    link->id = kind.id;
    link->on_reply = kind.on_reply;
    link->user = kind.user;
    link->owner = getpid();
    link->device = port.device;
    link->data.pipe_fd[0] = link->data.pipe_fd[1] = -1;

    link->port = open_exclusive_port(port.device.c_str(), O_CLOEXEC);
    if (!link->port) return nullptr;
    const int fd = link->port.get();
    link->data.fd = fd;
    // The library's own description of the line, opened before TIOCEXCL
    // would refuse it.
    constexpr int kLineFlags = O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC;
    link->line.reset(::open(("/proc/self/fd/" + std::to_string(fd)).c_str(), kLineFlags));
    if (!link->line && errno == ENOENT) link->line.reset(::open(port.device.c_str(), kLineFlags));
    if (!link->line) {
        fail(errno, "%s: cannot open a second time: %s", port.device.c_str(), errno_text(errno));
        return nullptr;
    }
    link->writer.attach(link->line.get());
    // Keeps out programs that open the port without asking for a lock.
    link->exclusive = claim_exclusive_use(fd);

    // A port that refuses the settings is used with the ones it has.
    (void)apply_raw_line_settings(fd, port.speed, IGNPAR);
    link->answer_window.set_baud(baud_of(port.speed));
    if (kind.instance) {
        // O_ASYNC waits for the receiver to own the port's signal.
        prepare_sigio(fd, kind.sigio_pid);
        if (!make_reply_pipe(*link)) return nullptr;
    }

    if (!make_event(link->stop) || !make_event(link->calls_end)) return nullptr;

    link->trace = WireTrace::from_environment();
    if (link->trace)
        link->trace->event("port opened " + port.device + " at " + std::to_string(baud_of(port.speed)) +
                           " baud");

    if (kind.instance) store_callback(kind.callback);

    Link* raw = link.get();
    int started;
    {
        // The manager, and the receiver it starts, begin with every
        // asynchronous signal blocked.
        const AsyncSignalsBlocked blocked;
        started = pthread_create(&raw->data.thread, nullptr, manager_thread, raw);
    }
    if (started != 0) {
        fail(started, "cannot start the manager thread: %s", errno_text(started));
        return nullptr;
    }
    {
        std::unique_lock lock(raw->start_mutex);
        raw->start_cv.wait(lock, [raw] { return raw->start_state != Link::Start::Pending; });
    }
    if (raw->start_state != Link::Start::Running) {
        fail(EAGAIN, "cannot start the receiver thread");
        end_link(link.release(), true);
        return nullptr;
    }
    return link.release();
}

std::optional<speed_t> speed_of_name(const char* speed_name_text) {
    const auto speed_index = speed_index_of(speed_name_text);
    if (!speed_index) {
        fail(EINVAL, "unknown speed '%s' (expected 9600, 19200, 38400, 57600 or 115200)", speed_name_text);
        return std::nullopt;
    }
    return *speed_constant(*speed_index);
}

}  // namespace

// Set-up's part of routing SIGIO: the action and the owner. The receiver
// takes the port's signal for itself and only then has the port raise it
// (take_port_signal), so that no thread of the application is interrupted.
void prepare_sigio(int fd, pid_t pid) noexcept {
    install_sigio_action();
    (void)fcntl(fd, F_SETOWN, pid);
}

int route_sigio(int fd, pid_t pid) noexcept {
    prepare_sigio(fd, pid);
    return fcntl(fd, F_SETFL, O_ASYNC);
}

std::optional<PortChoice> resolve_port_names(const char* port_name_text, const char* speed_name_text) {
    if (port_name_text == nullptr || speed_name_text == nullptr) {
        fail(EINVAL, "null port or speed name");
        return std::nullopt;
    }
    const auto index = port_index_of(port_name_text);
    if (!index) {
        fail(EINVAL, "unknown port name '%s' (expected COM1-COM4, COMX or COMY)", port_name_text);
        return std::nullopt;
    }
    std::optional<std::string> device;
    if (const auto fixed = fixed_device(*index))
        device = std::string(*fixed);
    else
        device = alias_device(*index, true);  // COMX and COMY: ports.ini is read afresh every time
    if (!device) return std::nullopt;
    const auto speed = speed_of_name(speed_name_text);
    if (!speed) return std::nullopt;
    return PortChoice{std::move(*device), *speed};
}

std::optional<PortChoice> resolve_settings_file() {
    char port_name_text[10];
    char speed_name_text[10];
    if (!read_settings_file(port_name_text, speed_name_text)) return std::nullopt;
    return resolve_port_names(port_name_text, speed_name_text);
}

std::optional<PortChoice> resolve_device_and_baud(const char* device, int baud) {
    if (device == nullptr || device[0] == '\0') {
        fail(ENOENT, "no device path given");
        return std::nullopt;
    }
    if (std::strlen(device) >= PATH_MAX) {
        fail(ENAMETOOLONG, "device path of %zu characters, at most %d fit", std::strlen(device), PATH_MAX - 1);
        return std::nullopt;
    }
    const auto speed_index = speed_index_of(std::to_string(baud));
    if (!speed_index) {
        fail(EINVAL, "unsupported baud rate %d (9600, 19200, 38400, 57600 or 115200)", baud);
        return std::nullopt;
    }
    return PortChoice{device, *speed_constant(*speed_index)};
}

int open_instance(pid_t pid, const PortChoice& port, kovra_callback callback) noexcept {
    // From the reply callback set-up would wait for the very thread it runs on.
    if (const Link* own = current_link(); own != nullptr && own->instance)
        return fail_with(0, EALREADY, "set-up from the reply callback: the instance is open");
    try {
        register_process_hooks();
        LifecycleLock lifecycle;
        if (const Link* open = published_instance()) {
            fail(EALREADY, "an interface instance is already open on %s (end it first)", open->device.c_str());
            return 0;
        }
        DescriptorFence fence;  // a child gets all of the instance or none of it
        LinkKind kind;
        kind.instance = true;
        kind.sigio_pid = pid;
        kind.callback = callback;
        Link* instance = build_link(port, kind);
        if (instance == nullptr) return 0;
        publish_instance(instance);
        return 1;
    } catch (...) {
        return fail_with(0, ENOMEM, "out of memory");
    }
}

void close_instance() noexcept {
    // From the reply callback (the manager thread) teardown would wait for
    // itself; it is refused there.
    if (const Link* own = current_link(); own != nullptr && own->instance) {
        fail(EDEADLK, "teardown from the reply callback would wait for itself (call it from another thread)");
        return;
    }
    LifecycleLock lifecycle;
    if (Link* instance = unpublish_instance()) end_link(instance, true);
}

int open_link(const PortChoice& port, kovra_on_reply on_reply, void* user) noexcept {
    try {
        register_process_hooks();
        DescriptorFence fence;  // a child gets all of the link or none of it
        LinkKind kind;
        kind.id = reserve_link_id();
        if (kind.id == 0) return fail_with(0, EMFILE, "every link handle has been given out");
        kind.on_reply = on_reply;
        kind.user = user;
        Link* link = build_link(port, kind);
        if (link == nullptr) return 0;
        if (!register_link(link)) {
            end_link(link, true);
            return fail_with(0, ENOMEM, "out of memory");
        }
        return kind.id;
    } catch (...) {
        return fail_with(0, ENOMEM, "out of memory");
    }
}

int close_link(int id) noexcept {
    Link* link = unregister_link(id);
    if (link == nullptr) return fail_with(0, EBADF, "no open link with this handle (closed, or never opened)");
    if (current_link() == link) {
        // From the link's own callback: the manager finishes the close once
        // the callback has returned.
        closing_on_own_thread(1);
        link->close_on_return.store(true, std::memory_order_release);
        link->note_stop();
        return 1;
    }
    end_link(link, true);
    return 1;
}

void close_all_links() noexcept {
    for (Link* link : unregister_all_links()) end_link(link, true);
    wait_for_own_thread_closes();
}

void finish_close_on_own_thread(Link* link) noexcept {
    // The manager's last act: nobody joins it.
    (void)pthread_detach(pthread_self());
    if (link->receiver_running) pthread_join(link->receiver, nullptr);
    wait_for_link_calls(*link);
    if (link->trace) link->trace->event("teardown");
    {
        DescriptorFence fence;
        if (link->exclusive) (void)::ioctl(link->port.get(), TIOCNXCL);
        released_link(link);
        delete link;
    }
    closing_on_own_thread(-1);
}

}  // namespace kovra
