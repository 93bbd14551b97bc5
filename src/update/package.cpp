// The package's inputs: the checksum, the list of targets and the image, beside each other in one
// folder.
#include "package.h"

#include "file.h"
#include "messages.h"
#include "signals.h"
#include "text.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <vector>

namespace mf {

namespace {

// The path of the package file `name`, formed in a path buffer of PATH_BUFFER_SIZE bytes. A path
// that does not fit is refused with `open_message` (the file's open failure: path and error text)
// and "File name too long": cut short it would name another file.
std::string package_path(const char *mountpoint, const char *name, const char *open_message)
{
    char path[PATH_BUFFER_SIZE];
    const int length = std::snprintf(path, sizeof path, "%s/%s", mountpoint, name);
    if (length < 0 || static_cast<std::size_t>(length) >= sizeof path) {
        fatal(open_message, (std::string(mountpoint) + "/" + name).c_str(), std::strerror(ENAMETOOLONG));
    }
    return path;
}

// The open failure messages of the whole-file reader and of the image.
constexpr const char *FILE_OPEN_MESSAGE = "Cannot open file \"%s\". Error %s\n";
constexpr const char *IMAGE_OPEN_MESSAGE = "Cannot open %s. Error: %s\n";

} // namespace

std::string read_checksum(const char *mountpoint)
{
    const std::string path = package_path(mountpoint, "checksum.txt", FILE_OPEN_MESSAGE);
    std::string content = read_file_content(path.c_str());
    content.resize(std::strlen(content.c_str())); // the checksum is text: a NUL ends it
    trim_str(content);
    // The checksum goes into the update command as it stands: only hexadecimal digits may go
    // there, since a line end would start another command, ";" would chain one and '"' would
    // break quoting.
    const bool hexadecimal = std::all_of(content.begin(), content.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    });
    if (content.size() != CHECKSUM_LENGTH || !hexadecimal) {
        fatal("Invalid checksum. Expected 32 byte MD5 hash\n");
    }
    return content;
}

std::string read_targets(const char *mountpoint)
{
    const std::string path = package_path(mountpoint, "targets", FILE_OPEN_MESSAGE);
    std::string content = read_file_content(path.c_str());
    content.resize(std::strlen(content.c_str()));
    return content;
}

std::optional<std::string> read_version(const char *mountpoint)
{
    const std::string path = package_path(mountpoint, "version", FILE_OPEN_MESSAGE);
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 && errno == ENOENT) {
        return std::nullopt; // a package without a version, as packages were before it
    }
    std::string content = read_file_content(path.c_str());
    // Trimmed here rather than with trim_str(), which ends the text at a NUL: a NUL is refused.
    constexpr const char *whitespace = " \t\n\v\f\r";
    content.erase(0, std::min(content.find_first_not_of(whitespace), content.size()));
    content.erase(content.find_last_not_of(whitespace) + 1);
    if (content.empty()) {
        fatal("Invalid version. Expected one line of text, found none\n");
    }
    if (content.find_first_of("\r\n") != std::string::npos) {
        fatal("Invalid version. Expected one line of text, found several\n");
    }
    // The version is compared with the modem's answer and printed in messages as it stands: a
    // control byte (or a byte beyond ASCII, which some terminals take for one) has no place there.
    const auto other = std::find_if(content.begin(), content.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte >= 0x7f;
    });
    if (other != content.end()) {
        fatal("Invalid version. Expected printable ASCII text, found the byte \\x%02x\n",
              static_cast<unsigned char>(*other));
    }
    return content;
}

Fd open_firmware_file(const char *mountpoint)
{
    const std::string path = package_path(mountpoint, "firmware", IMAGE_OPEN_MESSAGE);
    const auto before = look_before_open(path.c_str());
    if (!before) {
        fatal("Cannot open %s. Error: %s\n", path.c_str(), std::strerror(errno));
    }
    if (is_device(before->st_mode)) {
        fatal("Cannot open %s. Error: %s\n", path.c_str(), "not a regular file");
    }
    // O_NONBLOCK only for the open itself, so that a FIFO put there meanwhile cannot block the run.
    Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        fatal("Cannot open %s. Error: %s\n", path.c_str(), std::strerror(errno));
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) {
        fatal("Cannot open %s. Error: %s\n", path.c_str(), std::strerror(errno));
    }
    // A directory opens here and fails at its first read, in verify_firmware_checksum.
    if (!S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode)) {
        fatal("Cannot open %s. Error: %s\n", path.c_str(), "not a regular file");
    }
    ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
    return fd;
}

std::optional<std::string> md5_to_end(int fd, int &error)
{
    // errno is kept in `error` at once: freeing the context and the buffer may change it.
    const auto failed = [&error] {
        error = errno;
        return std::nullopt;
    };
    const off_t start = ::lseek(fd, 0, SEEK_CUR);
    if (start < 0) {
        return failed();
    }
    const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    // A libcrypto restricted to approved algorithms (FIPS mode) has no MD5.
    if (!context || EVP_DigestInit_ex(context.get(), EVP_md5(), nullptr) != 1) {
        fatal("Cannot compute the image's MD5: libcrypto offers no MD5\n");
    }
    std::vector<unsigned char> buffer(MD5_READ_SIZE);
    for (;;) {
        check_interrupt(); // a large image on a slow medium takes a while
        const ssize_t count = read_fully(fd, buffer.data(), buffer.size());
        if (count < 0) {
            return failed();
        }
        EVP_DigestUpdate(context.get(), buffer.data(), static_cast<std::size_t>(count));
        if (static_cast<std::size_t>(count) < buffer.size()) {
            break;
        }
    }
    if (::lseek(fd, start, SEEK_SET) != start) {
        return failed();
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context.get(), digest, &length);
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        hex += digits[digest[i] >> 4];
        hex += digits[digest[i] & 15];
    }
    return hex;
}

void verify_firmware_checksum(const char *mountpoint, int firmware_fd, const std::string &checksum)
{
    const std::string path = package_path(mountpoint, "firmware", IMAGE_OPEN_MESSAGE);
    int error = 0;
    const std::optional<std::string> md5 = md5_to_end(firmware_fd, error);
    if (!md5) {
        fatal("Cannot read %s. Error: %s\n", path.c_str(), std::strerror(error));
    }
    const bool same =
        std::equal(md5->begin(), md5->end(), checksum.begin(), checksum.end(), [](char ours, char given) {
            return ours == (given >= 'A' && given <= 'F' ? static_cast<char>(given - 'A' + 'a') : given);
        });
    if (!same) {
        fatal("Checksum mismatch. The MD5 of %s is %s, checksum.txt says %s\n", path.c_str(), md5->c_str(),
              checksum.c_str());
    }
}

} // namespace mf
