// SPDX-License-Identifier: MIT
#include <climits>

#include "instance_fixture.h"

namespace kovra::test {
namespace {

// Each test drives the receive path end to end: deliver puts frames on the line and returns only
// once they are announced, so a fetch with timeout 0 finds the bytes already waiting.
class ReplyTest : public InstanceTest {
protected:
    // Delivers payloads of the given sizes and waits until all are announced.
    void deliver(std::initializer_list<int> sizes) {
        // Counting from the announcements already made lets one test deliver several times.
        size_t count = Announcements::snapshot().size();
        for (int size : sizes) {
            pty.write_master(frame_of(Bytes(static_cast<size_t>(size), 0x41)));
            ++count;
        }
        ASSERT_EQ(Announcements::wait_for(count).size(), count);
    }
    int fetch(int capacity, int timeout = 0) {
        // Payload bytes are 0x41, so a surviving 0xEE marks a place the call did not write.
        buf.assign(LINK_BUFFER_SIZE * 2, 0xEE);
        return KOVRA_ObterRetorno(buf.data(), capacity, timeout);
    }
    Bytes buf;
};

TEST_F(ReplyTest, CapacityTable) {
    struct Case {
        const char* what;
        std::initializer_list<int> waiting;
        int capacity;
        // Each row ends with a fetch of 0, which proves the store is drained before the next row
        // uses the same instance. With 2000 bytes waiting, the first fetch stops at
        // LINK_BUFFER_SIZE (1200) and the second gets the remaining 800.
        std::vector<int> results;  // successive fetches
    } cases[] = {
        {"nothing waiting", {}, 100, {0}},
        {"one payload fits", {5}, 100, {5, 0}},
        {"two payloads read together", {3, 4}, 100, {7, 0}},
        {"exactly capacity", {100}, 100, {100, 0}},
        {"more than capacity stays waiting", {150}, 100, {100, 50, 0}},
        {"never more than LINK_BUFFER_SIZE", {1000, 1000}, 5000, {LINK_BUFFER_SIZE, 800, 0}},
        {"capacity one", {2}, 1, {1, 1, 0}},
    };
    open_instance();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        deliver(c.waiting);
        for (int expected : c.results) {
            EXPECT_EQ(fetch(c.capacity), expected);
            // Nothing is written past what the call reports.
            EXPECT_EQ(buf[static_cast<size_t>(std::max(expected, 0))], 0xEE);
        }
    }
}

TEST_F(ReplyTest, BadArgumentsTakeNothing) {
    open_instance();
    deliver({4});
    EXPECT_EQ(KOVRA_ObterRetorno(nullptr, 100, 0), 0);
    EXPECT_EQ(fetch(0), 0);
    EXPECT_EQ(fetch(-1), 0);
    EXPECT_EQ(fetch(INT_MIN), 0);
    // All 4 bytes are still there, so none of the refused calls consumed anything.
    EXPECT_EQ(fetch(100), 4);
}

TEST_F(ReplyTest, NoInstanceGivesZero) {
    EXPECT_EQ(fetch(100, 0), 0);
    open_instance();
    deliver({4});
    KOVRA_DestruirInterface();
    EXPECT_EQ(fetch(100, 0), 0);
}

TEST_F(ReplyTest, WaitsUpToTimeoutAndReturnsAsSoonAsBytesArrive) {
    open_instance();
    using clock = std::chrono::steady_clock;

    auto start = clock::now();
    EXPECT_EQ(fetch(100, 0), 0);  // one look
    EXPECT_LT(clock::now() - start, 500ms);

    start = clock::now();
    EXPECT_EQ(fetch(100, 1), 0);  // waits its second
    EXPECT_GE(clock::now() - start, 1s);

    // INT_MAX seconds no longer fits an int once turned into milliseconds; a wait that wrapped to
    // zero or below would return 0 before the bytes come at 200 ms.
    for (int timeout : {5, INT_MAX}) {
        SCOPED_TRACE(timeout);
        std::thread late([this] {
            std::this_thread::sleep_for(200ms);
            pty.write_master(frame_of({0x41, 0x42}));
        });
        start = clock::now();
        EXPECT_EQ(fetch(100, timeout), 2);
        EXPECT_LT(clock::now() - start, 3s);
        late.join();
    }
}

}  // namespace
}  // namespace kovra::test
