// The package inputs and the target matching, fed arbitrary files and modem answers.
//
// Input: the content of checksum.txt, the content of targets and the modem's answer to ATI,
// each of a length the input chooses. The files go into a scratch package directory; the
// answer goes out whole on a socket pair that then stops sending, so the identification ends.
//
// Checked against plain references written from the rules of the package format:
// - trim_str leaves the text between the first and the last non-whitespace character;
// - read_checksum accepts exactly the files whose text (up to a NUL), trimmed, is 32 hexadecimal
//   digits, and returns those 32 digits; read_targets returns the text up to the first NUL;
// - assert_device_matches_any_target accepts exactly when the answer holds "OK" and one of the
//   "\n"-separated targets occurs in the answer's bytes (strtok: empty lines are no targets;
//   neither are lines of whitespace only).
#include "dialogue.h"
#include "fd.h"
#include "file.h"
#include "messages.h"
#include "package.h"
#include "text.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fuzzer/FuzzedDataProvider.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

bool is_space(char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

std::string reference_trim(const std::string &text)
{
    std::size_t start = 0;
    std::size_t end = text.size();
    while (start < end && is_space(text[start])) {
        ++start;
    }
    while (end > start && is_space(text[end - 1])) {
        --end;
    }
    return text.substr(start, end - start);
}

std::string text_of(const std::string &bytes)
{
    return std::string(bytes.c_str());
}

// A scratch package directory, made once and removed at exit. In memory (/dev/shm) where there
// is one: rewriting a file on ext4 by truncation starts its write-back at every close, which
// costs milliseconds. A plain buffer, so that it outlives the exit handler.
char scratch[64];

void remove_scratch()
{
    for (const char *name : {"/checksum.txt", "/targets", ""}) {
        ::remove((std::string(scratch) + name).c_str());
    }
}

std::string package_dir()
{
    static const bool made = [] {
        for (const char *base : {"/dev/shm", "/tmp"}) {
            std::snprintf(scratch, sizeof scratch, "%s/fuzz-package-XXXXXX", base);
            if (::mkdtemp(scratch) != nullptr) {
                std::atexit(remove_scratch);
                return true;
            }
        }
        std::abort();
    }();
    (void)made;
    return scratch;
}

void write_file(const std::string &path, const std::string &content)
{
    std::FILE *file = std::fopen(path.c_str(), "wb");
    if (file == nullptr || std::fwrite(content.data(), 1, content.size(), file) != content.size()) {
        std::abort();
    }
    std::fclose(file);
}

bool reference_match(const std::string &answer_text, std::string targets)
{
    for (char *token = std::strtok(targets.data(), "\n"); token != nullptr;
         token = std::strtok(nullptr, "\n")) {
        if (reference_trim(token).empty()) {
            continue;
        }
        if (answer_text.find(token) != std::string::npos) {
            return true;
        }
    }
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    FuzzedDataProvider input(data, size);
    const std::string checksum_file = input.ConsumeRandomLengthString(200);
    const std::string targets_file = input.ConsumeRandomLengthString(1500);
    const std::string answer = input.ConsumeRemainingBytesAsString();

    // trim_str in place, on a C string.
    {
        std::string copy = text_of(checksum_file + targets_file);
        std::vector<char> raw(copy.begin(), copy.end());
        raw.push_back('\0');
        mf::trim_str(raw.data());
        if (std::string(raw.data()) != reference_trim(copy)) {
            std::abort();
        }
    }

    const std::string dir = package_dir();
    write_file(dir + "/checksum.txt", checksum_file);
    write_file(dir + "/targets", targets_file);

    const std::string expected_checksum = reference_trim(text_of(checksum_file));
    const bool valid_checksum =
        expected_checksum.size() == mf::CHECKSUM_LENGTH &&
        expected_checksum.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
    try {
        const std::string checksum = mf::read_checksum(dir.c_str());
        if (!valid_checksum || checksum != expected_checksum) {
            std::abort();
        }
    } catch (const mf::Fatal &failure) {
        if (valid_checksum ||
            std::strcmp(failure.what(), "Invalid checksum. Expected 32 byte MD5 hash\n") != 0) {
            std::abort();
        }
    }

    std::string targets;
    try {
        targets = mf::read_targets(dir.c_str());
    } catch (const mf::Fatal &) {
        std::abort();
    }
    if (targets != text_of(targets_file)) {
        std::abort();
    }

    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        std::abort();
    }
    mf::Fd modem(ends[0]);
    mf::Fd serial(ends[1]);
    if (!mf::write_all(modem.get(), answer)) {
        std::abort();
    }
    ::shutdown(modem.get(), SHUT_WR);

    // The answer arrives in one read, cut to the 1023 bytes the response buffer holds.
    // Every byte counts: a NUL in the answer hides nothing.
    const std::string collected = answer.substr(0, mf::RESPONSE_BUFFER_SIZE - 1);
    const bool answered = collected.find("OK") != std::string::npos;
    const bool expected = answered && reference_match(collected, targets);
    const char *expected_message = answered ? "This modem does not match any of the specified targets\n"
                                            : "Could not get modem information\n";
    try {
        mf::assert_device_matches_any_target(serial.get(), targets, 20);
        if (!expected) {
            std::abort();
        }
    } catch (const mf::Fatal &failure) {
        if (expected || std::strcmp(failure.what(), expected_message) != 0) {
            std::abort();
        }
    }
    return 0;
}
