// Fetching decoded replies from the reply pipe.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "instance.h"
#include "port_io.h"

using namespace kovra;

extern "C" int receber_mensagem(unsigned char* buffer, int capacity, int timeout) {
    if (buffer == nullptr || capacity <= 0) return 0;
    Instance* inst = current_instance();
    if (inst == nullptr) return 0;
    const int fd = inst->reply_read.get();

    using namespace std::chrono;
    // Seconds in an int fit a steady_clock time point without overflow.
    const auto deadline = steady_clock::now() + seconds(std::max(timeout, 0));
    // Taking at most `capacity` bytes leaves the rest waiting for the next call.
    const size_t want = static_cast<size_t>(std::min(capacity, LINK_BUFFER_SIZE));
    for (;;) {
        const ssize_t n = ::read(fd, buffer, want);
        if (n > 0) return static_cast<int>(n);
        if (n < 0 && errno == EINTR) continue;
        if (n == 0 || errno != EAGAIN) return 0;
        if (wait_for(fd, POLLIN, -1, deadline) != WaitResult::Ready) return 0;
    }
}
