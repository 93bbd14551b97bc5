-- SWUpdate image handler "modem-firmware": updates the cellular modem's firmware with modem-flasher.
--
-- The image is an update package as a tar archive holding firmware, checksum.txt and targets (as
-- modem-firmware-swu builds it); its property "device" names the modem's tty:
--
--   images: ( {
--       filename = "modem-fw-2.0.tar";
--       type = "modem-firmware";
--       sha256 = "...";
--       properties = { device = "/dev/serial/by-path/platform-xhci-hcd.0-usb-0:1:1.2-port0"; };
--   } );
--
-- The handler unpacks the package into a directory of its own under $TMPDIR (default /tmp) and runs
-- modem-flasher-ota (from SWUpdate's PATH, modem-flasher beside it) on it: that program holds the
-- rules the OTA integrations share (ota/README.md): who may hold the port, what a result means for
-- the modem's firmware, progress. Its key=value lines tell the handler everything: modem-flasher's
-- lines go to SWUpdate's log as INFO as they come, warnings as WARN, failures as ERROR with what the
-- modem runs afterwards, and the transfer's progress to SWUpdate's progress interface.
--
-- SWUpdate loads one swupdate_handlers.lua per system from Lua's package.path; this module
-- registers itself when that file requires it:
--
--   require("swupdate_modem_firmware")

local PREFIX = "modem-firmware: "
-- What the modem runs, with the last version it showed: one record per tty name.
local RECORDS = "/var/lib/modem-flasher"

-- SWUpdate's log functions take a printf format: every "%" of the text is doubled, so that a
-- line (a process's name, the modem's answer) is shown as it is.
local function as_format(text)
    return (text:gsub("%%", "%%%%"))
end

local function report_error(text)
    swupdate.error(as_format(PREFIX .. text))
end

-- The text as one word for /bin/sh.
local function quote(text)
    return "'" .. (text:gsub("'", "'\\''")) .. "'"
end

-- Closes a pipe from io.popen: the command's exit status (128 + the signal when a signal ended it).
local function exit_status(pipe)
    local _, how, code = pipe:close()
    if how == "signal" then
        return 128 + code
    end
    return code
end

-- Runs a /bin/sh command line: the lines of its standard output and its exit status (128 + the
-- signal when a signal ended it).
local function run(command)
    local pipe = io.popen(command)
    if pipe == nil then
        return {}, 127
    end
    local lines = {}
    for line in pipe:lines() do
        lines[#lines + 1] = line
    end
    return lines, exit_status(pipe)
end

-- The path of a command on the PATH, or nil.
local function find_command(name)
    local lines, status = run("command -v " .. quote(name))
    if status ~= 0 or lines[1] == nil or lines[1] == "" then
        return nil
    end
    return lines[1]
end

-- Staging directories are named modem-firmware.<SWUpdate's pid>.XXXXXX under $TMPDIR: one whose
-- SWUpdate is gone was left by a run that was stopped, and is removed.
local function remove_stale_staging(tmp)
    run("for dir in " .. quote(tmp) .. "/modem-firmware.*.*; do " ..
        "[ -d \"$dir\" ] || continue; pid=${dir##*/modem-firmware.}; pid=${pid%%.*}; " ..
        "case $pid in ''|*[!0-9]*) continue ;; esac; " ..
        "[ \"$pid\" = \"$PPID\" ] || kill -0 \"$pid\" 2>/dev/null || rm -rf \"$dir\"; done")
end

-- What tar said (its lines in `output`) that is more than the optional version file missing from
-- the archive.
local function tar_complaints(output)
    local complaints = {}
    for line in output:gmatch("[^\n]+") do
        if not line:find("version: Not found in archive", 1, true) and
            not line:find("Exiting with failure status due to previous errors", 1, true) then
            complaints[#complaints + 1] = line
        end
    end
    return complaints
end

-- Unpacks the image into a new directory as SWUpdate streams it (tar reads it from a FIFO), so the
-- package is the one copy staged: that directory (to be removed) and the package directory in
-- it, or nil and the reason.
local function stage(image)
    local tmp = os.getenv("TMPDIR") or "/tmp"
    remove_stale_staging(tmp)
    local lines, status = run("mktemp -d " .. quote(tmp) .. '/modem-firmware."$PPID".XXXXXX')
    if status ~= 0 or lines[1] == nil then
        return nil, nil, "cannot create a directory for the update package under " .. tmp
    end
    local dir = lines[1]
    local fifo = dir .. "/image.fifo"
    local package = dir .. "/package"
    local _, made = run("mkfifo " .. quote(fifo) .. " && mkdir " .. quote(package))
    if made ~= 0 then
        return dir, nil, "cannot create " .. fifo .. " under " .. tmp
    end
    -- tar takes the package's files; whatever it leaves unread is drained, so the writer never blocks.
    -- What tar says comes back on the pipe (TMPDIR may be full).
    local reader = io.popen("{ tar -x -f - -C " .. quote(package) ..
                            " firmware checksum.txt targets version 2>&1 >/dev/null; cat >/dev/null; } <" ..
                            quote(fifo))
    local copied = image:copy2file(fifo)
    if copied ~= 0 then
        -- The image never opened the FIFO when it failed early: the reader is let go.
        local release = io.open(fifo, "w")
        if release ~= nil then
            release:close()
        end
    end
    local complaints = tar_complaints(reader:read("a") or "")
    reader:close()
    -- A write that failed: tar's reason (no space left, as a rule) rather than its count of bytes.
    local write_failure = nil
    for _, line in ipairs(complaints) do
        if line:find("No space left", 1, true) or line:find("Cannot write", 1, true) then
            write_failure = write_failure or line
        elseif line:find("Wrote only", 1, true) and write_failure == nil then
            write_failure = false
        end
    end
    if write_failure == false then
        write_failure = "tar could not write the package's files"
    end
    if write_failure ~= nil then
        return dir, nil, "cannot unpack the image " .. tostring(image.filename) .. " under " .. tmp .. ": " ..
                         write_failure
    end
    if copied ~= 0 then
        return dir, nil, "the image " .. tostring(image.filename) ..
                         " did not arrive whole (SWUpdate's check or copy of it failed); nothing was sent to the modem"
    end
    for _, file in ipairs({ "firmware", "checksum.txt", "targets" }) do
        local path = package .. "/" .. file
        local _, regular = run("test -f " .. quote(path) .. " && test ! -L " .. quote(path))
        if regular ~= 0 then
            if #complaints > 0 then
                return dir, nil, "the image " .. tostring(image.filename) ..
                                 " is no update package (a tar archive of firmware, checksum.txt and targets)"
            end
            return dir, nil, "the image " .. tostring(image.filename) .. " holds no file " .. file
        end
    end
    os.remove(fifo)
    return dir, package, nil
end

-- Runs modem-flasher-ota on the package, each of its lines to SWUpdate as it comes; its exit status
-- (0: the new firmware, 1: the previous firmware, 2: unknown, 3: the package's version already).
-- modem-flasher-ota gets SIGTERM should SWUpdate end (a service being stopped) and passes it on to
-- modem-flasher, which cancels the update on the modem.
local function flash(ota, device, package)
    local pipe = io.popen("exec " .. quote(ota) .. " --record-dir " .. RECORDS .. " " .. quote(device) .. " " ..
                          quote(package) .. " 2>&1")
    if pipe == nil then
        return 1
    end
    local version = nil
    for line in pipe:lines() do
        local key, value = line:match("^([%w_]+)=(.*)$")
        if key == "version" then
            version = value
        elseif key == "log" then
            swupdate.info(as_format(value))
        elseif key == "warning" then
            swupdate.warn(as_format(value))
        elseif key == "error" then
            report_error(value)
        elseif key == "progress" then
            swupdate.progress_update(tonumber(value))
        elseif key == nil then
            swupdate.info(as_format(line))
        end
    end
    return exit_status(pipe), version
end

-- SWUpdate's list of installed versions for install-if-different, kept by this handler in a file
-- of its own that the board's swupdate.cfg includes (@include), with the version the modem showed
-- after each confirmed update: { name = "<image name>"; version = "<version>"; }, one per image name.
local VERSIONS = RECORDS .. "/swupdate-versions.cfg"

-- A libconfig string: backslashes and double quotes escaped.
local function config_string(text)
    return '"' .. text:gsub('[\\"]', "\\%0") .. '"'
end

local function keep_version(name, version)
    local entries, order = {}, {}
    local file = io.open(VERSIONS, "r")
    if file ~= nil then
        for entry_name, entry_version in file:read("a"):gmatch('name = "(.-)"; version = "(.-)";') do
            if entries[entry_name] == nil then
                order[#order + 1] = entry_name
            end
            entries[entry_name] = entry_version
        end
        file:close()
    end
    local quoted = config_string(name):sub(2, -2)
    if entries[quoted] == nil then
        order[#order + 1] = quoted
    end
    entries[quoted] = config_string(version):sub(2, -2)
    local lines = { "# Kept by the modem-firmware SWUpdate handler: the modems' firmware versions.", "versions : (" }
    for i, entry_name in ipairs(order) do
        lines[#lines + 1] = '    { name = "' .. entry_name .. '"; version = "' .. entries[entry_name] .. '"; }' ..
                            (i < #order and "," or "")
    end
    lines[#lines + 1] = ");"
    local new = VERSIONS .. ".new"
    local out = io.open(new, "w")
    if out == nil or not out:write(table.concat(lines, "\n") .. "\n") or not out:close() or
        not os.rename(new, VERSIONS) then
        report_error("cannot keep the modem's version in " .. VERSIONS)
    end
end

local function install(image)
    local properties = image.properties or {}
    local device = properties.device
    if type(device) ~= "string" or device == "" then
        report_error("the image " .. tostring(image.filename) ..
                     " has no property \"device\", the modem's tty (e.g. device = \"/dev/serial/by-path/...\")")
        return 1
    end
    local _, exists = run("test -e " .. quote(device))
    if exists ~= 0 then
        report_error("the modem's tty " .. device .. " (property \"device\") does not exist; is the modem attached?")
        return 1
    end
    local ota = find_command("modem-flasher-ota")
    if ota == nil then
        report_error("modem-flasher-ota is not on SWUpdate's PATH (" .. (os.getenv("PATH") or "") .. ")")
        return 1
    end
    local dir, package, problem = stage(image)
    if problem ~= nil then
        report_error(problem)
        if dir ~= nil then
            run("rm -rf " .. quote(dir))
        end
        return 1
    end
    local status, version = flash(ota, device, package)
    run("rm -rf " .. quote(dir))
    if version ~= nil and type(image.name) == "string" and image.name ~= "" then
        keep_version(image.name, version)
    end
    if status == 3 then
        swupdate.info(as_format(PREFIX .. "the modem already runs this firmware; nothing was sent"))
    end
    if status == 0 or status == 3 then
        return 0
    end
    return 1
end

swupdate.register_handler("modem-firmware", install, swupdate.HANDLER_MASK.IMAGE_HANDLER)
