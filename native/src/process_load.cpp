// The machine's load: the CPU sampler and the share of memory in use (Linux;
// macOS in process_mac.cpp, Windows in process_win.cpp).
#include "quorvi/process_load.hpp"

#include "process_internal.hpp"

namespace quorvi::process {

// Records the starting tick counts, so the first percent() call measures the interval since
// construction.
cpu_sampler::cpu_sampler() { detail::cpu_times(busy_, total_); }

// Compares fresh machine-wide ticks with the last accepted sample. For example, busy going from
// 1000 to 1300 while total goes from 4000 to 5000 gives 100 × 300 / 1000 = 30. When total has not
// advanced, or busy went backwards, the previous result is returned and the baseline is kept, so
// the division never sees zero.
double cpu_sampler::percent() {
    unsigned long long busy, total;
    detail::cpu_times(busy, total);
    if (total > total_ && busy >= busy_) {
        double p = 100.0 * static_cast<double>(busy - busy_) / static_cast<double>(total - total_);
        last_ = p < 0.0 ? 0.0 : (p > 100.0 ? 100.0 : p);
        // The baseline moves only with an accepted sample, so a rejected reading stretches the
        // next interval instead of losing it.
        busy_ = busy;
        total_ = total;
    }
    return last_;
}

}  // namespace quorvi::process

#if defined(__linux__)

#include <algorithm>
#include <cerrno>

#include "quorvi/file.hpp"

namespace quorvi::process {

void detail::cpu_times(unsigned long long& busy, unsigned long long& total) {
    std::string stat;
    if (int err = read_file("/proc/stat", stat)) throw_os(err, "/proc/stat");
    // "cpu  user nice system idle iowait irq softirq steal guest guest_nice"
    std::string_view line(stat);
    // Only the first line is read. The "cpu " prefix with its space marks the aggregate line, so a
    // per-core "cpu0" line fails the check.
    line = line.substr(0, line.find('\n'));
    if (line.substr(0, 4) != "cpu ") throw_os(EIO, "/proc/stat");
    line.remove_prefix(4);
    unsigned long long v[10] = {};
    size_t n = 0;
    // Parses at most ten space-separated numbers. A token that is not a number ends the loop, and
    // fields that were never read stay zero.
    while (!line.empty() && n < 10) {
        while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
        size_t sp = line.find(' ');
        if (!parse_u64(line.substr(0, sp), v[n])) break;
        ++n;
        if (sp == std::string_view::npos) break;
        line.remove_prefix(sp);
    }
    // Fewer than four numbers means idle is missing.
    if (n < 4) throw_os(EIO, "/proc/stat");
    // guest time is already counted in user and nice.
    total = v[0] + v[1] + v[2] + v[3] + v[4] + v[5] + v[6] + v[7];
    // Busy leaves out idle and iowait. With user 100, system 50, idle 800, iowait 50 and the rest
    // 0, total is 1000 and busy is 150.
    busy = total - v[3] - v[4];
}

double memory_percent() {
    std::string info;
    if (int err = read_file("/proc/meminfo", info)) detail::throw_os(err, "/proc/meminfo");
    // Finds "name:" and parses the number after the spaces up to the next space, so the trailing
    // kB unit is dropped.
    auto field = [&](std::string_view name, unsigned long long& value) {
        size_t at = info.find(std::string(name) + ":");
        if (at == std::string::npos) return false;
        std::string_view rest(info);
        rest.remove_prefix(at + name.size() + 1);
        while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
        return detail::parse_u64(rest.substr(0, rest.find(' ')), value);
    };
    unsigned long long total = 0, available = 0;
    // A missing or zero MemTotal is treated as an error, which also keeps the division below from
    // dividing by zero.
    if (!field("MemTotal", total) || total == 0) detail::throw_os(EIO, "/proc/meminfo");
    // When MemAvailable is absent, available memory is estimated as free plus buffers plus cached,
    // and any of these that is missing counts as 0.
    if (!field("MemAvailable", available)) {
        unsigned long long free_kb = 0, buffers = 0, cached = 0;
        field("MemFree", free_kb);
        field("Buffers", buffers);
        field("Cached", cached);
        available = free_kb + buffers + cached;
    }
    // Capping available at total keeps the subtraction from wrapping, so the result stays within
    // 0..100. For example, a total of 16000000 with 4000000 available gives 75.
    available = std::min(available, total);
    return 100.0 * static_cast<double>(total - available) / static_cast<double>(total);
}

}  // namespace quorvi::process

#endif  // __linux__
