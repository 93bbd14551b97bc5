#include "flasher.h"

int main(int argc, char** argv) { return mf::run(argc, argv); }
