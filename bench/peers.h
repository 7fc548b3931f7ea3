/* SPDX-License-Identifier: MIT */
// The far ends of the benchmark's lines: a printer that answers every frame
// with ACK and a fixed reply, and a Modbus RTU slave that knows one request.
// Each serves a pty master from a thread of this process, so that its write
// timestamps and the clients' share one steady clock.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "pseudo_terminal.h"
#include "base/unique_fd.h"

namespace bench {

using Bytes = std::vector<unsigned char>;

// The exchange: a 40-byte command answered by ACK and a 100-byte reply that
// the client ACKs; for Modbus an 8-byte request and a 105-byte response.
constexpr int kCommandBytes = 40;
constexpr int kReplyBytes = 100;
constexpr int kRegisters = 50;  // 100 data bytes in the Modbus response
constexpr int kModbusRequestBytes = 8;
constexpr int kModbusResponseBytes = 3 + 2 * kRegisters + 2;

Bytes command_payload();
Bytes reply_payload();
Bytes frame_of(const Bytes& payload);
uint16_t register_value(int i);

// Writes everything, waiting for room on a non-blocking descriptor.
bool write_all(int fd, const unsigned char* data, size_t size);

// A serving thread on a pty master that waits in poll with no time-out, so
// that an idle line never wakes it.
class Responder {
public:
    Responder();
    virtual ~Responder();
    Responder(const Responder&) = delete;
    Responder& operator=(const Responder&) = delete;

    const std::string& slave_path() const { return pty_.slave_path; }
    pid_t tid() const { return tid_.load(); }

    void start(const char* name);
    void stop();

protected:
    virtual void take(const unsigned char* bytes, size_t n) = 0;
    int master() const { return pty_.master.get(); }

private:
    void serve();

    kovra::vp::PseudoTerminal pty_;
    kovra::UniqueFd stop_;
    std::thread thread_;
    std::atomic<pid_t> tid_{0};
};

// The printer at its plainest: every frame from the host gets ACK and then
// the reply frame, two writes, each stamped just after it returned.
class PrinterResponder final : public Responder {
public:
    PrinterResponder(Bytes reply_frame, size_t exchanges);
    ~PrinterResponder() override { stop(); }
    // Read after stop(): the join orders them.
    const std::vector<int64_t>& ack_written() const { return ack_written_; }
    const std::vector<int64_t>& reply_written() const { return reply_written_; }
    size_t host_acks() const { return host_acks_.load(); }

protected:
    void take(const unsigned char* bytes, size_t n) override;

private:
    enum class State { idle, in_frame, checksum };
    void answer();

    Bytes reply_;
    State state_ = State::idle;
    std::vector<int64_t> ack_written_;
    std::vector<int64_t> reply_written_;
    std::atomic<size_t> host_acks_{0};
};

// A Modbus RTU slave 1 that knows one request: read 50 holding registers at 0.
class ModbusResponder final : public Responder {
public:
    explicit ModbusResponder(size_t exchanges);
    ~ModbusResponder() override { stop(); }
    const std::vector<int64_t>& response_written() const { return response_written_; }
    size_t bad_requests() const { return bad_.load(); }

protected:
    void take(const unsigned char* bytes, size_t n) override;

private:
    Bytes request_;
    Bytes response_;
    Bytes pending_;
    std::vector<int64_t> response_written_;
    std::atomic<size_t> bad_{0};
};

}  // namespace bench
