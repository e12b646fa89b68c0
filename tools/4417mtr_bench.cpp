// 4417mtr-bench: the meter of 4417mtr measured on a test bench of its own, the simulated board.
#include "tools/cli.h"

int main(int argc, char* argv[]) { return bench::bench_main(argc, argv); }
