// The sender reads each block while the previous one waits for its answer. A read that fails
// then must still look, on the line and on standard output, as if it had been made after that
// answer.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <future>

#include "xmodem.h"
#include "xmodem_peer.h"

namespace mf {
namespace {

using namespace mf::testing;

// A file whose first 1024 bytes read fine and whose next read fails: a non-blocking pipe that
// holds one block, with its write end kept open, answers the second read with EAGAIN.
class FailingAfterOneBlock {
public:
    FailingAfterOneBlock()
    {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
            throw std::runtime_error("pipe failed");
        }
        file.reset(ends[0]);
        writer_.reset(ends[1]);
        content = pattern(1024, 7);
        write_or_throw(writer_.get(), content);
    }

    std::string content;
    Fd file;

private:
    Fd writer_;
};

TEST(XmodemTransmit, ReadErrorShowsOnlyOnceThePreviousBlockIsAnswered)
{
    const struct {
        const char* name;
        bool acknowledge;
        const char* output;
    } cases[] = {
        {"block 1 acknowledged", true, "Cannot read the file to send. Error: Resource temporarily unavailable\n"},
        {"block 1 never answered", false, "XModem transmission broken\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FailingAfterOneBlock source;
        PtyPair pty = PtyPair::open();
        Line peer(pty.master.get());
        XmodemOptions options;
        options.start_timeout = 2000;
        options.ack_timeout = c.acknowledge ? 2000 : 50;
        off_t last_sent = -1;
        options.on_progress = [&](const XmodemProgress& progress) { last_sent = progress.sent; };
        ::testing::internal::CaptureStdout();
        auto sent = std::async(std::launch::async,
                               [&] { return xmodem_transmit(pty.slave.get(), source.file.get(), options); });
        peer.write("C");
        const std::string block = frame(STX, 1, source.content);
        for (int send = 1; send <= (c.acknowledge ? 1 : 11); ++send) {
            ASSERT_EQ(peer.read_frame(), block) << "send " << send;
        }
        if (c.acknowledge) {
            peer.write(std::string(1, ACK));
        }
        EXPECT_FALSE(sent.get());
        EXPECT_EQ(peer.drain(), ""); // no further frame and no EOT
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.output);
        EXPECT_EQ(last_sent, c.acknowledge ? 1024 : 0);
    }
}

} // namespace
} // namespace mf
