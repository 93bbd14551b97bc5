// The update tool: command line, package inputs, AT dialogue, update sequence and restart watch.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>

#include "fd.h"
#include "port_users.h"
#include "progress.h"
#include "restart.h"
#include "ttyhelper.h"
#include "xmodem.h"

namespace mf {

constexpr int CHECKSUM_LENGTH = 32;
constexpr int AT_RESPONSE_TIMEOUT = 5000;   // ms of silence allowed within an AT answer
constexpr int UPDATE_VERDICT_TIMEOUT = 10000; // ms of silence allowed before the final "OK"
// ms for a whole AT answer (identification, listing, update start), however it trickles in: in
// update mode a modem sends "C" every few seconds, which would keep every silence short.
constexpr int AT_ANSWER_LIMIT = 60000;
constexpr std::size_t PATH_BUFFER_SIZE = 4096;
constexpr std::size_t RESPONSE_BUFFER_SIZE = 1024;

struct FlasherOptions {
    int at_timeout = AT_RESPONSE_TIMEOUT;
    int at_answer_limit = AT_ANSWER_LIMIT;
    int verdict_timeout = UPDATE_VERDICT_TIMEOUT;
    XmodemOptions xmodem;
    RestartOptions restart;
};

// The program: parses the command line and runs the update. Returns the exit status.
int run(int argc, char** argv);

// Runs the update sequence for the tty at `device` with the package in `mountpoint`.
// Returns when it ran to its end; every failure throws Fatal.
void flasher(const char* device, const char* mountpoint, const FlasherOptions& options = {});

// Package inputs. Each throws Fatal with its message on failure.
std::string read_checksum(const char* mountpoint);
std::string read_targets(const char* mountpoint);
Fd open_firmware_file(const char* mountpoint);

// Modem dialogue. Each throws Fatal with its message when the answer is not the expected one.
// `timeout` bounds each silence within an answer, `answer_limit` the whole answer (ms); the answer is
// searched as bytes, NULs included.
void assert_device_matches_any_target(int fd, const std::string& targets,
                                      int timeout = AT_RESPONSE_TIMEOUT, int answer_limit = AT_ANSWER_LIMIT);
void check_cache_partition(int serial_fd, int timeout = AT_RESPONSE_TIMEOUT, int answer_limit = AT_ANSWER_LIMIT);
void start_update_and_transmit_firmware(int serial_fd, int firmware_fd, const char* checksum,
                                        const FlasherOptions& options = {});

} // namespace mf
