/* SPDX-License-Identifier: MIT */
// Two clients of the benchmark's printer that use no library at all, run
// beside the library to show the floor under its figures on this machine:
// - bare: one thread writes the frame, reads the ACK and the reply from the
//   port itself and writes its ACK, as a plain serial client does;
// - relay: the library's thread shape with nothing else in it. A receiver
//   thread reads the port, wakes the sender on ACK and passes each frame over
//   a SOCK_SEQPACKET pair to a manager thread, which decodes it, writes ACK
//   to the port and the payload into a pipe that the caller reads. No
//   signals, no locks, no checks beyond the codec's.
// - relay + signal: the relay with what the library's design adds on the
//   port: O_ASYNC, its SIGIO directed at the receiver thread (F_SETOWN_EX,
//   F_OWNER_TID) and a handler that stores one int.
#pragma once

#include "measure.h"

namespace bench {

void run_bare_phase(long warmup, long n, ClientResults& out);
void run_relay_phase(long warmup, long n, ClientResults& out);
void run_relay_signal_phase(long warmup, long n, ClientResults& out);

}  // namespace bench
