// SPDX-License-Identifier: MIT
// libkovra for C++20: a link of kovra.h (KOVRA_Abrir ...) behind exceptions
// and RAII. Header-only; link libkovra as for C (Kovra::kovra, pkg-config
// kovra). What a link does (replies one by one, hang-up, close from any
// thread, fork, exit) is kovra.h's; docs/languages.md shows it per language.
//
//   kovra::Interface printer("/dev/ttyUSB0", 9600);   // or Interface() from KOVRA.ini
//   printer.send("STATUS");                            // throws kovra::Error unless ACKed
//   std::vector<unsigned char> reply = printer.fetch(std::chrono::seconds(10));
//
// What is C++'s own here:
//  - Failures throw kovra::Error, a std::system_error whose code is the
//    library's errno (std::generic_category, so it compares equal to
//    std::errc values) and whose what() carries the library's reason.
//  - One Interface owns one link; any number may be open, one per port.
//    Movable, not copyable. A moved-from or closed Interface owns nothing:
//    its calls throw EBADF, as the library answers for a closed link.
//  - close() and the destructor may run on any thread, also inside on_reply;
//    the Interface may be destroyed once close() returned, even while other
//    threads are still leaving its send() or fetch().
//  - An exception thrown by on_reply never reaches the library's thread: the
//    first one is kept and rethrown by the next send() or fetch() instead of
//    doing its work; the reply it was called for stays queued.
//  - At exit an Interface with static storage leaves its link to the
//    library, which waits for nothing then, so that exit never hangs on an
//    on_reply that waits for a lock the exiting thread holds.
// Below C++20 one clear error, not pages about std::span: the guard that
// follows then skips the whole header.
#if !defined(__cplusplus) || (defined(_MSVC_LANG) ? _MSVC_LANG : __cplusplus) < 202002L
#error "kovra.hpp needs C++20 (-std=c++20, or CMAKE_CXX_STANDARD 20); C and older C++ include kovra.h"
#define KOVRA_HPP
#endif
#ifndef KOVRA_HPP
#define KOVRA_HPP

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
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

// For fetch(): wait until a reply comes or the link ends.
inline constexpr std::chrono::milliseconds no_limit = std::chrono::milliseconds::max();

namespace detail {

// Call right after the failed library call. A failure without an errno is
// reported as EIO.
inline Error last_error() {
    int error_number = KOVRA_UltimoErrno();
    if (error_number == 0) error_number = errno != 0 ? errno : EIO;
    const char* reason = KOVRA_UltimoErro();
    return Error(error_number, reason != nullptr && *reason != '\0' ? reason : "libkovra call failed");
}

[[noreturn]] inline void throw_last_error() { throw last_error(); }

// exit() runs its handlers newest first: one registered after the newest
// Interface was made runs before that Interface's static destructor.
inline std::atomic<bool> exiting{false};
inline std::atomic<unsigned> interfaces_made{0};
inline std::atomic<unsigned> exit_watched{0};

inline void watch_for_exit() noexcept {
    const unsigned made = interfaces_made.load(std::memory_order_acquire);
    if (exit_watched.exchange(made, std::memory_order_acq_rel) != made)
        (void)std::atexit([] { exiting.store(true, std::memory_order_release); });
}

// What the link's on_reply shares with the Interface; shared-owned, so that
// an Interface closed or destroyed inside on_reply leaves it to that call.
struct Shared : std::enable_shared_from_this<Shared> {
    explicit Shared(std::function<void(int)> callback) : on_reply(std::move(callback)) {}
    const std::function<void(int)> on_reply;
    std::mutex mutex;
    std::exception_ptr failure;  // thrown by on_reply, not yet rethrown

    void rethrow_failure() {
        std::exception_ptr kept;
        {
            std::lock_guard lock(mutex);
            kept = std::exchange(failure, nullptr);
        }
        if (kept) std::rethrow_exception(kept);
    }
};

// The library's KOVRA_Fechar waits for a running on_reply, so `user` is
// alive when this begins.
inline void relay_reply(void* user, int /*link*/, int length) noexcept {
    Shared* shared = static_cast<Shared*>(user);
    const std::shared_ptr<Shared> keep = shared->shared_from_this();
    if (!keep->on_reply) return;
    try {
        keep->on_reply(length);
    } catch (...) {
        std::lock_guard lock(keep->mutex);
        if (!keep->failure) keep->failure = std::current_exception();
    }
}

}  // namespace detail

class Interface {
public:
    // From KOVRA.ini (and ports.ini) in the working directory.
    explicit Interface(std::function<void(int)> on_reply = {}) {
        open(std::move(on_reply), [](kovra_on_reply relay, void* user) { return KOVRA_AbrirConfigurado(relay, user); });
    }

    // From a device path (KOVRA_Abrir). on_reply(length) gets the length
    // kovra_on_reply gets.
    Interface(std::string_view device, int baud, std::function<void(int)> on_reply = {}) {
        const std::string path(device);  // the library needs it NUL-terminated
        open(std::move(on_reply),
             [&](kovra_on_reply relay, void* user) { return KOVRA_Abrir(path.c_str(), baud, relay, user); });
    }

    ~Interface() { release(); }

    Interface(const Interface&) = delete;
    Interface& operator=(const Interface&) = delete;
    Interface(Interface&& other) noexcept
        : link_(other.link_.exchange(0)), opened_by_(other.opened_by_), shared_(std::move(other.shared_)) {}
    Interface& operator=(Interface&& other) noexcept {
        if (this != &other) {
            release();
            link_.store(other.link_.exchange(0));
            opened_by_ = other.opened_by_;
            shared_ = std::move(other.shared_);
        }
        return *this;
    }

    // False in a child made by fork: the child owns no link of its parent's.
    bool is_open() const noexcept { return link_.load(std::memory_order_acquire) != 0 && opened_by_ == ::getpid(); }

    // The library's handle, for calls of kovra.h; 0 once closed.
    int link() const noexcept { return link_.load(std::memory_order_acquire); }

    // Closes the link (KOVRA_Fechar, which says what waiting calls get).
    // Any thread, several at once, inside on_reply too; nothing when
    // already closed.
    void close() noexcept {
        const int link = link_.exchange(0, std::memory_order_acq_rel);
        if (link != 0) (void)KOVRA_Fechar(link);
    }

    // One frame; returns once the printer acknowledged it (KOVRA_Enviar).
    void send(std::span<const unsigned char> payload) {
        const Call call = begin_call();
        if (payload.size() > static_cast<std::size_t>(INT_MAX))
            throw Error(EMSGSIZE, "payload of " + std::to_string(payload.size()) + " bytes");
        if (KOVRA_Enviar(call.link, payload.data(), static_cast<int>(payload.size())) != 1)
            detail::throw_last_error();
    }
    void send(std::span<const std::byte> payload) {
        send(std::span(reinterpret_cast<const unsigned char*>(payload.data()), payload.size()));
    }
    void send(std::string_view text) {
        send(std::span(reinterpret_cast<const unsigned char*>(text.data()), text.size()));
    }

    // The next whole reply, or an empty vector when none came within
    // `timeout` (zero or less: only what has already come; no_limit: until
    // one comes). Other failures throw the library's error
    // (KOVRA_ObterResposta).
    std::vector<unsigned char> fetch(std::chrono::milliseconds timeout) {
        const Call call = begin_call();
        const auto count = timeout.count();
        const int timeout_ms = count <= 0 ? 0 : count >= INT_MAX ? -1 : static_cast<int>(count);
        std::vector<unsigned char> reply(LINK_BUFFER_SIZE);
        const int n = KOVRA_ObterResposta(call.link, reply.data(),
                                          static_cast<int>(reply.size()), timeout_ms);
        if (n > 0) {
            reply.resize(static_cast<std::size_t>(n));
            return reply;
        }
        Error failed = detail::last_error();
        if (failed.code() == std::errc::resource_unavailable_try_again) return {};
        throw failed;
    }

private:
    template <class Open>
    void open(std::function<void(int)> on_reply, Open open_link) {
        shared_ = std::make_shared<detail::Shared>(std::move(on_reply));
        // Without on_reply the library calls nothing: a reply read with its
        // ACK can then always be fetched once send() returns (kovra.h).
        const int link = open_link(shared_->on_reply ? &detail::relay_reply : nullptr, shared_.get());
        if (link == 0) detail::throw_last_error();
        link_.store(link, std::memory_order_release);
        opened_by_ = ::getpid();
        detail::interfaces_made.fetch_add(1, std::memory_order_acq_rel);
    }

    // What a call uses, copied at its start: a close() and destruction on
    // another thread then leave the call all it needs.
    struct Call {
        int link;
        std::shared_ptr<detail::Shared> shared;
    };
    Call begin_call() {
        detail::watch_for_exit();
        Call call{link_.load(std::memory_order_acquire), shared_};
        if (call.shared) call.shared->rethrow_failure();
        return call;
    }

    void release() noexcept {
        if (detail::exiting.load(std::memory_order_acquire)) {
            // Its on_reply may still run: the shared part stays for it.
            if (link_.exchange(0) != 0) new (std::nothrow) std::shared_ptr<detail::Shared>(std::move(shared_));
            return;
        }
        close();
    }

    std::atomic<int> link_{0};
    pid_t opened_by_ = 0;
    std::shared_ptr<detail::Shared> shared_;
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
