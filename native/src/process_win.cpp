// Windows command lines (everywhere, so they can be tested) and the small
// Windows branch of the process services (their Linux and macOS sources:
// process.cpp, process_table.cpp, process_state.cpp, process_signals.cpp,
// process_load.cpp, process_title.cpp, process_mac.cpp).
#include "process_internal.hpp"
#include "quorvi/process_load.hpp"
#include "quorvi/process_title.hpp"

namespace quorvi::process {

std::string windows_command_line(const std::vector<std::string>& argv) {
    std::string line;
    for (size_t i = 0; i < argv.size(); ++i) {
        const std::string& arg = argv[i];
        if (i > 0) line += ' ';
        // An empty argument must be quoted as "", or it would vanish from the line.
        if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) {
            line += arg;
            continue;
        }
        // Backslashes are literal except before a double quote, where 2n+1 of
        // them give n backslashes and a quote; before the closing quote 2n give n.
        line += '"';
        // The count of backslashes seen since the last other character; they are written only once
        // the next character shows what they precede.
        size_t backslashes = 0;
        for (char c : arg) {
            if (c == '\\') {
                ++backslashes;
            } else if (c == '"') {
                // Before a quote, each pending backslash is doubled and one more escapes the
                // quote: \" becomes \\\".
                line.append(2 * backslashes + 1, '\\');
                line += '"';
                backslashes = 0;
            } else {
                // Before any other character, backslashes are literal and stay as they are.
                line.append(backslashes, '\\');
                line += c;
                backslashes = 0;
            }
        }
        // Doubled so that the closing quote is not escaped: an argument "a b\" ends as "a b\\".
        line.append(2 * backslashes, '\\');
        line += '"';
    }
    return line;
}

}  // namespace quorvi::process

#if defined(_WIN32)

#include <tlhelp32.h>
#include <windows.h>

#include <cerrno>
#include <thread>

namespace quorvi::process {

namespace {

// The first call only measures the UTF-16 length and the second fills a buffer of that size; an
// empty input gives an empty result.
std::wstring wide(const std::string& s) {
    int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring w(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
    return w;
}

// Maps the few Windows errors that callers tell apart to errno values; every other code becomes
// EINVAL.
int errno_of(DWORD win) {
    switch (win) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
            return ENOENT;
        case ERROR_ACCESS_DENIED:
            return EACCES;
        case ERROR_INVALID_PARAMETER:
            return ESRCH;
    }
    return EINVAL;
}

// Both null and INVALID_HANDLE_VALUE are treated as no handle, because CreateFileW and the
// snapshot call report failure with the latter.
struct handle_guard {
    HANDLE h = nullptr;
    ~handle_guard() {
        if (h && h != INVALID_HANDLE_VALUE) CloseHandle(h);
    }
};

// With no application name, CreateProcessW takes the program from the start of the command line,
// so the line must begin with it. The buffer must be writable, hence the owned wide copy.
// `inherit` decides whether inheritable handles reach the child.
PROCESS_INFORMATION create(const std::string& program, const std::string& line, DWORD flags, STARTUPINFOW& si,
                           bool inherit) {
    std::wstring cmd = wide(line);
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, inherit, flags, nullptr, nullptr, &si, &pi)) {
        int err = errno_of(GetLastError());
        detail::throw_os(err, "cannot start " + program, program);
    }
    return pi;
}

// Unlike the POSIX helper, no errno is stored on the error.
[[noreturn]] void throw_kind(error::kind k, long long pid) {
    throw error(k, (k == error::kind::no_such_process ? "no such process: " : "access denied: ") +
                       std::to_string(pid));
}

// Every failure other than access denied, including an id that was never used, is reported as no
// such process.
HANDLE open_process(long long pid, DWORD access) {
    if (!valid_pid(pid)) throw_kind(error::kind::no_such_process, pid);
    HANDLE h = OpenProcess(access, FALSE, static_cast<DWORD>(pid));
    if (h == nullptr) {
        throw_kind(
            GetLastError() == ERROR_ACCESS_DENIED ? error::kind::access_denied : error::kind::no_such_process,
            pid);
    }
    return h;
}

// Standard input is always NUL. Output and error keep the parent's handles unless the options
// discard them into NUL or capture them through pipes. The handles are inheritable through `sa` so
// that the child receives them.
run_result run_line(const std::string& program, const std::string& line, const run_options& opts) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    handle_guard out_r, out_w, err_r, err_w, null_h, null_in;
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    null_in.h =
        CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr);
    si.hStdInput = null_in.h;
    si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    // Both discarded streams share one NUL handle. A captured stream hands the child the pipe's
    // write end, and the read end is kept out of the child.
    auto plan = [&](stream_mode m, HANDLE& target, handle_guard& r, handle_guard& w) {
        if (m == stream_mode::discard) {
            if (!null_h.h)
                null_h.h =
                    CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr);
            target = null_h.h;
        } else if (m == stream_mode::capture) {
            CreatePipe(&r.h, &w.h, &sa, 0);
            SetHandleInformation(r.h, HANDLE_FLAG_INHERIT, 0);
            target = w.h;
        }
    };
    plan(opts.out, si.hStdOutput, out_r, out_w);
    plan(opts.err, si.hStdError, err_r, err_w);
    PROCESS_INFORMATION pi = create(program, line, 0, si, true);
    handle_guard process{pi.hProcess}, thread{pi.hThread};
    // The parent's write ends are closed, so the readers see the pipe end once the child's copies
    // are gone; otherwise they would block forever.
    CloseHandle(out_w.h);
    out_w.h = nullptr;
    CloseHandle(err_w.h);
    err_w.h = nullptr;
    run_result result;
    // Reading stops on a failed or empty read. A null handle (a stream not captured) leaves its
    // sink empty.
    auto drain = [](HANDLE h, std::string& sink) {
        char buf[65536];
        DWORD got;
        while (h && ReadFile(h, buf, sizeof buf, &got, nullptr) && got > 0) sink.append(buf, got);
    };
    // Both streams are read at once, so a child that fills one pipe while the other is idle is not
    // blocked.
    std::thread out_reader(drain, out_r.h, std::ref(result.out));
    std::thread err_reader(drain, err_r.h, std::ref(result.err));
    // Polls every 100 ms so an interruption request is noticed while the child runs.
    while (WaitForSingleObject(process.h, 100) == WAIT_TIMEOUT) {
        if (opts.interrupted && opts.interrupted()) {
            TerminateProcess(process.h, 1);
            WaitForSingleObject(process.h, INFINITE);
            // The readers are joined before throwing, since destroying a joinable std::thread
            // terminates the program.
            out_reader.join();
            err_reader.join();
            error e(error::kind::os_error, "interrupted");
            e.err_no = EINTR;
            throw e;
        }
    }
    out_reader.join();
    err_reader.join();
    DWORD code = 0;
    GetExitCodeProcess(process.h, &code);
    result.returncode = static_cast<int>(code);
    return result;
}

}  // namespace

// argv[0] serves only for the error text; CreateProcessW finds the program from the joined line.
run_result run(const std::vector<std::string>& argv, const run_options& opts) {
    if (argv.empty()) throw std::invalid_argument("empty argument vector");
    return run_line(argv[0], windows_command_line(argv), opts);
}

run_result run_shell(const std::string& command_line, const run_options& opts) {
    // As the host interpreter runs a shell command: the whole line quoted once for cmd.exe.
    char comspec[MAX_PATH];
    // A result at or above the buffer size means the value did not fit, so cmd.exe is used as it
    // is when ComSpec is unset.
    DWORD n = GetEnvironmentVariableA("ComSpec", comspec, sizeof comspec);
    std::string shell = n > 0 && n < sizeof comspec ? std::string(comspec, n) : std::string("cmd.exe");
    return run_line(shell, shell + " /c \"" + command_line + "\"", opts);
}

int start_detached(const std::vector<std::string>& argv) {
    if (argv.empty()) throw std::invalid_argument("empty argument vector");
    STARTUPINFOW si{};
    si.cb = sizeof si;
    // The child gets no console, its own process group and no inherited handles; both handles are
    // closed at once, so only the id is returned.
    PROCESS_INFORMATION pi =
        create(argv[0], windows_command_line(argv), DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP, si, false);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return static_cast<int>(pi.dwProcessId);
}

bool reap(long long) { return false; }  // no zombies on Windows

// Windows keeps no children here: every member does nothing and size() is always 0.
child_set::~child_set() = default;
void child_set::add(int) {}
void child_set::reap(long long) {}
void child_set::reap_all() {}
size_t child_set::size() const { return 0; }

std::vector<process_entry> list_processes() {
    std::vector<process_entry> out;
    handle_guard snap{CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0)};
    if (snap.h == INVALID_HANDLE_VALUE) detail::throw_os(EIO, "process snapshot");
    PROCESSENTRY32W pe{};
    pe.dwSize = sizeof pe;
    for (BOOL ok = Process32FirstW(snap.h, &pe); ok; ok = Process32NextW(snap.h, &pe)) {
        process_entry e;
        // Only ids are listed; command_line stays empty for every entry.
        e.pid = static_cast<int>(pe.th32ProcessID);  // command lines of others are not readable here
        out.push_back(std::move(e));
    }
    return out;
}

std::vector<std::string> command_line(long long pid) { throw_kind(error::kind::access_denied, pid); }

std::optional<unsigned long long> start_time(long long) { return std::nullopt; }

// Other processes' command lines are not read here, so `expected` cannot be
// checked and only the id counts.
std::string state(long long pid, const std::optional<std::vector<std::string>>&, command_match) {
    handle_guard h{open_process(pid, PROCESS_QUERY_LIMITED_INFORMATION)};
    DWORD code = 0;
    // An exited process whose handle can still be opened is reported as no such process.
    if (GetExitCodeProcess(h.h, &code) && code == STILL_ACTIVE) return "running";
    throw_kind(error::kind::no_such_process, pid);
}

// Windows has no gentle request to end: both end the process at once.
void detail::stop_process(long long pid, stop_mode, const std::optional<std::vector<std::string>>&,
                          command_match) {
    handle_guard h{open_process(pid, PROCESS_TERMINATE)};
    if (!TerminateProcess(h.h, 1)) throw_kind(error::kind::access_denied, pid);
}

void detail::cpu_times(unsigned long long& busy, unsigned long long& total) {
    // FILETIME values are 100 ns counts split into two 32-bit halves. For example, with idle 60,
    // kernel 80 and user 20, total is 100 and busy is 40.
    auto ticks = [](const FILETIME& f) {
        return (static_cast<unsigned long long>(f.dwHighDateTime) << 32) | f.dwLowDateTime;
    };
    FILETIME idle, kernel, user;
    GetSystemTimes(&idle, &kernel, &user);
    total = ticks(kernel) + ticks(user);  // kernel time includes idle time
    busy = total - ticks(idle);
}

double memory_percent() {
    MEMORYSTATUSEX m{};
    m.dwLength = sizeof m;
    GlobalMemoryStatusEx(&m);
    // The share of physical memory in use: 16 GiB total with 4 GiB available gives 75.0, and a
    // zero total gives 0 instead of dividing by zero.
    return m.ullTotalPhys ? 100.0 * static_cast<double>(m.ullTotalPhys - m.ullAvailPhys) /
                                static_cast<double>(m.ullTotalPhys)
                          : 0.0;
}

title_area::title_area() = default;

void title_area::set(const std::string& title) {
    // mutex_ serializes callers; the title goes to the console window in full.
    std::lock_guard lock(mutex_);
    SetConsoleTitleW(wide(title).c_str());
}

}  // namespace quorvi::process

#endif  // _WIN32
