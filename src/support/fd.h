// Owning file descriptor.
#pragma once

#include <sys/types.h>
#include <unistd.h>
#include <utility>

// Every build uses 64-bit file offsets (_FILE_OFFSET_BITS=64 on 32-bit targets): a firmware image
// may be larger than 2 GiB, and its positions and size must never be cut.
static_assert(sizeof(off_t) == 8, "file offsets must be 64-bit: build with _FILE_OFFSET_BITS=64");

namespace mf {

// Move-only owner of a file descriptor; closes it on destruction.
// Functions that only borrow a descriptor take a plain int.
class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    Fd(Fd &&other) noexcept : fd_(other.release()) {}
    Fd &operator=(Fd &&other) noexcept
    {
        reset(other.release());
        return *this;
    }
    ~Fd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }

    // Gives up ownership without closing.
    int release() { return std::exchange(fd_, -1); }

    void reset(int fd = -1)
    {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = fd;
    }

  private:
    int fd_ = -1;
};

} // namespace mf
