// The printer's ACK read together with its reply frame: the send returns
// once the reply is fetchable, and nothing the manager does with the frame,
// or with an earlier one, holds the send up.
#include <poll.h>

#include <atomic>
#include <condition_variable>

#include "instance_fixture.h"

namespace kovra::test {
namespace {

using clock_type = std::chrono::steady_clock;

const Bytes kCommand{0x41, 0x42};
const Bytes kReply{0x52, 0x02, 0x53};  // an escaped byte inside

int send_command() { return KOVRA_EnviarDados(kCommand.data(), static_cast<int>(kCommand.size())); }

// Reads the library's frame, then answers it with one write of `answer`.
// The pause lets the send fall asleep first, as it does on a real line.
std::thread answer_next_frame(const Pty& pty, Bytes answer) {
    return std::thread([&pty, answer = std::move(answer)] {
        const Bytes command_frame = frame_of(kCommand);
        if (pty.read_master(command_frame.size(), 2s) != command_frame) return;
        std::this_thread::sleep_for(20ms);
        pty.write_master(answer);
    });
}

TEST_F(InstanceTest, AckWithTheReplyReturnsWithTheReplyFetchable) {
    open_instance();
    for (int i = 0; i < 20; ++i) {
        SCOPED_TRACE(i);
        std::thread printer = answer_next_frame(pty, concat({{KOVRA_ACK}, frame_of(kReply)}));
        EXPECT_EQ(send_command(), 1);
        // In the reply pipe already when the send returns.
        pollfd reply{main_data->pipe_fd[0], POLLIN, 0};
        EXPECT_EQ(poll(&reply, 1, 0), 1);
        EXPECT_EQ(fetch(LINK_BUFFER_SIZE, 0), kReply);
        printer.join();
        EXPECT_EQ(line_output(1), (Bytes{KOVRA_ACK}));
    }
}

// A frame the manager refuses still ends the send that waits for it, at once.
TEST_F(InstanceTest, AckWithARefusedFrameStillEndsTheSend) {
    const Bytes bad_checksum{0x02, 0x2A, 0x34, 0x36, 0x03, 0x98};
    open_instance();
    std::thread printer = answer_next_frame(pty, concat({{KOVRA_ACK}, bad_checksum}));
    const auto start = clock_type::now();
    EXPECT_EQ(send_command(), 1);
    EXPECT_LT(clock_type::now() - start, 2s);  // not the 4-5 s of an unanswered send
    printer.join();
    EXPECT_EQ(line_output(1), (Bytes{KOVRA_NAK}));
    EXPECT_EQ(fetch(LINK_BUFFER_SIZE, 0), Bytes{});
}

// Held by the first announcement until the test lets it go.
struct SlowCallback {
    static inline std::mutex mutex;
    static inline std::condition_variable cv;
    static inline bool released = false;
    static inline std::atomic<int> calls{0};
    static void run(int) {
        if (calls.fetch_add(1) != 0) return;
        std::unique_lock lock(mutex);
        cv.wait_for(lock, 10s, [] { return released; });
    }
    static void release() {
        {
            std::lock_guard lock(mutex);
            released = true;
        }
        cv.notify_all();
    }
};

TEST_F(InstanceTest, AckWithTheReplyIsNotHeldUpByAnEarlierReplysCallback) {
    open_instance(SlowCallback::run);
    // The first reply comes alone, and its callback keeps the manager busy.
    std::thread first = answer_next_frame(pty, {KOVRA_ACK});
    EXPECT_EQ(send_command(), 1);
    first.join();
    pty.write_master(frame_of({0x31}));
    for (int i = 0; i < 2000 && SlowCallback::calls.load() == 0; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(SlowCallback::calls.load(), 1);
    EXPECT_EQ(line_output(1), (Bytes{KOVRA_ACK}));

    std::thread second = answer_next_frame(pty, concat({{KOVRA_ACK}, frame_of(kReply)}));
    const auto start = clock_type::now();
    EXPECT_EQ(send_command(), 1);
    EXPECT_LT(clock_type::now() - start, 2s);  // the callback holds on for 10 s
    second.join();
    SlowCallback::release();
    // Both replies, in order (the pipe may hand them out together).
    const Bytes both = concat({{0x31}, kReply});
    Bytes got = fetch();
    if (got.size() < both.size()) got = concat({got, fetch()});
    EXPECT_EQ(got, both);
}

}  // namespace
}  // namespace kovra::test
