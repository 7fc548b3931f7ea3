// SPDX-License-Identifier: MIT
#include "peers.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>

#include "kovra.h"
#include "measure.h"

namespace bench {

// Plays the device at the far end of a pseudo terminal and builds the payloads and frames for both
// sides. Responder owns the terminal, and start runs serve on a thread of its own, which polls the
// master and a stop eventfd and hands each chunk it reads to the derived take. The printer parses
// frames byte by byte, the Modbus slave compares against one fixed request, and both answer from
// the serving thread and record the time. stop joins that thread, after which the recorded times
// can be read.
Bytes command_payload() {
    Bytes p(kCommandBytes);
    for (int i = 0; i < kCommandBytes; ++i) p[static_cast<size_t>(i)] = static_cast<unsigned char>('0' + i % 40);
    return p;
}

Bytes reply_payload() {
    Bytes p(kReplyBytes);
    for (int i = 0; i < kReplyBytes; ++i) p[static_cast<size_t>(i)] = static_cast<unsigned char>('A' + i % 26);
    return p;
}

Bytes frame_of(const Bytes& payload) {
    int length = 0;
    std::unique_ptr<unsigned char, decltype(&std::free)> f(
        format_command(payload.data(), static_cast<int>(payload.size()), &length), &std::free);
    // A null result ends the run; otherwise the buffer is copied and then released with free,
    // hence the custom deleter.
    if (!f) die("format_command refused a payload");
    return Bytes(f.get(), f.get() + length);
}

// Distinct values for each register: index 0 gives 0x4100 and index 49 gives 0x4257.
uint16_t register_value(int i) { return static_cast<uint16_t>(0x4100 + i * 7); }

bool write_all(int fd, const unsigned char* data, size_t size) {
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, data + done, size - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
        } else if (n < 0 && errno == EAGAIN) {
            // Waits at most 100 ms and then writes again whatever poll said, so there is no
            // overall time limit.
            pollfd p{fd, POLLOUT, 0};
            (void)::poll(&p, 1, 100);
        } else if (!(n < 0 && errno == EINTR)) {
            return false;
        }
    }
    return true;
}

// ---- Responder -------------------------------------------------------------------------

Responder::Responder() : pty_(kovra::vp::open_pseudo_terminal()), stop_(eventfd(0, EFD_CLOEXEC)) {
    if (!stop_) die("eventfd failed");
}

// By now the derived take is gone, so a derived destructor must already have joined the thread.
Responder::~Responder() { stop(); }

void Responder::start(const char* name) {
    with_sigio_blocked([&] {
        thread_ = std::thread([this, name] {
            pthread_setname_np(pthread_self(), name);
            // Stored after the name is set. start spins until this is non-zero, so once it returns
            // tid() is valid and `name` is no longer needed.
            tid_.store(gettid());
            serve();
        });
    });
    while (tid_.load() == 0) std::this_thread::yield();
}

// Idempotent: the derived peers stop first, before their members go.
void Responder::stop() {
    // serve never reads the eventfd, so it stays readable and a stop that comes before the next
    // poll is not missed.
    const uint64_t one = 1;
    (void)!::write(stop_.get(), &one, sizeof one);
    if (thread_.joinable()) thread_.join();
}

void Responder::serve() {
    unsigned char chunk[4096];
    for (;;) {
        pollfd fds[2] = {{pty_.master.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents & POLLIN) return;
        // Errors other than EAGAIN and EINTR end the service, such as the EIO that Linux reports
        // on a master whose last slave descriptor was closed.
        const ssize_t n = ::read(pty_.master.get(), chunk, sizeof chunk);
        if (n > 0) take(chunk, static_cast<size_t>(n));
        else if (n == 0 || (errno != EAGAIN && errno != EINTR)) return;
    }
}

// ---- The printer -----------------------------------------------------------------------

PrinterResponder::PrinterResponder(Bytes reply_frame, size_t exchanges) : reply_(std::move(reply_frame)) {
    // Room for every stamp is taken up front, so that no reallocation falls into a measured
    // exchange.
    ack_written_.reserve(exchanges);
    reply_written_.reserve(exchanges);
}

void PrinterResponder::take(const unsigned char* bytes, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        const unsigned char b = bytes[i];
        switch (state_) {
            case State::idle:
                if (b == KOVRA_STX) state_ = State::in_frame;
                else if (b == KOVRA_ACK) host_acks_.fetch_add(1);
                break;
            case State::in_frame:
                if (b == KOVRA_ETX) state_ = State::checksum;
                break;
            // The byte after ETX is consumed whatever its value, so a checksum equal to STX or ACK
            // cannot be mistaken for one.
            case State::checksum:
                state_ = State::idle;
                answer();
                break;
        }
    }
}

void PrinterResponder::answer() {
    const unsigned char ack = KOVRA_ACK;
    write_all(master(), &ack, 1);
    // One stamp per frame goes into each vector, so index i in both belongs to the same exchange.
    ack_written_.push_back(now_ns());
    write_all(master(), reply_.data(), reply_.size());
    reply_written_.push_back(now_ns());
}

// ---- The Modbus slave ------------------------------------------------------------------

namespace {

uint16_t crc16_modbus(const unsigned char* p, size_t n) {
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < n; ++i) {
        crc ^= p[i];
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
    }
    return crc;
}

void append_crc(Bytes& frame) {
    const uint16_t crc = crc16_modbus(frame.data(), frame.size());
    frame.push_back(static_cast<unsigned char>(crc & 0xFF));  // low byte first
    frame.push_back(static_cast<unsigned char>(crc >> 8));
}

}  // namespace

ModbusResponder::ModbusResponder(size_t exchanges) {
    request_ = {0x01, 0x03, 0x00, 0x00, 0x00, kRegisters};
    append_crc(request_);
    response_ = {0x01, 0x03, 2 * kRegisters};
    for (int i = 0; i < kRegisters; ++i) {
        // Registers go out high byte first, unlike the CRC: 0x4107 becomes 0x41, 0x07.
        response_.push_back(static_cast<unsigned char>(register_value(i) >> 8));
        response_.push_back(static_cast<unsigned char>(register_value(i) & 0xFF));
    }
    append_crc(response_);
    response_written_.reserve(exchanges);
}

void ModbusResponder::take(const unsigned char* bytes, size_t n) {
    pending_.insert(pending_.end(), bytes, bytes + n);
    // A partial request stays in pending_ for the next chunk, and the loop answers several
    // requests that arrive in one read.
    while (pending_.size() >= request_.size()) {
        if (!std::equal(request_.begin(), request_.end(), pending_.begin())) {
            bad_.fetch_add(1);
            pending_.clear();  // lost sync: wait for the client's next try
            return;
        }
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<long>(request_.size()));
        write_all(master(), response_.data(), response_.size());
        response_written_.push_back(now_ns());
    }
}

}  // namespace bench
