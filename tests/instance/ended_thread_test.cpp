// SPDX-License-Identifier: MIT
// A reply callback that ends the library's thread (pthread_exit, as an
// interpreter shutting down does, or a cancellation it acts on): the unwind
// passes through the library, the instance fails its calls with the reason,
// and teardown still ends it.
#include <dirent.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "instance_fixture.h"
#include "resources.h"

namespace kovra::test {
namespace {

bool manager_alive() {
    DIR* dir = opendir("/proc/self/task");
    bool found = false;
    while (const dirent* e = dir ? readdir(dir) : nullptr) {
        std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string name;
        std::getline(comm, name);
        found = found || name == "kovra-manager";
    }
    if (dir) closedir(dir);
    return found;
}

int g_block[2];
std::atomic<bool> g_in_callback{false};

extern "C" void exit_thread(int) { pthread_exit(nullptr); }
extern "C" void wait_in_read(int) {
    g_in_callback = true;
    char c;
    while (::read(g_block[0], &c, 1) != 0) {  // a cancellation point; nothing ever comes
    }
}

struct Case {
    const char* what;
    void (*callback)(int);
    bool cancel;  // pthread_cancel the manager once the callback waits
    friend void PrintTo(const Case& c, std::ostream* os) { *os << c.what; }
};

class EndedThread : public InstanceTest, public ::testing::WithParamInterface<Case> {};

TEST_P(EndedThread, TeardownStillEndsTheInstance) {
    ASSERT_EQ(pipe(g_block), 0);
    open_instance(GetParam().callback);
    pty.write_master(frame_of({0x41}));
    EXPECT_EQ(line_output(1), (Bytes{KOVRA_ACK}));
    if (GetParam().cancel) {
        for (int i = 0; i < 2000 && !g_in_callback; ++i) std::this_thread::sleep_for(1ms);
        ASSERT_TRUE(g_in_callback);
        ASSERT_EQ(pthread_cancel(main_data->thread), 0);
    }
    for (int i = 0; i < 2000 && manager_alive(); ++i) std::this_thread::sleep_for(1ms);
    ASSERT_FALSE(manager_alive());

    // Nothing answers frames any more: calls say so at once.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(KOVRA_EnviarComando("after"), 0);
    EXPECT_EQ(errno, ECONNABORTED);
    unsigned char buf[16];
    // The reply delivered before the thread ended is still handed out.
    EXPECT_EQ(KOVRA_ObterRetorno(buf, sizeof buf, 5), 1);
    EXPECT_EQ(KOVRA_ObterRetorno(buf, sizeof buf, 5), 0);
    EXPECT_EQ(errno, ECONNABORTED);
    KOVRA_DestruirInterface();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    EXPECT_EQ(main_data, nullptr);

    // A new instance on the same port works.
    open_instance();
    pty.write_master(frame_of({0x42}));
    EXPECT_EQ(line_output(1), (Bytes{KOVRA_ACK}));
    EXPECT_EQ(Announcements::wait_for(1), (std::vector<int>{1}));
}

INSTANTIATE_TEST_SUITE_P(
    Instance, EndedThread,
    ::testing::Values(Case{"PthreadExitInCallback", exit_thread, false},
                      Case{"CancelWhileCallbackWaits", wait_in_read, true}),
    [](const auto& p) { return std::string(p.param.what); });

}  // namespace
}  // namespace kovra::test

namespace kovra::test {
namespace {

std::atomic<bool> g_fetch_returned{false};
std::atomic<pid_t> g_fetcher{0};

void* fetch_then_test_cancel(void*) {
    g_fetcher = gettid();
    unsigned char buf[16];
    (void)KOVRA_ObterRetorno(buf, sizeof buf, 1);  // nothing comes: waits 1 s
    g_fetch_returned = true;
    pthread_testcancel();
    return nullptr;
}

// An application thread cancelled while it waits inside a library call: the
// call runs to its end and the cancellation acts after it, in the
// application's code.
TEST_F(InstanceTest, CancellingAThreadInsideAFetchActsAfterTheCall) {
    open_instance();
    pthread_t fetcher;
    ASSERT_EQ(pthread_create(&fetcher, nullptr, fetch_then_test_cancel, nullptr), 0);
    while (g_fetcher.load() == 0) std::this_thread::yield();
    EXPECT_TRUE(wait_until_asleep(g_fetcher.load()));  // inside the fetch
    ASSERT_EQ(pthread_cancel(fetcher), 0);
    void* result = nullptr;
    ASSERT_EQ(pthread_join(fetcher, &result), 0);
    EXPECT_EQ(result, PTHREAD_CANCELED);
    EXPECT_TRUE(g_fetch_returned);
    // The link is untouched.
    pty.write_master(frame_of({0x43}));
    EXPECT_EQ(line_output(1), (Bytes{KOVRA_ACK}));
}

}  // namespace
}  // namespace kovra::test
