/*
 * Sends a regular file over a tty by XMODEM, exiting with run_xmodem_send's result.
 */
#include "xmodem_tool.h"

int main(int argc, char **argv)
{
    return mf::run_xmodem_send(argc, argv);
}
