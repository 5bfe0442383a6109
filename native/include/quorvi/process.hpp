// Operating-system process services: run to completion, detached start,
// the process table, signals, loads and the process title.
#pragma once

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace quorvi::process {

class error : public std::runtime_error {
public:
    enum class kind { no_such_process, access_denied, command_failed, os_error, decoding_error };
    error(kind k, const std::string& message) : std::runtime_error(message), what_kind(k) {}
    kind what_kind;
    int err_no = 0;           // os_error, access_denied
    std::string filename;     // os_error: the program that could not be started
    int returncode = 0;                // command_failed
    std::vector<std::string> command;  // command_failed
};

// ---- Run to completion -------------------------------------------------

enum class stream_mode { inherit, discard, capture };

struct run_options {
    stream_mode out = stream_mode::inherit;
    stream_mode err = stream_mode::inherit;
    // Polled about every 100 ms while the child runs; returning true kills
    // and reaps the child and makes run() throw error::kind::os_error with
    // err_no EINTR. The caller then raises its own pending error.
    std::function<bool()> interrupted;
};

struct run_result {
    int returncode = 0;  // exit status, or minus the signal that ended the child
    std::string out;     // captured bytes, when captured
    std::string err;
};

// Starts argv[0] found on PATH (as PATH is at the call), never a shell, and
// waits for it; both captured streams are read together (no pipe deadlock).
// Throws error::kind::os_error (err_no, filename = argv[0]) when it cannot start.
run_result run(const std::vector<std::string>& argv, const run_options& opts = {});

// The same for one command line through the POSIX shell ("/bin/sh -c").
run_result run_shell(const std::string& command_line, const run_options& opts = {});

}  // namespace quorvi::process
