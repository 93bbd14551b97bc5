-- The system's swupdate_handlers.lua (on Lua's path, e.g. /usr/share/lua/5.3/): SWUpdate loads this
-- one file; it requires the handler modules the board uses.
require("swupdate_modem_firmware")
