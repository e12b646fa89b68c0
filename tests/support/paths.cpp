#include "support/paths.h"

namespace test {
const char* binary_path() { return MTR_BINARY; }
const char* bench_binary_path() { return MTR_BENCH_BINARY; }
const char* source_dir() { return MTR_SOURCE_DIR; }
}  // namespace test
