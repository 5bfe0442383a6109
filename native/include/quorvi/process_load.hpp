// The machine's load as the supervision reads it: CPU use since the previous
// reading, and the share of memory in use.
#pragma once

namespace quorvi::process {

// CPU use of the whole machine in percent (0 to 100) since the previous
// reading of the same sampler (the first: since construction, or since the
// boot), without waiting. With no clock tick in between it repeats the previous value.
class cpu_sampler {
public:
    struct since_boot_t {};
    static constexpr since_boot_t since_boot{};
    cpu_sampler();
    // Reads nothing here: the first reading covers the time since the boot.
    explicit cpu_sampler(since_boot_t) {}
    double percent();

private:
    unsigned long long busy_ = 0, total_ = 0;
    double last_ = 0.0;
};

// The share of physical memory in use, in percent (0 to 100).
double memory_percent();

}  // namespace quorvi::process
