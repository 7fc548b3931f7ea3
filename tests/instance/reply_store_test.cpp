// SPDX-License-Identifier: MIT
// The reply store on its own, with the library's write end of the reply
// pipe either non-blocking (its own description) or blocking (without /proc):
// a full pipe never blocks the manager, and what it acknowledges comes out
// whole and in order.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "link/reply_store.h"
#include "base/unique_fd.h"

namespace kovra::test {
namespace {

struct Mode {
    const char* name;
    bool write_nonblocking;
};

class ReplyStoreTest : public ::testing::TestWithParam<Mode> {
protected:
    void SetUp() override {
        int ends[2];
        ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
        read_end.reset(ends[0]);
        write_end.reset(ends[1]);
        ASSERT_EQ(fcntl(ends[0], F_SETFL, O_NONBLOCK), 0);
        if (GetParam().write_nonblocking) {
            ASSERT_EQ(fcntl(ends[1], F_SETFL, O_NONBLOCK), 0);
        }
        store.attach(ends[0], ends[1], GetParam().write_nonblocking);
    }

    // Reply i: 100 bytes, each the low byte of i.
    static std::vector<unsigned char> reply(int i) {
        return std::vector<unsigned char>(100, static_cast<unsigned char>(i));
    }

    UniqueFd read_end, write_end;
    ReplyStore store;
};

TEST_P(ReplyStoreTest, AFullPipeNeverBlocksAndEveryAcknowledgedReplyComesOutInOrder) {
    // Three times the pipe's default room, delivered with nothing taken:
    // a write that waited for room would hang here.
    constexpr int kReplies = 2000;
    int acknowledged = 0;
    for (int i = 0; i < kReplies; ++i) {
        const auto r = reply(i);
        ASSERT_TRUE(store.has_room(r.size()));
        ASSERT_TRUE(store.accept(r.data(), r.size(), [&] { ++acknowledged; }));
        ASSERT_EQ(acknowledged, i + 1) << "acknowledged once, before the next";
    }
    EXPECT_TRUE(store.holding()) << "the pipe could not take it all";
    EXPECT_GT(store.held_bytes(), 0u);

    // Taken in small pieces, with the manager's flushes in between.
    std::vector<unsigned char> out;
    unsigned char buf[333];
    for (int round = 0; round < 100000; ++round) {
        const std::size_t n = store.take(buf, sizeof buf);
        if (n == 0) break;
        out.insert(out.end(), buf, buf + n);
        if (round % 7 == 0) store.flush();
    }
    ASSERT_EQ(out.size(), static_cast<std::size_t>(kReplies) * 100);
    for (std::size_t k = 0; k < out.size(); ++k)
        ASSERT_EQ(out[k], static_cast<unsigned char>(k / 100)) << "byte " << k;
    EXPECT_FALSE(store.holding());
}

TEST_P(ReplyStoreTest, PastTheBoundNoMoreIsAccepted) {
    const std::vector<unsigned char> big(1000, 'b');
    std::size_t accepted = 0;
    while (store.has_room(big.size())) {
        ASSERT_TRUE(store.accept(big.data(), big.size(), [] {}));
        accepted += big.size();
        ASSERT_LT(accepted, std::size_t{4} << 20) << "the bound never came";
    }
    EXPECT_LE(store.held_bytes(), ReplyStore::kHeldLimit);
    EXPECT_GT(store.held_bytes() + big.size(), ReplyStore::kHeldLimit);
}

// The hint that lets a fetch read before it waits: on while the pipe holds
// what the manager put there, off again once a read finds it empty, also
// when the application read the pipe itself.
TEST_P(ReplyStoreTest, TheInPipeHintFollowsThePipe) {
    unsigned char buf[300];
    EXPECT_FALSE(store.likely_in_pipe());
    const auto r = reply(1);
    ASSERT_TRUE(store.accept(r.data(), r.size(), [] {}));
    EXPECT_TRUE(store.likely_in_pipe());
    EXPECT_EQ(store.take(buf, 60), 60u);
    EXPECT_TRUE(store.likely_in_pipe()) << "40 bytes are left";
    EXPECT_EQ(store.take(buf, sizeof buf), 40u);
    EXPECT_FALSE(store.likely_in_pipe());

    ASSERT_TRUE(store.accept(r.data(), r.size(), [] {}));
    ASSERT_EQ(::read(read_end.get(), buf, sizeof buf), 100);  // the application's own read
    EXPECT_TRUE(store.likely_in_pipe());
    EXPECT_EQ(store.take(buf, sizeof buf), 0u);
    EXPECT_FALSE(store.likely_in_pipe());
}

INSTANTIATE_TEST_SUITE_P(WriteEnds, ReplyStoreTest,
                         ::testing::Values(Mode{"own_nonblocking_description", true},
                                           Mode{"blocking_write_end", false}),
                         [](const ::testing::TestParamInfo<Mode>& mode) { return std::string(mode.param.name); });

}  // namespace
}  // namespace kovra::test
