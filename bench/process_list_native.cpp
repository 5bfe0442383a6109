// One pass over the process table with command lines, timed: the native
// half of bench/process_list.py. Prints the best microseconds per pass.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "quorvi/process.hpp"

int main(int argc, char** argv) {
    int passes = argc > 1 ? std::atoi(argv[1]) : 200;
    double best = 1e300;
    size_t count = 0, args = 0;
    for (int i = 0; i < passes; ++i) {
        auto start = std::chrono::steady_clock::now();
        auto table = quorvi::process::list_processes();
        auto took =
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
        best = std::min(best, took);
        count = table.size();
        args = 0;
        for (const auto& e : table)
            if (e.command_line) args += e.command_line->size();
    }
    std::printf("%.1f %zu %zu\n", best, count, args);
    return 0;
}
