/*
 * Hands the command line to run_port_users and exits with its 0, 1 or 2.
 */
#include "port_users_tool.h"

int main(int argc, char **argv)
{
    return mf::run_port_users(argc, argv);
}
