// Setting up and ending the interface instance.
#include <fcntl.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "instance.h"
#include "port_tables.h"
#include "shared_globals.h"

extern "C" {
interface_data* main_data = nullptr;
void (*callbackRec)(int) = nullptr;
int internalreadFlag = 1;
}

namespace kovra {
namespace {

// Device path of a port name; empty when the name is unknown or its alias
// line cannot be read.
std::optional<std::string> resolve_device(const char* port_name_text) {
    const auto index = port_index_of(port_name_text);
    if (!index) return std::nullopt;
    if (const auto fixed = fixed_device(*index)) return std::string(*fixed);
    // COMX and COMY: ports.ini is read afresh every time.
    if (int_read() != 1) return std::nullopt;
    const char* alias = *index == 4 ? DevX : DevY;
    return std::string(alias, strnlen(alias, sizeof DevX));
}

// Stops both threads and releases everything; the instance must not be
// published any more.
void end_instance(Instance* instance, bool manager_started) {
    instance->stopping.store(true, std::memory_order_release);
    const uint64_t one = 1;
    (void)!::write(instance->stop.get(), &one, sizeof one);
    if (manager_started) pthread_join(instance->data.thread, nullptr);
    delete instance;  // closes the port, the reply pipe and the stop descriptor
}

}  // namespace
}  // namespace kovra

using namespace kovra;

extern "C" void signal_handler_IO(int) { store_internal_read_flag(0); }

extern "C" int config_signal_handler(int fd, pid_t pid) {
    struct sigaction action {};
    action.sa_handler = signal_handler_IO;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: blocking calls see EINTR
    (void)sigaction(SIGIO, &action, nullptr);
    (void)fcntl(fd, F_SETOWN, pid);
    return fcntl(fd, F_SETFL, O_ASYNC);
}

namespace kovra {

// Opens the one instance on `device` at `speed`; 1 or 0.
int open_instance(pid_t pid, const std::string& device, speed_t speed, void (*callback)(int)) {
    try {
        if (current_instance() != nullptr) return 0;  // one instance per process

        std::unique_ptr<Instance> instance(new (std::nothrow) Instance);
        if (!instance) return 0;

        instance->port.reset(::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
        if (!instance->port) return 0;
        const int fd = instance->port.get();
        instance->data.fd = fd;

        // A port that refuses the settings is used with the ones it has.
        (void)apply_raw_line_settings(fd, speed, IGNPAR);
        (void)config_signal_handler(fd, pid);

        int reply[2];
        if (pipe2(reply, O_CLOEXEC) != 0) return 0;
        instance->reply_read.reset(reply[0]);
        instance->reply_write.reset(reply[1]);
        if (fcntl(reply[0], F_SETFL, O_NONBLOCK) != 0) return 0;
        instance->data.pipe_fd[0] = reply[0];
        instance->data.pipe_fd[1] = reply[1];

        instance->stop.reset(eventfd(0, EFD_CLOEXEC));
        if (!instance->stop) return 0;

        store_callback(callback);

        Instance* raw = instance.get();
        if (pthread_create(&raw->data.thread, nullptr, thread_commManager_func, raw) != 0) return 0;
        {
            std::unique_lock lock(raw->start_mutex);
            raw->start_cv.wait(lock, [raw] { return raw->start_state != Instance::Start::Pending; });
        }
        if (raw->start_state != Instance::Start::Running) {
            end_instance(instance.release(), true);
            return 0;
        }
        set_current_instance(instance.release());
        return 1;
    } catch (...) {
        return 0;
    }
}

}  // namespace kovra

extern "C" int config_serial_interface(pid_t pid, const char* port_name_text,
                                       const char* speed_name_text, void (*callback)(int)) {
    if (port_name_text == nullptr || speed_name_text == nullptr) return 0;
    try {
        const auto device = resolve_device(port_name_text);
        if (!device) return 0;
        const auto speed_index = speed_index_of(speed_name_text);
        if (!speed_index) return 0;
        return open_instance(pid, *device, *speed_constant(*speed_index), callback);
    } catch (...) {
        return 0;
    }
}

extern "C" KOVRA_API int KOVRA_ConfigurarPorta(const char* device, int baud, void (*callback)(int)) {
    if (device == nullptr) return 0;
    const auto speed_index = speed_index_of(std::to_string(baud));
    if (!speed_index) return 0;
    try {
        return open_instance(getpid(), device, *speed_constant(*speed_index), callback);
    } catch (...) {
        return 0;
    }
}

extern "C" void destruir_interface(void) {
    Instance* instance = current_instance();
    if (instance == nullptr) return;
    // From the reply callback (the manager thread) teardown would wait for
    // itself; it is refused there.
    if (pthread_equal(pthread_self(), instance->data.thread)) return;
    set_current_instance(nullptr);
    end_instance(instance, true);
}
