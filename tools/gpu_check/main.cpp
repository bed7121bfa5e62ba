/*
 * Passes the command line to GpuCheckMain and exits with its result.
 */
#include "gpu_check_main.h"

int main(int argc, char** argv) { return orvane::gpu_check::GpuCheckMain(argc, argv); }
