// SPDX-License-Identifier: MIT
// The printer's ACK read together with its reply frame: the send returns
// once the reply is fetchable, and nothing the manager does with the frame,
// or with an earlier one, holds the send up.
#include <poll.h>
#include <time.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <set>
#include <string>

#include "instance_fixture.h"

namespace kovra::test {
namespace {

using clock_type = std::chrono::steady_clock;
using ByteSet = std::set<Bytes, BytesLess>;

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


// A printer on a 9600-baud line that repeats its ACK after each reply (ACK,
// reply, ACK) and refuses the first transmission of every later command.
// Its bytes leave one character time (10 bits at 9600 baud) apart.
class RepeatingPrinter {
public:
    explicit RepeatingPrinter(int master) : master_(master), thread_([this] { run(); }) {}
    ~RepeatingPrinter() { stop(); }
    // Once it has finished the frame in hand: its last reply may still be
    // going out after the application has fetched it.
    void stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    ByteSet taken() const {
        std::lock_guard lock(mutex_);
        return taken_;
    }
    // Commands sent after a repeat that left late: the library waits for
    // the line to be quiet for 3.5 characters before a frame, so a repeat
    // within that gap of the reply comes before the frame. A printer thread
    // the machine holds up longer is slower than any line; one that then
    // catches up, writing bytes less than half a character apart, is faster
    // than any line. On a pseudo-terminal (no output queue) nothing then
    // tells its repeat from an answer: the test does not hold those rounds
    // against the library.
    ByteSet late() const {
        std::lock_guard lock(mutex_);
        return late_;
    }

private:
    static constexpr auto kCharacter = std::chrono::nanoseconds(1'000'000'000 / 960);

    // Returns when the last byte's write began: the library cannot have
    // read it earlier.
    std::chrono::steady_clock::time_point paced(const Bytes& bytes, timespec& at) {
        std::chrono::steady_clock::time_point last;
        for (const unsigned char b : bytes) {
            at.tv_nsec += kCharacter.count();
            if (at.tv_nsec >= 1'000'000'000) {
                at.tv_nsec -= 1'000'000'000;
                ++at.tv_sec;
            }
            clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr);
            last = std::chrono::steady_clock::now();
            if (last - previous_write_ < kCharacter / 2) bunched_ = true;
            previous_write_ = last;
            (void)!::write(master_, &b, 1);
        }
        return last;
    }
    void answer(const Bytes& frame) {
        const Bytes command = payload_of(frame);
        timespec at{};
        clock_gettime(CLOCK_MONOTONIC, &at);
        const bool first_transmission = command != last_;
        last_ = command;
        if (first_transmission && (repeat_was_late_ || bunched_)) {
            std::lock_guard lock(mutex_);
            late_.insert(command);
        }
        if (first_transmission) repeat_was_late_ = bunched_ = false;
        if (first_transmission && !first_command_) {
            paced({KOVRA_NAK}, at);
            return;
        }
        first_command_ = false;
        previous_write_ = {};
        const auto reply_end = paced(concat({{KOVRA_ACK}, frame_of(concat({{0x52}, command}))}), at);
        {
            std::lock_guard lock(mutex_);
            taken_.insert(command);
        }
        paced({KOVRA_ACK}, at);
        repeat_was_late_ = std::chrono::steady_clock::now() - reply_end > kCharacter * 7 / 2;
    }
    void run() {
        Bytes buf;
        while (!stop_) {
            pollfd p{master_, POLLIN, 0};
            if (poll(&p, 1, 10) <= 0) continue;
            unsigned char chunk[256];
            const ssize_t n = ::read(master_, chunk, sizeof chunk);
            for (ssize_t i = 0; i < n; ++i) {
                if (buf.empty() && chunk[i] != KOVRA_STX) continue;  // the host's ACKs
                buf.push_back(chunk[i]);
                if (buf.size() >= 3 && buf[buf.size() - 2] == KOVRA_ETX) {
                    answer(buf);
                    buf.clear();
                }
            }
        }
    }

    int master_;
    Bytes last_;
    bool first_command_ = true;
    bool repeat_was_late_ = false;
    bool bunched_ = false;  // since the last first transmission
    std::chrono::steady_clock::time_point previous_write_;
    mutable std::mutex mutex_;
    ByteSet taken_, late_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The application sends its next command as soon as it has the reply, while
// the printer's repeated ACK is still on the line: that ACK answers nothing,
// and the command is sent again after the printer's NAK until it is taken.
// At least kCommands commands, and more on a busy machine until kCounted of
// them came after a repeat on time, at most kMostCommands.
TEST_F(InstanceTest, RepeatedAckIsNotTakenForTheNextFramesAnswer) {
    open_instance();
    constexpr int kCommands = 30, kCounted = kCommands / 2, kMostCommands = 200;
    ByteSet acknowledged;
    {
        RepeatingPrinter printer(pty.master());
        int sent = 0;
        while (sent < kCommands ||
               (sent < kMostCommands && sent - static_cast<int>(printer.late().size()) < kCounted)) {
            const Bytes command{0x43, static_cast<unsigned char>(0x30 + sent / 64),
                                static_cast<unsigned char>(0x40 + sent % 64)};
            ++sent;
            if (KOVRA_EnviarDados(command.data(), static_cast<int>(command.size())) == 1)
                acknowledged.insert(command);
            (void)fetch(LINK_BUFFER_SIZE, 2);
        }
        printer.stop();
        ByteSet false_successes;
        const ByteSet taken = printer.taken(), late = printer.late();
        std::string which;
        for (const Bytes& c : acknowledged)
            if (!taken.count(c) && !late.count(c)) {
                false_successes.insert(c);
                which += " " + std::string(c.begin(), c.end());
            }
        EXPECT_EQ(false_successes.size(), 0u) << "acknowledged, never taken:" << which;
        EXPECT_EQ(acknowledged.size(), static_cast<size_t>(sent));
        EXPECT_GE(taken.size(), static_cast<size_t>(sent) - late.size());
        EXPECT_GE(sent - static_cast<int>(late.size()), kCounted) << "the machine is too busy to tell";
        std::printf("%zu of %d commands after a late repeat\n", late.size(), sent);
    }
}

}  // namespace
}  // namespace kovra::test
