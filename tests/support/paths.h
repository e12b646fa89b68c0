// Where the tests find the built program and the source tree.
#pragma once

namespace test {
const char* binary_path();  // the built 4417mtr
const char* bench_binary_path();  // the built 4417mtr-bench
const char* source_dir();
}  // namespace test
