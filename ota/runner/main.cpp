/*
 * Hands the command line to mf::ota::main() and returns its exit status.
 */
#include "ota_run.h"

int main(int argc, char **argv)
{
    return mf::ota::main(argc, argv);
}
