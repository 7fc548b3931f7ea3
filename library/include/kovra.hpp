// libkovra for C++20: the C interface of kovra.h behind exceptions and RAII.
// Header-only; link libkovra as for C (Kovra::kovra, pkg-config kovra).
//
//   kovra::Interface printer("/dev/ttyUSB0", 9600);   // or Interface() from KOVRA.ini
//   printer.send("STATUS");                            // throws kovra::Error unless ACKed
//   std::vector<unsigned char> reply = printer.fetch(std::chrono::seconds(10));
//
// Errors: every failure throws kovra::Error, a std::system_error whose code
// is the errno the library set (std::generic_category, so it compares equal
// to std::errc values) and whose what() carries the library's reason.
//
// Interface:
//  - At most one per process, as the library keeps one instance: a second
//    one while the first is open throws EALREADY.
//  - Movable, not copyable. A moved-from or closed Interface owns nothing;
//    its send() and fetch() throw ENOTCONN.
//  - send() and fetch() may be called from any thread, fetch() also from
//    on_reply; concurrent fetch() calls take whole replies in turn. As for
//    any object, close() and the destructor must not run while another
//    thread is inside send() or fetch() of the same Interface.
//  - on_reply (any callable, may be empty) runs on the library's thread with
//    each reply's length, after the reply can be fetched. Keep it short: no
//    further reply is taken from the line while it runs. Inside it, a new
//    Interface fails (EALREADY) and close() does nothing, as the library
//    refuses set-up and teardown there.
//  - An exception thrown by on_reply never reaches the library's thread. The
//    first one is kept (later ones are dropped while it waits) and the next
//    send() or fetch() of the Interface rethrows it instead of doing its
//    work, waking a fetch() that is waiting. The reply it was called for
//    stays queued for the fetch() after that.
//  - Replies are cut by the lengths on_reply received, so do not take reply
//    bytes with KOVRA_ObterRetorno behind the Interface's back.
// Below C++20 one clear error, not pages about std::span: the guard that
// follows then skips the whole header.
#if !defined(__cplusplus) || (defined(_MSVC_LANG) ? _MSVC_LANG : __cplusplus) < 202002L
#error "kovra.hpp needs C++20 (-std=c++20, or CMAKE_CXX_STANDARD 20); C and older C++ include kovra.h"
#define KOVRA_HPP
#endif
#ifndef KOVRA_HPP
#define KOVRA_HPP

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "kovra.h"

namespace kovra {

class Error : public std::system_error {
public:
    Error(int error_number, const std::string& reason)
        : std::system_error(error_number, std::generic_category(), reason) {}
};

namespace detail {

// Reads errno before anything else can change it: call right after the
// failed library call. A failure that left errno 0 is reported as EIO.
inline Error last_error() {
    const int error_number = errno;
    const char* reason = KOVRA_UltimoErro();
    return Error(error_number != 0 ? error_number : EIO,
                 reason != nullptr && *reason != '\0' ? reason : "libkovra call failed");
}

[[noreturn]] inline void throw_last_error() { throw last_error(); }

// What the library's thread and the application's threads share for one
// open Interface. Heap-held, so that moving the Interface leaves it in place.
struct Link {
    std::function<void(int)> on_reply;
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<int> lengths;         // announced, not yet fetched
    std::exception_ptr failure;      // thrown by on_reply, not yet rethrown
    bool fetching = false;           // a fetch() is taking its bytes

    void keep_failure(std::exception_ptr e) noexcept {
        {
            std::lock_guard lock(mutex);
            if (!failure) failure = std::move(e);
        }
        changed.notify_all();
    }
    // With `mutex` held.
    void rethrow_failure() {
        if (failure) std::rethrow_exception(std::exchange(failure, nullptr));
    }
};

// The library has one callback pointer without user data: the open Link is
// found here. Set and cleared under registry_mutex(), read by the callback.
inline std::atomic<Link*> open_link{nullptr};

inline std::mutex& registry_mutex() {
    static std::mutex m;
    return m;
}

// True on the library's thread while it runs on_reply.
inline thread_local bool in_reply = false;

inline void relay_reply(int length) noexcept {
    Link* link = open_link.load(std::memory_order_acquire);
    if (link == nullptr) return;
    struct Inside {
        Inside() noexcept { in_reply = true; }
        ~Inside() { in_reply = false; }
    } inside;
    try {
        if (length > 0) {
            {
                std::lock_guard lock(link->mutex);
                link->lengths.push_back(length);
            }
            link->changed.notify_all();
        }
        if (link->on_reply) link->on_reply(length);
    } catch (...) {
        link->keep_failure(std::current_exception());
    }
}

}  // namespace detail

class Interface {
public:
    // From KOVRA.ini (and ports.ini) in the working directory.
    explicit Interface(std::function<void(int)> on_reply = {}) {
        open(std::move(on_reply), [](kovra_callback relay) { return KOVRA_ConfigurarInterface(relay); });
    }

    // From a device path at 9600, 19200, 38400, 57600 or 115200 baud.
    Interface(std::string_view device, int baud, std::function<void(int)> on_reply = {}) {
        const std::string path(device);  // the library needs it NUL-terminated
        open(std::move(on_reply),
             [&](kovra_callback relay) { return KOVRA_ConfigurarPorta(path.c_str(), baud, relay); });
    }

    ~Interface() {
        // The library refuses teardown inside on_reply: the instance stays
        // open, and its callback's state must outlive this object.
        if (detail::in_reply) (void)link_.release();
        close();
    }

    Interface(const Interface&) = delete;
    Interface& operator=(const Interface&) = delete;
    Interface(Interface&& other) noexcept = default;
    Interface& operator=(Interface&& other) noexcept {
        if (this != &other) {
            close();
            if (detail::in_reply) (void)link_.release();  // still open: see the destructor
            link_ = std::move(other.link_);
        }
        return *this;
    }

    bool is_open() const noexcept { return link_ != nullptr; }

    // Ends the instance (stops and joins the library's threads); afterwards a
    // new Interface may be made. Does nothing when nothing is open, or inside
    // on_reply, where the library refuses teardown.
    void close() noexcept {
        if (!link_ || detail::in_reply) return;
        std::lock_guard registry(detail::registry_mutex());
        KOVRA_DestruirInterface();
        detail::open_link.store(nullptr, std::memory_order_release);
        link_.reset();
    }

    // One frame; returns once the printer acknowledged it (up to about 15 s).
    void send(std::span<const unsigned char> payload) {
        detail::Link& link = open_link_or_throw();
        {
            std::lock_guard lock(link.mutex);
            link.rethrow_failure();
        }
        if (payload.size() > static_cast<std::size_t>(INT_MAX))
            throw Error(EMSGSIZE, "payload of " + std::to_string(payload.size()) + " bytes");
        if (KOVRA_EnviarDados(payload.data(), static_cast<int>(payload.size())) != 1)
            detail::throw_last_error();
    }
    void send(std::span<const std::byte> payload) {
        send(std::span(reinterpret_cast<const unsigned char*>(payload.data()), payload.size()));
    }
    void send(std::string_view text) {
        send(std::span(reinterpret_cast<const unsigned char*>(text.data()), text.size()));
    }

    // The next whole reply, or an empty vector when none came within
    // `timeout` (zero or less: only what has already come).
    std::vector<unsigned char> fetch(std::chrono::milliseconds timeout) {
        detail::Link& link = open_link_or_throw();
        // A year stands for "no limit" without overflowing the clock.
        const auto limit = std::chrono::hours(24 * 365);
        const auto deadline = std::chrono::steady_clock::now() + std::clamp(
            timeout, std::chrono::milliseconds::zero(), std::chrono::milliseconds(limit));
        int length = 0;
        {
            std::unique_lock lock(link.mutex);
            const bool ready = link.changed.wait_until(lock, deadline, [&] {
                return link.failure || (!link.fetching && !link.lengths.empty());
            });
            link.rethrow_failure();
            if (!ready) return {};
            length = link.lengths.front();
            link.lengths.pop_front();
            link.fetching = true;
        }
        // Other fetches wait until these bytes are taken, so that each takes
        // the reply its length belongs to.
        struct Done {
            detail::Link& link;
            ~Done() {
                {
                    std::lock_guard lock(link.mutex);
                    link.fetching = false;
                }
                link.changed.notify_all();
            }
        } done{link};

        std::vector<unsigned char> reply(static_cast<std::size_t>(length));
        for (int taken = 0; taken < length;) {
            // Announced replies are already waiting: one second is ample.
            const int n = KOVRA_ObterRetorno(reply.data() + taken, length - taken, 1);
            if (n <= 0) detail::throw_last_error();
            taken += n;
        }
        return reply;
    }

private:
    template <class Configure>
    void open(std::function<void(int)> on_reply, Configure configure) {
        // Checked before the registry is taken: a close() on another thread
        // holds it while it waits for this thread's on_reply to return.
        if (detail::in_reply) throw Error(EALREADY, "no set-up inside on_reply: the instance is open");
        auto link = std::make_unique<detail::Link>();
        link->on_reply = std::move(on_reply);
        std::lock_guard registry(detail::registry_mutex());
        if (detail::open_link.load(std::memory_order_relaxed) != nullptr)
            throw Error(EALREADY, "a kovra::Interface is already open in this process");
        // Published first: a reply may be announced as soon as the set-up
        // has started the library's threads.
        detail::open_link.store(link.get(), std::memory_order_release);
        if (configure(&detail::relay_reply) != 1) {
            Error failed = detail::last_error();
            detail::open_link.store(nullptr, std::memory_order_release);
            throw failed;
        }
        link_ = std::move(link);
    }

    detail::Link& open_link_or_throw() const {
        if (!link_) throw Error(ENOTCONN, "this kovra::Interface is closed");
        return *link_;
    }

    std::unique_ptr<detail::Link> link_;
};

// Probes every port at every speed (COM1-COM4, COMX, COMY; may take
// minutes) and records the first that answers in KOVRA.ini. Throws
// kovra::Error when no printer answered or the file could not be written.
inline void detect() {
    if (KOVRA_DetectarECF() != 1) detail::throw_last_error();
}

// Writes KOVRA.ini for port index 0-5 (COM1-COM4, COMX, COMY) and speed
// index 0-4 (9600-115200). Throws kovra::Error on failure.
inline void write_config(int port, int speed) {
    if (::write_config(port, speed) != 1) detail::throw_last_error();
}

// The library's version, "MAJOR.MINOR.PATCH", of the libkovra in use (which
// may be newer than the header's KOVRA_VERSION_* macros).
inline std::string_view version() noexcept { return KOVRA_Versao(); }

}  // namespace kovra

#endif  // KOVRA_HPP
