// Files: reading them whole, writing all of a buffer, looking at a path before it is opened,
// resolving a path.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/types.h>

namespace mf {

// The package's text files (checksum, targets) are a few bytes; anything larger than this is
// refused before memory is taken for it, so a huge or sparse file fails cleanly instead of
// exhausting the board's memory.
constexpr std::size_t MAX_FILE_CONTENT_SIZE = 1024 * 1024;

// Returns the whole content of the regular file at `file`. Throws Fatal with a message naming the
// file when it cannot be opened ("Cannot open file ...") or is not a readable regular file, or is
// larger than MAX_FILE_CONTENT_SIZE (a FIFO or a directory is refused without blocking). A
// character or block device is refused after a stat(), without being opened.
std::string read_file_content(const char *file);

// Reads `length` bytes from `fd` into `data`, fewer only at the end of the file: a read cut short
// is continued and one interrupted by a signal (EINTR) is made again. The count read, or -1 (errno
// set) when a read failed.
ssize_t read_fully(int fd, void *data, std::size_t length);

// What `path` names, looked at with stat() (symbolic links followed) so that the caller can refuse
// it before opening it: opening a device can have effects of its own (a tape rewinds, a modem port
// raises DTR). Nothing (errno set) when the path cannot be looked at.
std::optional<struct stat> look_before_open(const char *path);
// Whether `mode` is that of a character or block device.
constexpr bool is_device(mode_t mode)
{
    return S_ISCHR(mode) || S_ISBLK(mode);
}

// Writes all `size` bytes at `data` to `fd`: a write cut short is continued and one interrupted
// by a signal (EINTR) is made again. When `fd` is non-blocking and full (EAGAIN), `when_full` is
// called, if given, to wait: it returns false to give up. False when a write failed (errno set) or
// was given up.
bool write_all(int fd, const void *data, std::size_t size, const std::function<bool()> &when_full = {});
inline bool write_all(int fd, std::string_view data)
{
    return write_all(fd, data.data(), data.size());
}

// The absolute form of `path` with every symbolic link followed, or nothing (errno set).
std::optional<std::string> resolve_path(const char *path);

} // namespace mf
