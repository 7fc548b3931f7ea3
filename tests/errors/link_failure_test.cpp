// SPDX-License-Identifier: MIT
// Failures of an open link: the printer's silence (ETIMEDOUT) or refusal
// (EPROTO), a line that hangs up (EIO), a teardown on another thread
// (ECANCELED), nothing to fetch (EAGAIN), and set-up or teardown from the
// reply callback (EALREADY, EDEADLK).
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kovra.h"
#include "line_bytes.h"
#include "outcome.h"
#include "printer_engine.h"
#include "pty.h"
#include "waiting_call.h"

namespace kovra::test {
namespace {

using namespace std::chrono_literals;
using vp::AnswerMode;

// The instance on an emulated printer or on a bare pseudo-terminal whose
// master the test holds.
struct Link {
    Pty pty;
    // Stays null in the rows that use the bare pseudo-terminal.
    std::unique_ptr<vp::VirtualPrinter> printer;
    // Filled in by open; the test puts it in place of {device} in the expected reasons.
    std::string device;

    void open(const std::string& path, void (*callback)(int) = nullptr) {
        device = path;
        // A failed ASSERT leaves only this function. The row's lambda runs on, and the test body's
        // HasFatalFailure check then discards the outcome it returns.
        ASSERT_EQ(KOVRA_ConfigurarPorta(path.c_str(), 9600, callback), 1) << KOVRA_UltimoErro();
    }
    void open_on_pty(void (*callback)(int) = nullptr) { open(pty.slave_path(), callback); }
    void open_on_printer(AnswerMode answer) {
        vp::Options options;
        options.answer = answer;
        // Owned by the Link and not by the row, so the printer keeps running after the row's
        // lambda returns, until the fixture has torn the instance down.
        printer = std::make_unique<vp::VirtualPrinter>(options);
        printer->start();
        open(printer->slave_path());
    }
};

// What the reply callback saw when it called back into the library.
struct FromCallback {
    // Static because the library takes a plain function pointer that gets just an int, which
    // leaves no way to pass an object along.
    static inline std::mutex mutex;
    static inline std::condition_variable changed;
    static inline std::optional<Outcome> outcome;
    static inline std::string device;

    static void report(const Outcome& got) {
        std::lock_guard lock(mutex);
        // The first outcome counts; a later callback cannot overwrite it.
        if (!outcome) outcome = got;
        changed.notify_all();
    }
    static Outcome wait() {
        std::unique_lock lock(mutex);
        // The predicate also covers a callback that reported before this wait began. The -99
        // differs from the 0 that the test expects, so a missing callback fails the row.
        if (!changed.wait_for(lock, 5s, [] { return outcome.has_value(); }))
            return {-99, 0, "the callback was not called"};
        return *outcome;
    }
    static void set_up_again(int) {
        report(outcome_of([] { return KOVRA_ConfigurarPorta(device.c_str(), 9600, nullptr); }));
    }
    static void tear_down(int) {
        // The teardown returns nothing, so a fixed 0 stands in for its result, and errno and the
        // reason carry the refusal.
        report(outcome_of([] {
            KOVRA_DestruirInterface();
            return 0;
        }));
    }
};

Outcome send_status() { return outcome_of([] { return KOVRA_EnviarComando("STATUS"); }); }

Outcome fetch(int timeout) {
    return outcome_of([timeout] {
        unsigned char reply[64];
        return KOVRA_ObterRetorno(reply, sizeof reply, timeout);
    });
}

Outcome callback_outcome(Link& link, void (*callback)(int)) {
    // An outcome left by an earlier row would end the wait at once. Both statics are set before
    // the instance opens, because the callback may run as soon as a frame arrives.
    FromCallback::outcome.reset();
    FromCallback::device = link.pty.slave_path();
    link.open_on_pty(callback);
    // A valid frame from the printer's side is what makes the library call the callback.
    link.pty.write_master(frame_of({'A'}));
    return FromCallback::wait();
}

// Unlike a CallCase, a row has no separate prepare step and no result field: run does the whole
// scene, and the expected result is 0 throughout.
struct LinkCase {
    const char* name;
    int error;
    std::vector<std::string> mentions;  // {device}: the instance's device
    std::function<Outcome(Link&)> run;
};

void PrintTo(const LinkCase& row, std::ostream* out) { *out << row.name; }
std::string case_name(const testing::TestParamInfo<LinkCase>& info) { return info.param.name; }

const LinkCase kLinkFailures[] = {
    // The only case that waits out a deadline of its own: 4 to 5 s.
    // Silence is not retried: no transmission count; what to check instead.
    {"PrinterSilent", ETIMEDOUT,
     {"{device}: nothing came back from the printer within 5 s of the frame (check that the "
      "printer is on, the cable, and that the speed in KOVRA.ini"},
     [](Link& link) {
         link.open_on_printer(AnswerMode::silent);
         return send_status();
     }},
    {"PrinterRefusesEveryTransmission", EPROTO, {"NAK", "all 3 transmissions"},
     [](Link& link) {
         link.open_on_printer(AnswerMode::nak);
         return send_status();
     }},
    {"HangUpWhileSendWaits", EIO, {"{device}: the line hung up"},
     [](Link& link) {
         link.open_on_pty();
         WaitingCall send([] { return KOVRA_EnviarComando("STATUS"); });
         const Bytes frame = frame_of({'S', 'T', 'A', 'T', 'U', 'S'});
         // Reading the whole frame shows that the send has written it and has only the answer left
         // to wait for. Closing the master earlier could hit the write instead.
         EXPECT_EQ(link.pty.read_master(frame.size(), 5s), frame);
         link.pty.close_master();
         return send.get();
     }},
    {"HangUpBeforeFetch", EIO, {"{device}: the line hung up"},
     [](Link& link) {
         link.open_on_pty();
         link.pty.close_master();
         // A timeout that merely ran out would give EAGAIN, as in the rows further down, so EIO
         // shows that the hang-up itself was noticed.
         return fetch(10);
     }},
    {"TeardownWhileSendWaits", ECANCELED, {"teardown on another thread"},
     [](Link& link) {
         link.open_on_printer(AnswerMode::silent);
         WaitingCall send([] { return KOVRA_EnviarComando("STATUS"); });
         // The event tells that the printer has the frame and is keeping quiet, so the teardown
         // falls into the send's wait and not before it.
         EXPECT_TRUE(link.printer->wait_for(vp::EventKind::answer_withheld, 1, 5s));
         KOVRA_DestruirInterface();
         return send.get();
     }},
    {"TeardownWhileFetchWaits", ECANCELED, {"teardown on another thread"},
     [](Link& link) {
         link.open_on_pty();
         WaitingCall fetching([] {
             unsigned char reply[64];
             return KOVRA_ObterRetorno(reply, sizeof reply, 30);
         });
         // A fetch puts nothing on the line that the master could watch for, so its wait is
         // observed directly. If the teardown came first, the fetch would find no instance and
         // give ENOTCONN. The 30 s timeout leaves ample time for the teardown to be what ends it.
         EXPECT_TRUE(fetching.wait_until_polling());
         KOVRA_DestruirInterface();
         return fetching.get();
     }},
    {"NothingWaiting", EAGAIN, {"no reply waiting"},
     [](Link& link) {
         link.open_on_pty();
         return fetch(0);
     }},
    {"NothingWithinTimeout", EAGAIN, {"no reply within 1 s"},
     [](Link& link) {
         link.open_on_pty();
         return fetch(1);
     }},
    {"SetUpFromCallback", EALREADY, {"reply callback"},
     [](Link& link) { return callback_outcome(link, FromCallback::set_up_again); }},
    {"TeardownFromCallback", EDEADLK, {"reply callback"},
     [](Link& link) { return callback_outcome(link, FromCallback::tear_down); }},
};

class LinkFailure : public testing::TestWithParam<LinkCase> {
protected:
    // Most rows leave the instance open, and the next set-up would then be refused with EALREADY.
    // This runs before the Link member is destroyed, so the device still exists while the library
    // lets go of it.
    void TearDown() override { KOVRA_DestruirInterface(); }
    Link link;
};

TEST_P(LinkFailure, ResultErrnoAndReason) {
    const LinkCase& row = GetParam();
    const Outcome got = row.run(link);
    if (HasFatalFailure()) return;
    std::vector<std::string> mentions;
    // Copied by value because the table is shared and const. The device is known only after the
    // row has run, so the placeholder is replaced here; 8 is the length of "{device}", and only
    // its first occurrence in a part is replaced.
    for (std::string part : row.mentions) {
        if (const auto at = part.find("{device}"); at != std::string::npos)
            part.replace(at, 8, link.device);
        mentions.push_back(part);
    }
    expect_failure(got, 0, row.error, mentions);
}

INSTANTIATE_TEST_SUITE_P(OpenLink, LinkFailure, testing::ValuesIn(kLinkFailures), case_name);

}  // namespace
}  // namespace kovra::test
