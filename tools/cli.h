// The 4417mtr-bench command: options, the runs, the report and the exit status.
#pragma once

namespace bench {

// 0 when every judged point passed, 1 when any failed or was disturbed, 2 on bad arguments.
int bench_main(int argc, char* argv[]);

}  // namespace bench
