// SPDX-License-Identifier: MIT
// Signals and the library's threads: the port's SIGIO interrupts none of the
// application's calls, and the application's own signals reach its threads.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <fstream>
#include <functional>

#include "instance_fixture.h"
#include "process.h"
#include "resources.h"

namespace kovra::test {
namespace {

// virtual_printer in a process of its own, echoing every command.
class EchoPrinter {
public:
    // The link path is built from dir_.path(), which works because dir_ is declared, and so
    // constructed, before process_.
    EchoPrinter()
        : process_(program_path("virtual_printer"), {"--link", dir_.path() + "/printer", "--reply", "echo"}) {
        const std::string out = process_.read_until("\n", 5s);
        // The printer's first output line is taken as the path of its terminal. Text without a
        // newline means no full line came within 5 s, and whatever did come goes into the error.
        if (out.find('\n') == std::string::npos) throw std::runtime_error("virtual_printer did not start: " + out);
        slave_ = out.substr(0, out.find('\n'));
    }
    const std::string& slave() const { return slave_; }

private:
    // Keep this order: members are destroyed in reverse, so the printer process object goes before
    // the directory that holds its link.
    WorkDir dir_;
    RunningProcess process_;
    std::string slave_;
};

// One command and its echoed reply; false when either failed.
bool exchange(int i) {
    const std::string text = "command " + std::to_string(i);
    if (KOVRA_EnviarComando(text.c_str()) != 1) return false;
    unsigned char buf[64];
    const int n = KOVRA_ObterRetorno(buf, sizeof buf, 5);
    // The length is compared first, so a failed or short fetch does not reach memcmp. For i = 7
    // the text is "command 7" and n must be 9.
    return n == static_cast<int>(text.size()) && std::memcmp(buf, text.data(), text.size()) == 0;
}

// An application thread that waits in one kind of blocking call, over and
// over, counting interruptions and sleeps that ended early.
class Waiter {
public:
    enum class Kind { PipeRead, Sleep, Poll };
    explicit Waiter(Kind kind) : kind_(kind) {
        // The pipe must exist before the thread starts, as run() may read from it at once.
        if (pipe2(pipe_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        thread_ = std::thread([this] { run(); });
    }
    ~Waiter() {
        // The thread has to be joined before the descriptors it waits on are closed.
        stop();
        ::close(pipe_[0]);
        ::close(pipe_[1]);
    }
    void stop() {
        // After a first stop() the thread is no longer joinable, so the destructor may call this
        // again without effect.
        if (!thread_.joinable()) return;
        // The flag is set before the byte is written, so a reader woken by the byte finds it set
        // and leaves the loop. A sleeper does not see the byte and ends after its current nap of
        // 20 ms.
        stopping_ = true;
        (void)!::write(pipe_[1], "q", 1);
        thread_.join();
    }
    int interrupted() const { return interrupted_; }
    int cut_short() const { return cut_short_; }
    int rounds() const { return rounds_; }

private:
    static constexpr auto kNap = 20ms;

    void run() {
        while (!stopping_) {
            // Counted before the call, so a thread that stays blocked in its first read still
            // shows one round.
            ++rounds_;
            const auto start = Clock::now();
            switch (kind_) {
                case Kind::PipeRead: {
                    char c;
                    const ssize_t n = ::read(pipe_[0], &c, 1);
                    if (n < 0 && errno == EINTR) ++interrupted_;
                    break;
                }
                case Kind::Sleep: {
                    // The whole nap goes into the nanosecond field, 20 ms being 20,000,000 ns.
                    // That field must stay below one second, which limits kNap.
                    const timespec nap{0, std::chrono::nanoseconds(kNap).count()};
                    // The start was taken before the call, so a full sleep measures at least kNap;
                    // a shorter time on success means it ended early.
                    if (nanosleep(&nap, nullptr) != 0) ++interrupted_;
                    else if (Clock::now() - start < kNap) ++cut_short_;
                    break;
                }
                case Kind::Poll: {
                    pollfd p{pipe_[0], POLLIN, 0};
                    // A result of 0 is a timeout and must have lasted the full 20 ms. A positive
                    // result comes from the byte stop() writes and counts as neither kind of
                    // failure.
                    const int r = ::poll(&p, 1, static_cast<int>(kNap.count()));
                    if (r < 0 && errno == EINTR) ++interrupted_;
                    else if (r == 0 && Clock::now() - start < kNap) ++cut_short_;
                    break;
                }
            }
        }
    }

    using Clock = std::chrono::steady_clock;
    Kind kind_;
    int pipe_[2];
    std::atomic<bool> stopping_{false};
    // Plain integers written by the waiting thread: read them after stop(), whose join makes the
    // final values visible.
    int interrupted_ = 0, cut_short_ = 0, rounds_ = 0;
    std::thread thread_;
};

// How often the application's own SIGIO handler ran.
std::atomic<int> g_handler_runs{0};
extern "C" void application_sigio_handler(int) { g_handler_runs.fetch_add(1); }

class ApplicationCalls : public ::testing::TestWithParam<bool> {};

TEST_P(ApplicationCalls, AreNotInterruptedByTheLink) {
    const bool own_handler = GetParam();
    EchoPrinter printer;
    struct Watch {
        const char* what;
        Waiter::Kind kind;
    } watches[] = {{"read on a pipe", Waiter::Kind::PipeRead},
                   {"nanosleep", Waiter::Kind::Sleep},
                   {"poll", Waiter::Kind::Poll}};
    std::vector<std::unique_ptr<Waiter>> waiters;
    for (const auto& w : watches) waiters.push_back(std::make_unique<Waiter>(w.kind));

    ASSERT_EQ(KOVRA_ConfigurarPorta(printer.slave().c_str(), 115200, nullptr), 1) << KOVRA_UltimoErro();
    if (own_handler) {
        struct sigaction action {};
        action.sa_handler = application_sigio_handler;
        sigemptyset(&action.sa_mask);
        ASSERT_EQ(sigaction(SIGIO, &action, nullptr), 0);
    }
    int failed = 0;
    std::thread exchanger([&] {
        for (int i = 0; i < 500; ++i)
            if (!exchange(i)) ++failed;
    });
    exchanger.join();
    EXPECT_EQ(failed, 0);
    // The port's signal stays with the library's receiver thread, which
    // keeps it blocked: it reaches no handler, the application's included.
    if (own_handler) {
        EXPECT_EQ(g_handler_runs.load(), 0);
    }
    KOVRA_DestruirInterface();
    for (size_t i = 0; i < waiters.size(); ++i) {
        SCOPED_TRACE(watches[i].what);
        waiters[i]->stop();
        EXPECT_EQ(waiters[i]->interrupted(), 0);
        EXPECT_EQ(waiters[i]->cut_short(), 0);
        EXPECT_GT(waiters[i]->rounds(), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Signals, ApplicationCalls, ::testing::Values(false, true),
                         [](const auto& p) { return p.param ? "WithOwnSigioHandler" : "LibraryHandler"; });


// A printer that talks all the time, also while the library sets up.
class Chatter {
public:
    explicit Chatter(int master) : master_(master), thread_([this] { run(); }) {}
    ~Chatter() {
        stop_ = true;
        thread_.join();
    }

private:
    void run() {
        const int flags = fcntl(master_, F_GETFL);
        (void)fcntl(master_, F_SETFL, flags | O_NONBLOCK);
        unsigned char sink[256];
        while (!stop_) {
            (void)!::write(master_, "x", 1);  // EAGAIN while nobody reads: dropped
            (void)!::read(master_, sink, sizeof sink);
            const timespec pause{0, 100'000};
            nanosleep(&pause, nullptr);
        }
        (void)fcntl(master_, F_SETFL, flags);
    }
    int master_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The port raises SIGIO only once the receiver thread owns its signal: no
// application thread is interrupted while the instance is set up, however
// much the printer talks meanwhile.
TEST_F(InstanceTest, SetUpInterruptsNoApplicationThread) {
    Waiter reader(Waiter::Kind::PipeRead);
    {
        Chatter printer(pty.master());
        for (int i = 0; i < 100; ++i) {
            ASSERT_EQ(KOVRA_ConfigurarInterface(nullptr), 1) << KOVRA_UltimoErro();
            KOVRA_DestruirInterface();
        }
    }
    reader.stop();
    EXPECT_EQ(reader.interrupted(), 0);
}

// An application with an O_ASYNC socket of its own gets every SIGIO of it
// while the instance is open, as before set-up, whether it waits for the
// signal (sigtimedwait, signalfd) or handles it, and none of the port's.
enum class Collect { Sigtimedwait, Signalfd, Handler };

class ApplicationSigio : public ::testing::TestWithParam<Collect> {
protected:
    void SetUp() override {
        sigemptyset(&io_);
        sigaddset(&io_, SIGIO);
        ASSERT_EQ(sigaction(SIGIO, nullptr, &saved_action_), 0);
        ASSERT_EQ(pthread_sigmask(SIG_SETMASK, nullptr, &saved_mask_), 0);
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, socket_), 0);
        ASSERT_EQ(fcntl(socket_[0], F_SETOWN, getpid()), 0);
        ASSERT_EQ(fcntl(socket_[0], F_SETFL, O_ASYNC | O_NONBLOCK), 0);
    }
    void TearDown() override {
        KOVRA_DestruirInterface();
        ::close(socket_[0]);
        ::close(socket_[1]);
        if (signal_fd_ >= 0) ::close(signal_fd_);
        sigset_t pending;
        sigpending(&pending);
        if (sigismember(&pending, SIGIO)) {
            const timespec none{0, 0};
            (void)sigtimedwait(&io_, nullptr, &none);
        }
        pthread_sigmask(SIG_SETMASK, &saved_mask_, nullptr);
        sigaction(SIGIO, &saved_action_, nullptr);
    }
    // Waits for one SIGIO the way the application does; false after 2 s.
    bool collect(Collect how, int handled_before) {
        switch (how) {
            case Collect::Sigtimedwait: {
                const timespec wait{2, 0};
                return sigtimedwait(&io_, nullptr, &wait) == SIGIO;
            }
            case Collect::Signalfd: {
                pollfd p{signal_fd_, POLLIN, 0};
                signalfd_siginfo info{};
                return poll(&p, 1, 2000) == 1 && ::read(signal_fd_, &info, sizeof info) == sizeof info;
            }
            case Collect::Handler:
                for (int i = 0; i < 2000 && g_handler_runs.load() == handled_before; ++i)
                    std::this_thread::sleep_for(1ms);
                return g_handler_runs.load() > handled_before;
        }
        return false;
    }

    sigset_t io_;
    struct sigaction saved_action_ {};
    sigset_t saved_mask_;
    int socket_[2] = {-1, -1};
    int signal_fd_ = -1;
};

TEST_P(ApplicationSigio, ReachesTheApplicationWhileTheInstanceIsOpen) {
    const Collect how = GetParam();
    if (how == Collect::Handler) {
        struct sigaction action {};
        action.sa_handler = application_sigio_handler;
        sigemptyset(&action.sa_mask);
        ASSERT_EQ(sigaction(SIGIO, &action, nullptr), 0);
    } else {
        // Blocked in every thread of the application, which collects it.
        ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &io_, nullptr), 0);
        if (how == Collect::Signalfd) {
            signal_fd_ = signalfd(-1, &io_, SFD_CLOEXEC | SFD_NONBLOCK);
            ASSERT_GE(signal_fd_, 0);
        }
    }
    EchoPrinter printer;
    ASSERT_EQ(KOVRA_ConfigurarPorta(printer.slave().c_str(), 115200, nullptr), 1) << KOVRA_UltimoErro();
    // The port is busy the whole time.
    std::atomic<bool> stop{false};
    std::atomic<int> failed{0};
    std::thread busy([&] {
        for (int i = 0; !stop; ++i)
            if (!exchange(i)) ++failed;
    });
    int reached = 0;
    for (int i = 0; i < 20; ++i) {
        const int handled = g_handler_runs.load();
        ASSERT_EQ(::write(socket_[1], "s", 1), 1);
        if (collect(how, handled)) ++reached;
        char c;
        while (::read(socket_[0], &c, 1) == 1) {
        }
    }
    // Nothing more comes while the link goes on: the port's SIGIO is not
    // the application's.
    const int handled = g_handler_runs.load();
    std::this_thread::sleep_for(100ms);
    stop = true;
    busy.join();
    int extra = 0;
    if (how == Collect::Handler) {
        extra = g_handler_runs.load() - handled;
    } else {
        sigset_t pending;
        sigpending(&pending);
        extra = sigismember(&pending, SIGIO);
    }
    EXPECT_EQ(reached, 20);
    EXPECT_EQ(extra, 0);
    EXPECT_EQ(failed.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(Signals, ApplicationSigio,
                         ::testing::Values(Collect::Sigtimedwait, Collect::Signalfd, Collect::Handler),
                         [](const auto& p) {
                             switch (p.param) {
                                 case Collect::Sigtimedwait: return "Sigtimedwait";
                                 case Collect::Signalfd: return "Signalfd";
                                 case Collect::Handler: return "OwnHandler";
                             }
                             return "";
                         });

// A thread that sets up with SIGIO blocked still has the flag cleared: the
// receiver notes the input itself.
TEST_F(InstanceTest, SigioBlockedBeforeSetUpStillClearsTheFlag) {
    sigset_t io;
    sigemptyset(&io);
    sigaddset(&io, SIGIO);
    // A new thread inherits the signal mask of its creator, so a thread started during set-up
    // begins with SIGIO blocked.
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &io, nullptr), 0);
    open_instance();
    pty.write_master(frame_of({0x41}));
    EXPECT_EQ(line_output(1), (Bytes{KOVRA_ACK}));
    // The flag is a plain int that another thread may change, hence the atomic_ref. The loop gives
    // it about 2 s, 2000 naps of 1 ms, to become zero.
    for (int i = 0; i < 2000 && std::atomic_ref<int>(internalreadFlag).load() != 0; ++i)
        std::this_thread::sleep_for(1ms);
    EXPECT_EQ(std::atomic_ref<int>(internalreadFlag).load(), 0);
    EXPECT_EQ(Announcements::wait_for(1), (std::vector<int>{1}));
}

std::atomic<int> g_sigterm_handled{0};
extern "C" void count_sigterm(int) { g_sigterm_handled.fetch_add(1); }

// The usual shape of a daemon: set up, block SIGTERM, start the workers and
// wait for it. The library's threads, started while SIGTERM was unblocked,
// must not take it.
TEST(Signals, SigtermReachesSigwaitWhileTheLinkIsBusy) {
    EchoPrinter printer;
    struct sigaction action {};
    action.sa_handler = count_sigterm;  // a stray delivery runs this instead of ending the test
    sigemptyset(&action.sa_mask);
    // The handler has to be in place before the first SIGTERM, whose default action would end the
    // whole test process.
    ASSERT_EQ(sigaction(SIGTERM, &action, nullptr), 0);
    ASSERT_EQ(KOVRA_ConfigurarPorta(printer.slave().c_str(), 115200, nullptr), 1) << KOVRA_UltimoErro();

    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    // Blocked after set-up but before the busy thread starts, so that thread inherits the block.
    // With both application threads blocking it, SIGTERM stays pending until sigtimedwait takes
    // it.
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &term, nullptr), 0);
    std::atomic<bool> stop{false};
    std::atomic<int> exchanges{0}, failed{0};
    std::thread busy([&] {
        for (int i = 0; !stop; ++i) exchange(i) ? ++exchanges : ++failed;
    });
    int reached = 0, missed = 0;
    // Signal i is sent once at least i exchanges have succeeded, which spreads the signals over
    // the traffic. Each miss costs a wait of 1 s, so the loop gives up after three.
    for (int i = 0; i < 100 && missed < 3; ++i) {
        while (exchanges.load() < i) std::this_thread::yield();  // the link is busy
        // Sent to the process, not to one thread: the kernel may deliver it to whichever thread
        // leaves SIGTERM unblocked, and g_sigterm_handled would then rise.
        ASSERT_EQ(kill(getpid(), SIGTERM), 0);
        const timespec wait{1, 0};
        if (sigtimedwait(&term, nullptr, &wait) == SIGTERM) ++reached;
        else ++missed;
    }
    // The exchanges must be over before the interface they use is destroyed.
    stop = true;
    busy.join();
    KOVRA_DestruirInterface();
    EXPECT_EQ(reached, 100);
    EXPECT_EQ(g_sigterm_handled.load(), 0);
    EXPECT_EQ(failed.load(), 0);
}

}  // namespace
}  // namespace kovra::test
