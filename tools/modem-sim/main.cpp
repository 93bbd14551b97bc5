/*
 * Passes the arguments to the simulator and exits with its result.
 */
#include "simulator.h"

int main(int argc, char **argv)
{
    return mf::sim::run(argc, argv);
}
