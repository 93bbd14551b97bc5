-- SWUpdate image handler "modem-firmware": updates the cellular modem's firmware with modem-flasher.
--
-- The image is an update package as a tar archive holding firmware, checksum.txt and targets (as
-- modem-firmware-swu builds it); its property "device" names the modem's tty:
--
--   images: ( {
--       filename = "modem-fw-2.0.tar";
--       type = "modem-firmware";
--       sha256 = "...";
--       properties = { device = "/dev/serial/by-id/usb-SimCell_SIM-4G-if02"; };
--   } );
--
-- The handler unpacks the package into a directory of its own under $TMPDIR (default /tmp), runs
-- `modem-flasher -a <device> 1 <dir>/firmware` (modem-flasher and modem-port-users from SWUpdate's
-- PATH) and passes its exit status on. modem-flasher's lines go to SWUpdate's log as INFO as they
-- come; a failure goes there as ERROR, with what the modem runs afterwards.
--
-- SWUpdate loads one swupdate_handlers.lua per system from Lua's package.path; this module
-- registers itself when that file requires it:
--
--   require("swupdate_modem_firmware")

local PREFIX = "modem-firmware: "

-- modem-flasher prints one of these once the whole image reached the modem: a failure after it
-- leaves the modem's firmware unknown; a failure before it leaves the previous firmware in place.
local IMAGE_SENT = {
    ["Firmware transmission successfull."] = true,
    ["Transmission done, but XModem receiver did not acknowledge end of transmission."] = true,
}

local function report_error(text)
    swupdate.error(PREFIX .. text)
end

-- The text as one word for /bin/sh.
local function quote(text)
    return "'" .. (text:gsub("'", "'\\''")) .. "'"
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
    local _, how, code = pipe:close()
    if how == "signal" then
        code = 128 + code
    end
    return lines, code
end

-- The path of a command on the PATH, or nil.
local function find_command(name)
    local lines, status = run("command -v " .. quote(name))
    if status ~= 0 or lines[1] == nil or lines[1] == "" then
        return nil
    end
    return lines[1]
end

-- modem-port-users beside modem-flasher, else on the PATH.
local function port_users_tool(flasher)
    local beside = flasher:match("^(.*)/[^/]*$")
    if beside ~= nil then
        local _, status = run("test -x " .. quote(beside .. "/modem-port-users"))
        if status == 0 then
            return beside .. "/modem-port-users"
        end
    end
    return find_command("modem-port-users")
end

-- True when no other process has the tty open; otherwise reports who does.
local function port_is_free(flasher, device)
    local tool = port_users_tool(flasher)
    if tool == nil then
        report_error("modem-port-users is not installed beside " .. flasher .. " nor on the PATH")
        return false
    end
    local users, status = run(quote(tool) .. " " .. quote(device))
    if status == 0 then
        return true
    end
    if status == 1 then
        for _, line in ipairs(users) do
            report_error(line)
        end
        report_error("not updating while another program uses the port; stop it (systemctl stop ModemManager)")
        report_error("or mark the port with the udev property ID_MM_DEVICE_IGNORE=1, then update again")
    else
        report_error("cannot check " .. device .. " for other users")
    end
    return false
end

-- Unpacks the image into a new directory: that directory (to be removed) and the package directory
-- in it, or nil and the reason.
local function stage(image)
    local lines, status = run('mktemp -d "${TMPDIR:-/tmp}/modem-firmware.XXXXXX"')
    if status ~= 0 or lines[1] == nil then
        return nil, nil, "cannot create a directory for the update package under ${TMPDIR:-/tmp}"
    end
    local dir = lines[1]
    local archive = dir .. "/package.tar"
    local package = dir .. "/package"
    if image:copy2file(archive) ~= 0 then
        return dir, nil, "cannot write the image " .. tostring(image.filename) .. " to " .. archive
    end
    local _, unpacked = run("mkdir " .. quote(package) .. " && tar -x -f " .. quote(archive) .. " -C " ..
                            quote(package) .. " firmware checksum.txt targets >/dev/null 2>&1")
    if unpacked ~= 0 then
        return dir, nil, "the image " .. tostring(image.filename) ..
                         " is no update package (a tar archive of firmware, checksum.txt and targets)"
    end
    for _, file in ipairs({ "firmware", "checksum.txt", "targets" }) do
        local path = package .. "/" .. file
        local _, regular = run("test -f " .. quote(path) .. " && test ! -L " .. quote(path))
        if regular ~= 0 then
            return dir, nil, "the image " .. tostring(image.filename) .. " holds no file " .. file
        end
    end
    os.remove(archive)
    return dir, package, nil
end

-- Runs modem-flasher on the package, each line of its standard output to the log as it comes: its
-- exit status, and whether the whole image reached the modem. With setpriv (util-linux) at hand,
-- modem-flasher gets SIGTERM when SWUpdate ends (a service being stopped), so it cancels the update
-- on the modem instead of going on alone.
local function flash(flasher, device, package)
    local launcher = ""
    local setpriv = find_command("setpriv")
    if setpriv ~= nil then
        launcher = quote(setpriv) .. " --pdeathsig TERM "
    end
    local pipe = io.popen("exec " .. launcher .. quote(flasher) .. " -a " .. quote(device) .. " 1 " ..
                          quote(package .. "/firmware"))
    if pipe == nil then
        return 127, false
    end
    local sent = false
    for line in pipe:lines() do
        swupdate.info(line)
        if IMAGE_SENT[line] then
            sent = true
        end
    end
    local _, how, code = pipe:close()
    if how == "signal" then
        code = 128 + code
    end
    return code, sent
end

local function install(image)
    local properties = image.properties or {}
    local device = properties.device
    if type(device) ~= "string" or device == "" then
        report_error("the image " .. tostring(image.filename) ..
                     " has no property \"device\", the modem's tty (e.g. device = \"/dev/ttyACM0\")")
        return 1
    end
    local _, exists = run("test -e " .. quote(device))
    if exists ~= 0 then
        report_error("the modem's tty " .. device .. " (property \"device\") does not exist; is the modem attached?")
        return 1
    end
    local flasher = find_command("modem-flasher")
    if flasher == nil then
        report_error("modem-flasher is not on SWUpdate's PATH (" .. (os.getenv("PATH") or "") .. ")")
        return 1
    end
    if not port_is_free(flasher, device) then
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
    local status, sent = flash(flasher, device, package)
    run("rm -rf " .. quote(dir))
    if status == 0 then
        return 0
    end
    if sent then
        report_error("modem-flasher failed (exit status " .. status .. ") after the whole image reached the modem;")
        report_error("which firmware it runs now is unknown: check the modem before updating again")
    else
        report_error("modem-flasher failed (exit status " .. status .. "); the modem still runs its previous firmware")
    end
    return 1
end

swupdate.register_handler("modem-firmware", install, swupdate.HANDLER_MASK.IMAGE_HANDLER)
