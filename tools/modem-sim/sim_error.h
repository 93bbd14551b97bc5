// The errors that keep modem-sim from running a session. Both end it with exit status 2; only
// run() catches them.
#pragma once

#include <stdexcept>
#include <string>

namespace mf::sim {

// Setting up the simulation failed; what() says why.
class SetupError : public std::runtime_error {
  public:
    explicit SetupError(const std::string &what, const char *hint = "")
        : std::runtime_error(what), hint_(hint)
    {
    }
    // What follows the message on standard error: "" or whole lines.
    const char *hint() const { return hint_; }

  private:
    const char *hint_;
};

// A command line that cannot be used; what() is the message, and the hint points to --help.
class UsageError : public SetupError {
  public:
    explicit UsageError(const std::string &what)
        : SetupError(what, "Try 'modem-sim --help' for more information.\n")
    {
    }
};

} // namespace mf::sim
