/*
 * Reads small files whole and supplies the loops that finish partial reads and writes.
 * read_file_content() looks at the path, opens it, checks the type again on the descriptor, takes
 * the size and then reads through read_fully(). It reports failure by throwing Fatal, while the
 * other public functions return an empty optional, -1 or false and leave the message to their
 * caller.
 */
#include "file.h"

#include "fd.h"
#include "messages.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

namespace mf {

namespace {

[[noreturn]] void cannot_read(const char *file, const char *reason)
{
    fatal("Cannot read file \"%s\". Error %s\n", file, reason);
}

// Only a regular file is read.
void check_type(const char *file, const struct stat &info)
{
    if (S_ISDIR(info.st_mode)) {
        cannot_read(file, std::strerror(EISDIR));
    }
    if (!S_ISREG(info.st_mode)) {
        cannot_read(file, "not a regular file");
    }
}

} // namespace

std::string read_file_content(const char *file)
{
    const auto before = look_before_open(file);
    if (!before) {
        fatal("Cannot open file \"%s\". Error %s\n", file, std::strerror(errno));
    }
    // Just devices are refused before the open; a directory or a FIFO is opened without waiting
    // and refused by check_type().
    if (is_device(before->st_mode)) {
        cannot_read(file, "not a regular file");
    }
    // O_NONBLOCK: should a FIFO take the file's place meanwhile, opening it must not wait for a
    // writer. It has no effect on regular files.
    Fd fd(::open(file, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        fatal("Cannot open file \"%s\". Error %s\n", file, std::strerror(errno));
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) {
        cannot_read(file, std::strerror(errno));
    }
    // The path may name something else since the first look, so the descriptor itself is checked.
    check_type(file, info);
    // The offset at the end is the size; the second seek goes back so that reading starts at byte
    // 0.
    const off_t size = ::lseek(fd.get(), 0, SEEK_END);
    if (size < 0 || ::lseek(fd.get(), 0, SEEK_SET) != 0) {
        cannot_read(file, std::strerror(errno));
    }
    // A file of exactly 1048576 bytes is accepted, one byte more is refused.
    if (static_cast<std::uint64_t>(size) > MAX_FILE_CONTENT_SIZE) {
        cannot_read(file, std::strerror(EFBIG));
    }

    std::string content;
    try {
        content.resize(static_cast<std::size_t>(size));
    } catch (const std::exception &) {
        cannot_read(file, std::strerror(ENOMEM));
    }
    // Bytes appended after the size was taken are not read.
    const ssize_t total = read_fully(fd.get(), content.data(), content.size());
    if (total < 0) {
        cannot_read(file, std::strerror(errno));
    }
    content.resize(static_cast<std::size_t>(total)); // shorter when the file shrank meanwhile
    return content;
}

std::optional<std::string> resolve_path(const char *path)
{
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path, nullptr), &std::free);
    if (!resolved) {
        return std::nullopt;
    }
    return std::string(resolved.get());
}

ssize_t read_fully(int fd, void *data, std::size_t length)
{
    auto *bytes = static_cast<std::uint8_t *>(data);
    std::size_t total = 0;
    while (total < length) {
        const ssize_t n = ::read(fd, bytes + total, length - total);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return -1;
        }
        // End of file: the count so far is returned, which may be 0.
        if (n == 0) {
            break;
        }
        total += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(total);
}

std::optional<struct stat> look_before_open(const char *path)
{
    struct stat info {};
    if (::stat(path, &info) != 0) {
        return std::nullopt;
    }
    return info;
}

bool write_all(int fd, const void *data, std::size_t size, const std::function<bool()> &when_full)
{
    const auto *bytes = static_cast<const std::uint8_t *>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, bytes, size);
        if (n > 0) {
            // If 4 of 10 bytes were taken, the next write starts at the fifth with 6 left.
            bytes += n;
            size -= static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // Without `when_full` a full descriptor counts as a failure, and bytes already written
        // stay written.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && when_full && when_full()) {
            continue;
        }
        return false;
    }
    return true;
}

} // namespace mf
