/*
 * Receives a file over a tty by XMODEM, run_xmodem_recv's result being the exit status.
 */
#include "xmodem_tool.h"

int main(int argc, char **argv)
{
    return mf::run_xmodem_recv(argc, argv);
}
