/*
 * Writes the content to a temporary file beside the target and renames it over the target; if
 * either step fails, the temporary file is removed and the old target stays.
 */
#include "atomic_file.h"

#include "fd.h"
#include "stop.h"
#include "text.h"

#include <fcntl.h>
#include <unistd.h>

namespace mf::sim {

bool write_file_atomically(const std::string &path, std::string_view content)
{
    // The same directory keeps rename() within one file system; the process id keeps two processes
    // apart.
    const std::string temporary = path + format_str(".tmp.%d", static_cast<int>(::getpid()));
    Fd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd) {
        return false;
    }
    // Nobody requests this stop, so a session that is ending cannot cut the write short.
    Stop never;
    const bool written = write_fully(fd.get(), content.data(), content.size(), never);
    fd.reset();
    if (!written || ::rename(temporary.c_str(), path.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

} // namespace mf::sim
