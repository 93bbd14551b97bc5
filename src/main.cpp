/*
 * Hands the command line to mf::run() and returns its status.
 */
#include "cli.h"

int main(int argc, char **argv)
{
    return mf::run(argc, argv);
}
