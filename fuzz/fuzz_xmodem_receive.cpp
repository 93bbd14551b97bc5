// The XMODEM receiver fed an arbitrary sender's stream: headers, blocks, EOT, junk.
//
// The input goes out whole on one end of a socket pair, then that end stops sending, so every
// run ends: at EOT, at the hang-up, or after the tolerated number of bad blocks. The receiver's
// own answers ("C", ACK, NAK) pile up unread in the socket. Time limits are a few milliseconds.
//
// Checked: the receiver returns, writes only whole blocks (a multiple of 128 bytes, no more than
// the stream could carry), and each 128-byte piece it wrote was present in the stream; a failure
// is reported once, as the last event, with the result returned, and every event has its text.
#include "fd.h"
#include "file.h"
#include "messages.h"
#include "tty.h"
#include "xmodem.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        std::abort();
    }
    mf::Fd sender(ends[0]);
    mf::Fd receiver(ends[1]);
    mf::Fd file(::memfd_create("received", MFD_CLOEXEC));
    if (!file) {
        std::abort();
    }
    // The whole stream fits in the socket's buffer (libFuzzer's -max_len keeps inputs small).
    if (!mf::write_all(sender.get(), data, size)) {
        std::abort();
    }
    ::shutdown(sender.get(), SHUT_WR);

    mf::XmodemOptions options;
    options.request_interval = 2;
    options.request_limit = 2;
    options.read_timeout = 5;
    options.max_failures = 4;
    options.cancel_timeout = 5;
    int failures_reported = 0;
    mf::XmodemResult reported;
    options.on_event = [&](const mf::XmodemEvent &event) {
        if (failures_reported > 0 || mf::xmodem_message(event).empty()) {
            std::abort(); // nothing after the failure; the receiver's events all say something
        }
        if (event.kind == mf::XmodemEventKind::failed) {
            ++failures_reported;
            reported = event.result;
        }
    };
    mf::XmodemResult result;
    try {
        result = mf::xmodem_receive(receiver.get(), file.get(), options);
    } catch (const mf::Fatal &) {
        std::abort(); // poll on a socket cannot fail
    }
    if (failures_reported != (result ? 0 : 1) || reported != result) {
        std::abort();
    }

    struct stat info {};
    if (::fstat(file.get(), &info) != 0 || info.st_size % 128 != 0 ||
        static_cast<std::size_t>(info.st_size) > size) {
        std::abort();
    }
    std::string written(static_cast<std::size_t>(info.st_size), '\0');
    if (::pread(file.get(), written.data(), written.size(), 0) != info.st_size) {
        std::abort();
    }
    const std::string_view stream(reinterpret_cast<const char *>(data), size);
    for (std::size_t at = 0; at < written.size(); at += 128) {
        if (stream.find(std::string_view(written).substr(at, 128)) == std::string_view::npos) {
            std::abort();
        }
    }
    return 0;
}
