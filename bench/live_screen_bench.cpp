// The program as a user runs it, in a pseudo-terminal with the simulated board in paced mode: the
// bytes the live screen sends to the terminal each second, and the share of one core it takes.
// Arguments: seconds to measure, and the terminal's width and height (120 x 40 leaves room for the
// board beside the screen).
#include <benchmark/benchmark.h>
#include <poll.h>
#include <pty.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// meter.cal for 230 V, 10 A, 1000 p/kWh, neutral factors, volt 700.
const std::vector<uint8_t> cal_file = {
    0x00, 0x00, 0x66, 0x43, 0x00, 0x00, 0x20, 0x41, 0x00, 0x00, 0x7A, 0x44, 0x85, 0xA4, 0x07, 0x00,
    0, 0, 0, 0, 0, 0, 0, 0, 0xBC, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0xBC, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0xBC, 0x02,
};

// Reads what the program sends until `until`; returns the byte count.
uint64_t drain(int fd, Clock::time_point until) {
    uint64_t bytes = 0;
    char buffer[65536];
    for (auto now = Clock::now(); now < until; now = Clock::now()) {
        pollfd p{fd, POLLIN, 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count();
        if (poll(&p, 1, static_cast<int>(left) + 1) <= 0) continue;
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        bytes += static_cast<uint64_t>(n);
    }
    return bytes;
}

void BM_LiveScreenInATerminal(benchmark::State& state) {
    const auto seconds = static_cast<int>(state.range(0));
    const auto columns = static_cast<unsigned short>(state.range(1));
    const auto rows = static_cast<unsigned short>(state.range(2));
    const std::string cal = (std::filesystem::temp_directory_path() / "4417mtr-live-bench.cal").string();
    {
        std::ofstream out(cal, std::ios::binary);
        out.write(reinterpret_cast<const char*>(cal_file.data()), static_cast<std::streamsize>(cal_file.size()));
    }
    for (auto _ : state) {
        winsize size{rows, columns, 0, 0};
        int fd = -1;
        const pid_t child = forkpty(&fd, nullptr, nullptr, &size);
        if (child == 0) {
            setenv("TERM", "xterm-256color", 1);
            setenv("MTR_CAL", cal.c_str(), 1);
            execl(MTR_BINARY, MTR_BINARY, "1", static_cast<char*>(nullptr));
            _exit(127);
        }
        // The first second holds the start-up and the first full picture.
        drain(fd, Clock::now() + std::chrono::seconds(1));
        const auto start = Clock::now();
        const uint64_t bytes = drain(fd, start + std::chrono::seconds(seconds));
        const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        if (write(fd, "q", 1) != 1) kill(child, SIGTERM);
        drain(fd, Clock::now() + std::chrono::milliseconds(300));
        int status = 0;
        rusage usage{};
        wait4(child, &status, 0, &usage);
        close(fd);
        const double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
        state.SetIterationTime(elapsed);
        state.counters["bytes_per_second"] = static_cast<double>(bytes) / elapsed;
        // Over the whole run, start-up included.
        state.counters["cpu_share_percent"] = 100.0 * cpu / (elapsed + 1.3);
    }
    std::filesystem::remove(cal);
}
BENCHMARK(BM_LiveScreenInATerminal)
    ->Args({30, 80, 25})
    ->Args({30, 120, 40})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace
