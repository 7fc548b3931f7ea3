// SPDX-License-Identifier: MIT
// kovra::Interface ending while other threads use it: close() or the
// destructor on a third thread, a line that hangs up, a child made by fork,
// and an Interface ended inside its own on_reply.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <kovra.hpp>

#include <algorithm>
#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "fixture.h"
#include "line_bytes.h"
#include "process.h"
#include "pty.h"
#include "resources.h"

namespace kovra::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

long long ms_since(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// The errno a call ended with; 0 when it returned normally.
template <class F>
int error_of(F&& call) {
    try {
        call();
        return 0;
    } catch (const kovra::Error& e) {
        return e.code().value();
    }
}

// Times of several rounds, worst last.
struct Times {
    std::vector<long long> ms;
    void add(long long t) { ms.push_back(t); }
    long long median() {
        std::sort(ms.begin(), ms.end());
        return ms[ms.size() / 2];
    }
    long long worst() {
        std::sort(ms.begin(), ms.end());
        return ms.back();
    }
};

enum class Waiting { Fetch, Send };
enum class Ending { Close, Destroy };

struct EndCase {
    const char* name;
    Waiting waiting;
    Ending ending;
};

void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

class CxxEndFromAnotherThread : public testing::TestWithParam<EndCase> {};

// The point-of-sale shape: one thread sends or fetches, a third ends the
// Interface. The waiting call ends with the library's ECANCELED at once, and
// with Destroy the object is gone while that call unwinds.
TEST_P(CxxEndFromAnotherThread, EndsTheWaitingCallAtOnceWithECANCELED) {
    const EndCase& c = GetParam();
    // Silent: a send would wait 4-5 s for its answer, a fetch for ever.
    PrinterProcess printer({"--answer", "silent"});
    Times call_end, close_took;
    for (int round = 0; round < 20; ++round) {
        auto link = std::make_unique<kovra::Interface>(printer.path(), 9600);
        std::promise<std::pair<int, Clock::time_point>> ended;
        std::atomic<pid_t> caller_tid{0};
        std::thread caller([&, raw = link.get()] {
            caller_tid = gettid();
            const int error = c.waiting == Waiting::Fetch
                                  ? error_of([&] { (void)raw->fetch(std::chrono::hours(1)); })
                                  : error_of([&] { raw->send("STATUS"); });
            ended.set_value({error, Clock::now()});
        });
        // Asleep only inside the call, which has taken its own hold of the
        // link by then: a Destroy before that would pull the object from
        // under a call that has not begun.
        while (caller_tid.load() == 0) std::this_thread::yield();
        EXPECT_TRUE(wait_until_asleep(caller_tid.load())) << "round " << round;
        Clock::time_point start;
        std::thread closer([&] {
            start = Clock::now();
            if (c.ending == Ending::Close)
                link->close();
            else
                link.reset();
            close_took.add(ms_since(start));
        });
        closer.join();
        auto result = ended.get_future().get();
        caller.join();
        EXPECT_EQ(result.first, ECANCELED) << "round " << round;
        call_end.add(std::chrono::duration_cast<std::chrono::milliseconds>(result.second - start).count());
    }
    std::cout << c.name << ": call ended after median " << call_end.median() << " ms, worst "
              << call_end.worst() << " ms; close took median " << close_took.median()
              << " ms, worst " << close_took.worst() << " ms\n";
    // Within 100 ms; a loaded machine (or a sanitizer) may stretch a round.
    EXPECT_LE(call_end.median(), 100);
    EXPECT_LE(close_took.median(), 100);
    EXPECT_LE(call_end.worst(), 1000);
    EXPECT_LE(close_took.worst(), 1000);
    // The next Interface works.
    PrinterProcess echo({"--reply", "echo"});
    kovra::Interface again(echo.path(), 9600);
    again.send("AFTER");
    EXPECT_EQ(again.fetch(5s), bytes_of("AFTER"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CxxEndFromAnotherThread,
    testing::Values(EndCase{"close_during_fetch", Waiting::Fetch, Ending::Close},
                    EndCase{"close_during_send", Waiting::Send, Ending::Close},
                    EndCase{"destroy_during_fetch", Waiting::Fetch, Ending::Destroy},
                    EndCase{"destroy_during_send", Waiting::Send, Ending::Destroy}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(CxxHangUp, EndsAFetchWithoutLimitWithEIOAfterTheRepliesThatCame) {
    auto pty = std::make_unique<Pty>();
    Announcements seen;
    kovra::Interface link(pty->slave_path(), 9600, [&seen](int n) { seen(n); });
    pty->write_master(frame_of(bytes_of("LAST")));
    ASSERT_EQ(seen.wait_for(1).size(), 1u);
    auto waiting = std::async(std::launch::async, [&] {
        Bytes first = link.fetch(std::chrono::milliseconds::max());
        const int error = error_of([&] { (void)link.fetch(std::chrono::milliseconds::max()); });
        return std::pair{first, error};
    });
    std::this_thread::sleep_for(100ms);
    const auto unplugged = Clock::now();
    pty.reset();  // the far end goes, with the fixture's own slave descriptor
    ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready) << "fetch() did not notice the hang-up";
    const auto [first, error] = waiting.get();
    const long long took = ms_since(unplugged);
    std::cout << "hang-up reached a waiting fetch() after " << took << " ms\n";
    EXPECT_EQ(first, bytes_of("LAST"));
    EXPECT_EQ(error, EIO);
    EXPECT_LE(took, 500);
    // And every later call says so at once.
    EXPECT_EQ(error_of([&] { (void)link.fetch(0ms); }), EIO);
    EXPECT_EQ(error_of([&] { link.send("again"); }), EIO);
    link.close();
    PrinterProcess echo({"--reply", "echo"});
    kovra::Interface again(echo.path(), 9600);
    again.send("BACK");
    EXPECT_EQ(again.fetch(5s), bytes_of("BACK"));
}

TEST(CxxFork, TheChildOpensItsOwnAndTheParentsGoesOn) {
    PrinterProcess parents({"--reply", "echo"});
    PrinterProcess childs({"--reply", "echo"});
    kovra::Interface link(parents.path(), 9600);
    link.send("BEFORE");
    const int status = in_child([&] {
        // The parent's Interface is not the child's: not open, and ending it
        // ends nothing of the parent's.
        if (link.is_open()) return 1;
        if (error_of([&] { link.send("child"); }) != EBADF) return 2;
        if (error_of([&] { (void)link.fetch(0ms); }) != EBADF) return 3;
        link.close();
#if !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)
        // Not under the sanitizers: their allocators may be left locked by
        // another thread in a child of a multi-threaded fork.
        try {
            kovra::Interface own(childs.path(), 9600);
            own.send("CHILD");
            if (own.fetch(5s) != bytes_of("CHILD")) return 4;
        } catch (const kovra::Error&) {
            return 5;
        }
#endif
        return 0;
    });
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(link.is_open());
    EXPECT_EQ(link.fetch(5s), bytes_of("BEFORE"));
    link.send("PARENT");
    EXPECT_EQ(link.fetch(5s), bytes_of("PARENT"));
}

// Two printers in one program, each driven by its own thread: every reply
// reaches its own Interface and its own on_reply.
TEST(CxxSeveralPrinters, EachInterfaceGetsItsOwnReplies) {
    PrinterProcess first_printer({"--reply", "echo"});
    PrinterProcess second_printer({"--reply", "echo"});
    Announcements first_seen, second_seen;
    kovra::Interface first(first_printer.path(), 9600, [&](int n) { first_seen(n); });
    kovra::Interface second(second_printer.path(), 9600, [&](int n) { second_seen(n); });
    auto exchange = [](kovra::Interface& link, const std::string& name) {
        for (int i = 0; i < 10; ++i) {
            const std::string text = name + std::to_string(i);
            link.send(text);
            if (link.fetch(5s) != bytes_of(text)) return false;
        }
        return true;
    };
    auto one = std::async(std::launch::async, exchange, std::ref(first), "ONE");
    auto two = std::async(std::launch::async, exchange, std::ref(second), "TWO");
    EXPECT_TRUE(one.get());
    EXPECT_TRUE(two.get());
    EXPECT_EQ(first_seen.wait_for(10), std::vector<int>(10, 4));
    EXPECT_EQ(second_seen.wait_for(10), std::vector<int>(10, 4));
}

#if !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)
// exit() with an Interface of static storage open, while its on_reply waits
// for a lock the exiting thread holds: the process ends all the same.
std::mutex held_at_exit;

kovra::Interface& interface_of_static_storage(const std::string& path, std::promise<void>& waiting) {
    static kovra::Interface link(path, 9600, [&waiting](int n) {
        if (n <= 0) return;
        waiting.set_value();
        const std::lock_guard lock(held_at_exit);
    });
    return link;
}

TEST(CxxExit, NeverHangsWhileOnReplyWaitsForTheExitingThreadsLock) {
    PrinterProcess printer({"--reply", "echo"});
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::promise<void> waiting;
        held_at_exit.lock();
        kovra::Interface& link = interface_of_static_storage(printer.path(), waiting);
        try {
            link.send("X");
        } catch (const kovra::Error&) {
            _exit(2);
        }
        waiting.get_future().wait();
        std::exit(0);  // held_at_exit stays locked
    }
    int status = -1;
    const auto start = Clock::now();
    while (waitpid(child, &status, WNOHANG) == 0 && ms_since(start) < 10000)
        std::this_thread::sleep_for(10ms);
    if (ms_since(start) >= 10000) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        FAIL() << "exit() hung";
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}
#endif

// True once the port is free for another process's lock.
bool port_is_free(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    const bool free = flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return free;
}

enum class InsideReply { Destroy, Close };

void PrintTo(InsideReply how, std::ostream* os) { *os << (how == InsideReply::Close ? "close" : "destroy"); }

class CxxEndedInsideOnReply : public testing::TestWithParam<InsideReply> {};

// The library refuses teardown on its own thread: the Interface is ended
// once on_reply has returned, and a new one may follow, whether another
// thread makes it at once or the port is left alone.
TEST_P(CxxEndedInsideOnReply, IsClosedOnceTheCallbackReturns) {
    for (const bool new_one_at_once : {false, true}) {
        SCOPED_TRACE(new_one_at_once ? "new Interface at once" : "port left alone");
        Pty pty;
        std::optional<kovra::Interface> link;
        std::promise<Clock::time_point> returned;
        // Published to the callback once made (the far end's bytes are no
        // ordering that ThreadSanitizer sees).
        std::atomic<bool> made{false};
        link.emplace(pty.slave_path(), 9600, [&](int) {
            if (!made.exchange(false)) return;
            if (GetParam() == InsideReply::Close)
                link->close();
            else
                link.reset();
            returned.set_value(Clock::now());
        });
        made = true;
        pty.write_master(frame_of(bytes_of("BYE")));
        const Clock::time_point callback_end = returned.get_future().get();
        if (new_one_at_once) {
            PrinterProcess echo({"--reply", "echo"});
            kovra::Interface again(echo.path(), 9600);
            std::cout << "a new Interface was open " << ms_since(callback_end)
                      << " ms after on_reply returned\n";
            again.send("NEXT");
            EXPECT_EQ(again.fetch(5s), bytes_of("NEXT"));
        } else {
            while (!port_is_free(pty.slave_path()) && ms_since(callback_end) < 5000)
                std::this_thread::sleep_for(1ms);
            const long long took = ms_since(callback_end);
            std::cout << "the port was free " << took << " ms after on_reply returned\n";
            EXPECT_LE(took, 1000);
            PrinterProcess echo({"--reply", "echo"});
            kovra::Interface again(echo.path(), 9600);
            again.send("NEXT");
            EXPECT_EQ(again.fetch(5s), bytes_of("NEXT"));
        }
        if (link) {
            EXPECT_FALSE(link->is_open());
        }
    }
}

INSTANTIATE_TEST_SUITE_P(How, CxxEndedInsideOnReply, testing::Values(InsideReply::Destroy, InsideReply::Close),
                         [](const auto& row) {
                             return std::string(row.param == InsideReply::Close ? "close" : "destroy");
                         });

}  // namespace
}  // namespace kovra::test
