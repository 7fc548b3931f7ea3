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
//    on_reply; concurrent fetch() calls take whole replies in turn.
//  - close() and the destructor may run on any thread while others are
//    inside send() or fetch() of the same Interface: those calls end at once
//    and throw the library's ECANCELED (ENOTCONN if they had not reached the
//    library yet), and close() returns once none of them is in the library
//    any more, well within 100 ms. The calls still unwinding then use only
//    state they share with the library, so the object may be destroyed as
//    soon as close() has returned. As for any object, no call may begin on
//    it once its destructor has begun.
//  - A line that hangs up (unplugged, far end closed) ends a waiting fetch()
//    at once with the library's EIO; replies that came before are still
//    handed out first.
//  - on_reply (any callable, may be empty) runs on the library's thread with
//    each reply's length, after the reply can be fetched. Keep it short: no
//    further reply is taken from the line while it runs. Inside it a new
//    Interface fails (EALREADY); close() or destroying the Interface there
//    ends calls at once but leaves the teardown, which the library refuses on
//    its own thread, to a short-lived thread started when on_reply returns
//    (or to the next Interface made on another thread). A new Interface may
//    follow in every case.
//  - An exception thrown by on_reply never reaches the library's thread. The
//    first one is kept (later ones are dropped while it waits) and the next
//    send() or fetch() of the Interface rethrows it instead of doing its
//    work, waking a fetch() that is waiting. The reply it was called for
//    stays queued for the fetch() after that.
//  - After fork the child's copy of an Interface is not open (ENOTCONN) and
//    ends nothing of the parent's; the child may open its own.
//  - Each open Interface has one thread of its own that takes replies from
//    the library as they come; unread replies wait there up to 64 KiB and
//    beyond that in the library, which holds back further replies past its
//    own bound.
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

#include <pthread.h>

#include <algorithm>
#include <array>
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
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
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

// Unread reply bytes held by the Interface before its thread stops taking
// more, leaving the rest to the library's own bound. At least one whole
// reply, so that an announced reply is always complete when it stops.
inline constexpr std::size_t kHeldBytes = 64 * 1024;
static_assert(kHeldBytes >= LINK_BUFFER_SIZE);

// Bumped in each child made by fork: a Interface made before belongs to the
// parent.
inline std::atomic<unsigned> fork_generation{0};

// What the library's threads, the Interface's own thread and the
// application's threads share for one open Interface. Shared-owned, so that
// moving or destroying the Interface leaves it to the calls still under way.
struct Link : std::enable_shared_from_this<Link> {
    explicit Link(std::function<void(int)> callback)
        : on_reply(std::move(callback)), generation(fork_generation.load(std::memory_order_acquire)) {}
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;
    ~Link() {
        if (taker.joinable()) {
            if (taker.get_id() == std::this_thread::get_id())
                taker.detach();  // its last reference went with its own end
            else
                taker.join();
        }
    }

    const std::function<void(int)> on_reply;
    const unsigned generation;

    std::mutex mutex;
    std::condition_variable changed;
    std::deque<int> lengths;              // announced, not yet fetched
    std::vector<unsigned char> bytes;     // taken from the library, not yet fetched
    std::size_t bytes_start = 0;          // bytes before it are fetched
    std::exception_ptr failure;           // thrown by on_reply, not yet rethrown
    std::optional<Error> ended;           // why the library gives no more replies
    bool fetching = false;                // a fetch() is taking its bytes
    bool closing = false;                 // close() began: no new call
    bool close_after_reply = false;       // closed inside on_reply: teardown pending
    bool stop_taking = false;             // the taker must not call the library again
    bool taker_done = false;              // the taker has stopped
    int calls = 0;                        // send() and fetch() calls under way

    // Joined by whoever ends the Link (close_link), under the registry.
    std::thread taker;

    std::size_t held() const noexcept { return bytes.size() - bytes_start; }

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

// The open Interface's Link; heap-held and never freed, so that a child made
// by fork can start from a fresh one whatever the parent's threads held.
struct Registry {
    std::mutex mutex;
    std::shared_ptr<Link> open;
    Registry* before_fork = nullptr;  // the parent's, left as it was
};

inline std::atomic<Registry*> registry_now{nullptr};

// The library has one callback pointer without user data: the open Link is
// found here, without a lock. Set and cleared under the registry's mutex,
// and cleared only once the library's threads have ended.
inline std::atomic<Link*> open_link{nullptr};

// True on the library's thread while it runs on_reply.
inline thread_local bool in_reply = false;

// Links of the parent that a child dropped: their locks and threads are the
// parent's, so they are never touched again.
inline std::vector<std::shared_ptr<Link>>*& abandoned_links() {
    static std::vector<std::shared_ptr<Link>>* links = nullptr;
    return links;
}

inline void abandon(std::shared_ptr<Link> link) noexcept {
    auto*& links = abandoned_links();
    if (links == nullptr) links = new (std::nothrow) std::vector<std::shared_ptr<Link>>;
    try {
        if (links != nullptr) {
            links->push_back(std::move(link));
            return;
        }
    } catch (...) {
    }
    new (std::nothrow) std::shared_ptr<Link>(std::move(link));  // kept for ever all the same
}

// Only the forking thread runs in the child: the registry's mutex may be a
// copy of one that another thread of the parent held.
inline void forget_parent_after_fork() noexcept {
    Registry* fresh = new (std::nothrow) Registry;
    if (fresh != nullptr) {
        fresh->before_fork = registry_now.load(std::memory_order_relaxed);
        registry_now.store(fresh, std::memory_order_relaxed);
    }
    open_link.store(nullptr, std::memory_order_relaxed);
    fork_generation.fetch_add(1, std::memory_order_acq_rel);
}

inline Registry& registry() {
    static const bool ready = [] {
        registry_now.store(new Registry, std::memory_order_release);
        (void)pthread_atfork(nullptr, nullptr, &forget_parent_after_fork);
        return true;
    }();
    (void)ready;
    return *registry_now.load(std::memory_order_acquire);
}

inline bool from_parent(const Link& link) noexcept {
    return link.generation != fork_generation.load(std::memory_order_acquire);
}

// The Interface's own thread: waits in the library for reply bytes, so that
// a hang-up or a teardown, which end that wait at once, reach a fetch() that
// waits on `changed`.
inline void take_replies(std::shared_ptr<Link> link) noexcept {
    std::array<unsigned char, LINK_BUFFER_SIZE> chunk;
    for (;;) {
        {
            std::unique_lock lock(link->mutex);
            link->changed.wait(lock, [&] { return link->stop_taking || link->held() < kHeldBytes; });
            if (link->stop_taking) break;
        }
        // One second at a time: the library returns sooner for bytes, a
        // hang-up or a teardown.
        const int n = KOVRA_ObterRetorno(chunk.data(), static_cast<int>(chunk.size()), 1);
        if (n > 0) {
            {
                std::lock_guard lock(link->mutex);
                if (link->bytes_start == link->bytes.size()) {
                    link->bytes.clear();
                    link->bytes_start = 0;
                }
                link->bytes.insert(link->bytes.end(), chunk.begin(), chunk.begin() + n);
            }
            link->changed.notify_all();
            continue;
        }
        if (errno == EAGAIN) continue;  // a second without replies
        Error why = last_error();
        std::lock_guard lock(link->mutex);
        if (!link->ended) link->ended = std::move(why);
        break;
    }
    {
        std::lock_guard lock(link->mutex);
        link->taker_done = true;
    }
    link->changed.notify_all();
}

// Ends the Link: tears the instance down when it is still the open one, stops
// and joins the taker, and waits until no call of it is in the library. Calls
// that wait end with the library's ECANCELED. Not on the library's threads.
inline void close_link(const std::shared_ptr<Link>& link) noexcept {
    {
        std::lock_guard lock(link->mutex);
        link->closing = true;
    }
    Registry& reg = registry();
    std::lock_guard registry_lock(reg.mutex);
    const bool is_open = reg.open == link;
    if (is_open) KOVRA_DestruirInterface();  // ends waiting calls and joins the library's threads
    {
        std::lock_guard lock(link->mutex);
        link->stop_taking = true;
    }
    link->changed.notify_all();
    if (link->taker.joinable() && link->taker.get_id() != std::this_thread::get_id())
        link->taker.join();
    {
        std::unique_lock lock(link->mutex);
        if (!link->ended) link->ended.emplace(ECANCELED, "the kovra::Interface was closed");
        link->changed.notify_all();
        // Until then a call might reach a new instance made after this one.
        link->changed.wait(lock, [&] { return link->calls == 0; });
    }
    if (is_open) {
        open_link.store(nullptr, std::memory_order_release);
        reg.open.reset();
    }
}

// For on_reply's thread, where the library refuses teardown: the Link
// is closed on a thread of its own once on_reply has returned.
inline void close_on_a_thread_of_its_own(Link& link) noexcept {
    std::shared_ptr<Link> keep;
    try {
        keep = link.shared_from_this();
        std::thread([keep] { close_link(keep); }).detach();
    } catch (...) {
        // No thread: the next Interface made on another thread closes it.
    }
}

inline void relay_reply(int length) noexcept {
    Link* link = open_link.load(std::memory_order_acquire);
    if (link == nullptr) return;
    bool closing = false;
    {
        struct Inside {
            Inside() noexcept { in_reply = true; }
            ~Inside() { in_reply = false; }
        } inside;
        {
            std::lock_guard lock(link->mutex);
            if (length > 0) link->lengths.push_back(length);
            closing = link->closing;
        }
        link->changed.notify_all();
        try {
            if (!closing && link->on_reply) link->on_reply(length);
        } catch (...) {
            link->keep_failure(std::current_exception());
        }
    }
    bool close_now = false;
    {
        std::lock_guard lock(link->mutex);
        close_now = std::exchange(link->close_after_reply, false);
    }
    if (close_now) close_on_a_thread_of_its_own(*link);
}

// One send() or fetch() under way: close_link waits for it to leave.
class Call {
public:
    explicit Call(const std::shared_ptr<Link>& link) : link_(link) {
        if (!link_) throw Error(ENOTCONN, "this kovra::Interface is closed");
        if (from_parent(*link_))
            throw Error(ENOTCONN, "this kovra::Interface belongs to the parent process (made before fork)");
        std::lock_guard lock(link_->mutex);
        if (link_->closing) throw Error(ENOTCONN, "this kovra::Interface is closed");
        ++link_->calls;
    }
    ~Call() {
        {
            std::lock_guard lock(link_->mutex);
            --link_->calls;
        }
        link_->changed.notify_all();
    }
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;
    Link& link() const noexcept { return *link_; }

private:
    std::shared_ptr<Link> link_;  // a copy: the Interface may go meanwhile
};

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

    ~Interface() { release(); }

    Interface(const Interface&) = delete;
    Interface& operator=(const Interface&) = delete;
    Interface(Interface&& other) noexcept = default;
    Interface& operator=(Interface&& other) noexcept {
        if (this != &other) {
            release();
            link_ = std::move(other.link_);
        }
        return *this;
    }

    bool is_open() const noexcept {
        if (!link_ || detail::from_parent(*link_)) return false;
        std::lock_guard lock(link_->mutex);
        return !link_->closing;
    }

    // Ends the instance: calls of other threads inside send() or fetch() end
    // with ECANCELED, the library's threads are joined; afterwards a new
    // Interface may be made. Does nothing when nothing is open. Any thread
    // may call it, several at once too. Inside on_reply the teardown follows
    // once on_reply has returned.
    void close() noexcept {
        if (link_) end(link_);
    }

    // One frame; returns once the printer acknowledged it (up to about 15 s).
    void send(std::span<const unsigned char> payload) {
        const detail::Call call(link_);
        detail::Link& link = call.link();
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
    // `timeout` (zero or less: only what has already come). Throws the
    // library's error (EIO: hung up; ECANCELED: closed meanwhile) once no
    // reply can come any more.
    std::vector<unsigned char> fetch(std::chrono::milliseconds timeout) {
        const detail::Call call(link_);
        detail::Link& link = call.link();
        // A year stands for "no limit" without overflowing the clock.
        const auto limit = std::chrono::hours(24 * 365);
        const auto deadline = std::chrono::steady_clock::now() + std::clamp(
            timeout, std::chrono::milliseconds::zero(), std::chrono::milliseconds(limit));
        std::unique_lock lock(link.mutex);
        for (;;) {
            link.rethrow_failure();
            if (!link.fetching && !link.lengths.empty()) break;
            if (link.ended && link.lengths.empty()) throw *link.ended;
            if (link.changed.wait_until(lock, deadline) == std::cv_status::timeout &&
                std::chrono::steady_clock::now() >= deadline) {
                link.rethrow_failure();
                if (!link.fetching && !link.lengths.empty()) break;
                if (link.ended && link.lengths.empty()) throw *link.ended;
                return {};
            }
        }
        const auto length = static_cast<std::size_t>(link.lengths.front());
        link.lengths.pop_front();
        // Other fetches wait until these bytes are taken, so that each takes
        // the reply its length belongs to.
        link.fetching = true;
        struct Done {
            detail::Link& link;
            ~Done() {
                link.fetching = false;
                link.changed.notify_all();
            }
        } done{link};
        try {
            take_announced(link, lock, length);
        } catch (...) {
            link.lengths.push_front(static_cast<int>(length));
            throw;
        }
        const auto first = link.bytes.begin() + static_cast<std::ptrdiff_t>(link.bytes_start);
        std::vector<unsigned char> reply(first, first + static_cast<std::ptrdiff_t>(length));
        link.bytes_start += length;
        return reply;
    }

private:
    template <class Configure>
    void open(std::function<void(int)> on_reply, Configure configure) {
        // Checked before the registry is taken: a close() on another thread
        // holds it while it waits for this thread's on_reply to return.
        if (detail::in_reply) throw Error(EALREADY, "no set-up inside on_reply: the instance is open");
        auto link = std::make_shared<detail::Link>(std::move(on_reply));
        detail::Registry& reg = detail::registry();
        std::unique_lock registry_lock(reg.mutex);
        if (reg.open) {
            // One closed inside its on_reply is ended here if its own closing
            // thread has not done it yet.
            std::shared_ptr<detail::Link> previous = reg.open;
            bool closed;
            {
                std::lock_guard lock(previous->mutex);
                closed = previous->closing;
            }
            if (!closed) throw Error(EALREADY, "a kovra::Interface is already open in this process");
            registry_lock.unlock();
            detail::close_link(previous);
            registry_lock.lock();
            if (reg.open) throw Error(EALREADY, "a kovra::Interface is already open in this process");
        }
        // Published first: a reply may be announced as soon as the set-up
        // has started the library's threads.
        reg.open = link;
        detail::open_link.store(link.get(), std::memory_order_release);
        if (configure(&detail::relay_reply) != 1) {
            Error failed = detail::last_error();
            detail::open_link.store(nullptr, std::memory_order_release);
            reg.open.reset();
            throw failed;
        }
        try {
            link->taker = std::thread(detail::take_replies, link);
        } catch (const std::system_error& e) {
            KOVRA_DestruirInterface();
            detail::open_link.store(nullptr, std::memory_order_release);
            reg.open.reset();
            throw Error(e.code().value(), std::string("cannot start the Interface's thread: ") + e.what());
        }
        link_ = std::move(link);
    }

    // The bytes of an announced reply are in the library already: the taker
    // brings them at once, or, once it has stopped, this call takes them.
    static void take_announced(detail::Link& link, std::unique_lock<std::mutex>& lock, std::size_t length) {
        const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (link.held() < length) {
            if (!link.taker_done) {
                if (link.changed.wait_until(lock, bound) == std::cv_status::timeout &&
                    link.held() < length && !link.taker_done)
                    throw Error(EIO, "an announced reply did not arrive");
                continue;
            }
            std::vector<unsigned char> rest(length - link.held());
            lock.unlock();
            const int n = KOVRA_ObterRetorno(rest.data(), static_cast<int>(rest.size()), 1);
            std::optional<Error> failed;
            if (n <= 0) failed = detail::last_error();
            lock.lock();
            if (failed) throw *failed;
            link.bytes.insert(link.bytes.end(), rest.begin(), rest.begin() + n);
        }
    }

    static void end(const std::shared_ptr<detail::Link>& link) noexcept {
        if (detail::from_parent(*link)) return;  // the parent's: nothing here to end
        if (detail::in_reply) {
            {
                std::lock_guard lock(link->mutex);
                if (!link->closing) link->close_after_reply = true;
                link->closing = true;
            }
            link->changed.notify_all();
            return;
        }
        detail::close_link(link);
    }

    void release() noexcept {
        if (!link_) return;
        if (detail::from_parent(*link_)) {
            detail::abandon(std::move(link_));
            return;
        }
        end(link_);
        link_.reset();
    }

    std::shared_ptr<detail::Link> link_;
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
