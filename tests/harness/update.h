// What an update that goes well looks like, written once for every test that checks it: the
// messages the updater prints and the AT dialogue the modem sees; and the short time limits and
// the modem-side XMODEM receiver the in-process update tests use.
#pragma once

#include "fd.h"
#include "flasher.h"
#include "harness/files.h"
#include "xmodem.h"

#include <string>
#include <string_view>

namespace mf::testing {

// The messages of an update that goes well: the transfer starts, ends, and the modem restarts.
inline const std::string start_message = "Start transmission of firmware file. This will take some time.\n";
inline const std::string transmitted = "Firmware transmission successfull.\n";
inline const std::string powered_off = "Wait for wwan modem to power off\n"
                                       "Device powered off. Wait for it to power back on again.\n";
inline const std::string restarted = powered_off + "Modem was successfully restarted\n";
// The modem went off but did not come back within the restart watch.
inline const std::string not_powered_on = "Modem did not power back on in time.\n";

// The bytes the updater sends before the transfer, as the modem sees them.
inline const std::string ATI = "ATI\r\n";
inline const std::string LISTING = "AT+ULSTFILE=1,\"RAMDUMP\"\r\n";
inline std::string update_command(std::string_view checksum)
{
    return "AT+UFWUPD=" + std::string(checksum) + "\r\n";
}
// The whole dialogue for a package with `checksum`.
inline std::string update_dialogue(std::string_view checksum)
{
    return ATI + LISTING + update_command(checksum);
}

// The updater's options with time limits short enough for a scripted modem (ms).
FlasherOptions fast_options();

// The options of an XMODEM receiver that plays the modem.
XmodemOptions receiver_options();

// A file that receives the image on the modem's side.
struct Received {
    TempDir dir;
    Fd fd = open_received(dir);
    std::string content() const { return read_file(dir / "received"); }

  private:
    static Fd open_received(const TempDir &dir);
};

} // namespace mf::testing
