// read_until fed arbitrary bytes over a pipe, in chunks the input chooses.
//
// Input: buffer size (2 bytes), needle (length byte + bytes), chunking seed (1 byte), then the
// stream. A writer thread sends one chunk at a time and waits until the reader has taken it,
// so each chunk arrives as its own read. At the end the writer closes the pipe.
//
// Checked: the buffer stays NUL-terminated inside its size (ASan guards its end), holds a
// prefix of the stream, and the result is exactly "the needle occurs in the text received"
// (NUL bytes included; the needle is a C string), as the collection is specified.
#include "fd.h"
#include "messages.h"
#include "tty.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fuzzer/FuzzedDataProvider.h>
#include <memory>
#include <string>
#include <sys/ioctl.h>
#include <thread>
#include <unistd.h>

namespace {

// Generous: the writer never pauses on purpose, so a timeout means a stalled machine, not a result.
constexpr int WAIT_MS = 5000;

std::size_t next_chunk(std::uint32_t &state, std::size_t max_chunk)
{
    state = state * 1103515245u + 12345u;
    return 1 + (state >> 16) % max_chunk;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    FuzzedDataProvider input(data, size);
    const std::size_t buffer_size = input.ConsumeIntegralInRange<std::size_t>(1, 2048);
    const std::string needle = input.ConsumeBytesAsString(input.ConsumeIntegralInRange<std::size_t>(0, 8));
    std::uint32_t chunk_state = input.ConsumeIntegral<std::uint8_t>();
    const std::size_t max_chunk = 1 + chunk_state % 97;
    const std::string stream = input.ConsumeRemainingBytesAsString();

    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        std::abort();
    }
    mf::Fd reader(fds[0]);
    mf::Fd writer(fds[1]);
    std::atomic<bool> done{false};

    std::thread peer([&] {
        std::size_t sent = 0;
        while (sent < stream.size() && !done) {
            const std::size_t chunk = std::min(next_chunk(chunk_state, max_chunk), stream.size() - sent);
            if (::write(writer.get(), stream.data() + sent, chunk) != static_cast<ssize_t>(chunk)) {
                std::abort();
            }
            sent += chunk;
            int queued = 1;
            while (!done && ::ioctl(reader.get(), FIONREAD, &queued) == 0 && queued > 0) {
                std::this_thread::yield();
            }
        }
        writer.reset(); // end of file: the collection must end, not spin
    });

    // Exactly buffer_size bytes on the heap, so a write past the end is reported.
    std::unique_ptr<char[]> buffer(new char[buffer_size]);
    std::memset(buffer.get(), 'x', buffer_size);
    bool found = false;
    try {
        found = mf::read_until(reader.get(), needle.c_str(), buffer.get(), buffer_size, WAIT_MS);
    } catch (const mf::Fatal &) {
        std::abort(); // poll on a pipe cannot fail
    }
    done = true;
    peer.join();

    const std::size_t held = ::strnlen(buffer.get(), buffer_size);
    if (held == buffer_size) {
        std::abort(); // not NUL-terminated inside the buffer
    }
    if (std::memcmp(buffer.get(), stream.data(), std::min(held, stream.size())) != 0 ||
        held > stream.size()) {
        std::abort(); // not a prefix of what was sent
    }
    // The bytes a complete collection would have seen: the stream up to the buffer's capacity,
    // NULs included.
    const std::string limit = stream.substr(0, buffer_size - 1);
    const bool expected = !limit.empty() && limit.find(needle.c_str()) != std::string::npos;
    if (found != expected) {
        std::abort();
    }
    return 0;
}
