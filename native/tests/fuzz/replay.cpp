// Replays a seed corpus through a fuzz entry point, then a bounded number of
// deterministic mutations of it, so that a parser of untrusted bytes meets
// broken input in every test run (under the sanitizer build an out-of-bounds
// read fails the run). libFuzzer brings its own main and does not link this.
//
//   fuzz_<target> [--mutations N] [--seed S] [--only I] PATH...
//
// PATH is a seed file or a folder of them. An input may take at most 30 s. Mutation I depends only on the
// seed S, the corpus and I, so `--only I` repeats one failing case; a failing
// input is also written to crash-<I> in the working folder.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#define QUORVI_FUZZ_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(undefined_behavior_sanitizer)
#define QUORVI_FUZZ_SANITIZER 1
#endif
#endif
#ifdef QUORVI_FUZZ_SANITIZER
#include <sanitizer/common_interface_defs.h>
#endif

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

using namespace std::literals;
using bytes = std::vector<uint8_t>;

constexpr size_t max_input = 64 * 1024;
// An input that runs longer than this is a hang: SIGALRM ends the run and
// keeps the input, as a crash does.
constexpr unsigned input_seconds = 30;

// Tokens that parsers of DNS and XML treat specially; inserted whole.
// clang-format off
const std::string_view dictionary[] = {
    "<"sv, ">"sv, "/>"sv, "</"sv, "=\""sv, "\""sv, "'"sv, "&"sv, "&amp;"sv, "&lt;"sv, "&#x41;"sv, "&#0;"sv,
    "&#xFFFFFFFF;"sv, "&x;"sv, "<![CDATA["sv, "]]>"sv, "<!--"sv, "-->"sv, "<?xml version=\"1.0\"?>"sv,
    "<!DOCTYPE a [<!ENTITY x \"y\">]>"sv, "xmlns=\"\""sv, "xmlns:a=\"urn:a\""sv, ":"sv, "s:"sv, "tt:"sv,
    " "sv, "\t"sv, "\n"sv, "\r\n"sv, "true"sv, "false"sv, "-1"sv, "9223372036854775808"sv, "1e999"sv, "NaN"sv,
    "INF"sv, "http://"sv, "urn:uuid:"sv, "\x00"sv, "\xff"sv, "\xc0\x0c"sv, "\xc0\x00"sv, "\x3f"sv, "\x40"sv,
    "\x00\x00\x00\x00"sv, "\x00\x21\x80\x01"sv, "\x00\x10\x00\x01"sv, "\x00\x0c\x00\x01"sv,
    "\x00\xff\x00\x01"sv, "\x00\x2f\x80\x01"sv,
};
// clang-format on

// splitmix64: a small generator whose sequence is the same everywhere.
class rng {
public:
    explicit rng(uint64_t seed) : s_(seed) {}
    uint64_t next() {
        uint64_t z = (s_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // Uniform enough in [0, n); n > 0.
    size_t below(size_t n) { return static_cast<size_t>(next() % n); }

private:
    uint64_t s_;
};

void put16(bytes& b, size_t at, unsigned v) {
    b[at] = static_cast<uint8_t>(v >> 8);
    b[at + 1] = static_cast<uint8_t>(v);
}

void mutate_once(bytes& b, const std::vector<bytes>& corpus, rng& r) {
    static const uint8_t interesting8[] = {0x00, 0x01, 0x3f, 0x40, 0x7f, 0x80, 0xbf,
                                           0xc0, 0xff, '<',  '>',  '&',  '"'};
    size_t n = b.size();
    switch (r.below(11)) {
        case 0:  // flip one bit
            if (n) b[r.below(n)] ^= static_cast<uint8_t>(1u << r.below(8));
            break;
        case 1:  // set a byte to a value parsers treat specially
            if (n) b[r.below(n)] = interesting8[r.below(std::size(interesting8))];
            break;
        case 2:  // set a byte to anything
            if (n) b[r.below(n)] = static_cast<uint8_t>(r.next());
            break;
        case 3:  // truncate
            b.resize(r.below(n + 1));
            break;
        case 4: {  // insert random bytes
            size_t at = r.below(n + 1), count = 1 + r.below(8);
            bytes add(count);
            for (auto& c : add) c = static_cast<uint8_t>(r.next());
            b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), add.begin(), add.end());
            break;
        }
        case 5: {  // delete a range
            if (!n) break;
            size_t at = r.below(n), count = 1 + r.below(std::min<size_t>(n - at, 32));
            b.erase(b.begin() + static_cast<std::ptrdiff_t>(at),
                    b.begin() + static_cast<std::ptrdiff_t>(at + count));
            break;
        }
        case 6: {  // duplicate a range elsewhere
            if (!n) break;
            size_t from = r.below(n), count = 1 + r.below(std::min<size_t>(n - from, 64)),
                   to = r.below(n + 1);
            bytes chunk(b.begin() + static_cast<std::ptrdiff_t>(from),
                        b.begin() + static_cast<std::ptrdiff_t>(from + count));
            b.insert(b.begin() + static_cast<std::ptrdiff_t>(to), chunk.begin(), chunk.end());
            break;
        }
        case 7: {  // a 16-bit big-endian length, count or pointer set off by a little or a lot
            if (n < 2) break;
            size_t at = r.below(n - 1);
            unsigned old = static_cast<unsigned>(b[at]) << 8 | b[at + 1];
            static const unsigned edges[] = {0u, 1u, 0xffu, 0x100u, 0x7fffu, 0xffffu};
            const unsigned near[] = {old + 1, old - 1, old + 0x100u, static_cast<unsigned>(n)};
            unsigned v;
            if (r.below(3) == 0)
                v = 0xc000u | static_cast<unsigned>(r.below(n));  // a DNS compression pointer
            else if (r.below(2) == 0)
                v = edges[r.below(std::size(edges))];
            else
                v = near[r.below(std::size(near))];
            put16(b, at, v & 0xffffu);
            break;
        }
        case 8: {  // insert a dictionary token
            std::string_view t = dictionary[r.below(std::size(dictionary))];
            b.insert(b.begin() + static_cast<std::ptrdiff_t>(r.below(n + 1)), t.begin(), t.end());
            break;
        }
        case 9: {  // splice: the head of this input, the tail of another
            const bytes& other = corpus[r.below(corpus.size())];
            size_t head = r.below(n + 1), tail = r.below(other.size() + 1);
            b.resize(head);
            b.insert(b.end(), other.begin() + static_cast<std::ptrdiff_t>(tail), other.end());
            break;
        }
        default: {  // overwrite a range with bytes from elsewhere in the input
            if (n < 2) break;
            size_t from = r.below(n), to = r.below(n);
            size_t count = 1 + r.below(std::min<size_t>({n - from, n - to, 16}));
            std::memmove(b.data() + to, b.data() + from, count);
            break;
        }
    }
    if (b.size() > max_input) b.resize(max_input);
}

bytes mutation(const std::vector<bytes>& corpus, uint64_t seed, uint64_t index) {
    rng r(seed ^ (index * 0xD1B54A32D192ED03ull));
    bytes b = corpus[r.below(corpus.size())];
    // One change half the time, so that many mutants still reach the deeper
    // paths of a parser; up to five stacked.
    size_t changes = 1;
    while (changes < 5 && r.below(2) == 0) ++changes;
    for (; changes > 0; --changes) mutate_once(b, corpus, r);
    return b;
}

// What is running now, for the crash report.
const bytes* current = nullptr;
char crash_path[64] = "crash-seed";

void write_all(int fd, const void* p, size_t n) {
    auto c = static_cast<const char*>(p);
    while (n > 0) {
        ssize_t w = ::write(fd, c, n);
        if (w <= 0) return;
        c += w;
        n -= static_cast<size_t>(w);
    }
}

// Signal-safe: open, write, close only.
void save_current() {
    if (!current) return;
    int fd = ::open(crash_path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
        write_all(fd, current->data(), current->size());
        ::close(fd);
    }
    const char msg[] = "\nfuzz: the failing input is in ";
    write_all(2, msg, sizeof msg - 1);
    write_all(2, crash_path, std::strlen(crash_path));
    write_all(2, "\n", 1);
    current = nullptr;
}

void on_signal(int sig) {
    save_current();
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

// The input goes in a heap block of exactly its size, as libFuzzer passes it: a
// mutated vector keeps the capacity of its longer past, and a read beyond the
// end but within that capacity would pass unseen under AddressSanitizer.
void run(const bytes& b) {
    current = &b;
    std::unique_ptr<uint8_t[]> exact(new uint8_t[b.size()]);
    if (!b.empty()) std::memcpy(exact.get(), b.data(), b.size());
    ::alarm(input_seconds);
    LLVMFuzzerTestOneInput(exact.get(), b.size());
    ::alarm(0);
    current = nullptr;
}

bytes read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

[[noreturn]] void usage(const char* self) {
    std::fprintf(stderr, "usage: %s [--mutations N] [--seed S] [--only I] PATH...\n", self);
    std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
    uint64_t mutations = 20000, seed = 1;
    bool only = false;
    uint64_t only_index = 0;
    std::vector<std::filesystem::path> seeds;
    for (int i = 1; i < argc; ++i) {
        std::string_view a = argv[i];
        auto number = [&] {
            if (i + 1 >= argc) usage(argv[0]);
            return std::strtoull(argv[++i], nullptr, 0);
        };
        if (a == "--mutations") {
            mutations = number();
        } else if (a == "--seed") {
            seed = number();
        } else if (a == "--only") {
            only = true;
            only_index = number();
        } else if (a.starts_with("--")) {
            usage(argv[0]);
        } else if (std::filesystem::is_directory(argv[i])) {
            for (const auto& e : std::filesystem::directory_iterator(argv[i]))
                if (e.is_regular_file()) seeds.push_back(e.path());
        } else {
            seeds.emplace_back(argv[i]);
        }
    }
    std::sort(seeds.begin(), seeds.end());
    std::vector<bytes> corpus;
    for (const auto& p : seeds) corpus.push_back(read_file(p));
    if (corpus.empty()) {
        std::fprintf(stderr, "fuzz: no seed inputs\n");
        return 2;
    }

#ifdef QUORVI_FUZZ_SANITIZER
    __sanitizer_set_death_callback(save_current);
#endif
    for (int sig : {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGALRM}) std::signal(sig, on_signal);

    if (only) {
        std::snprintf(crash_path, sizeof crash_path, "crash-%llu",
                      static_cast<unsigned long long>(only_index));
        run(mutation(corpus, seed, only_index));
        return 0;
    }
    for (size_t k = 0; k < corpus.size(); ++k) {
        std::snprintf(crash_path, sizeof crash_path, "crash-seed-%zu", k);
        std::fprintf(stderr, "fuzz: seed %s\n", seeds[k].filename().c_str());
        run(corpus[k]);
    }
    for (uint64_t i = 0; i < mutations; ++i) {
        std::snprintf(crash_path, sizeof crash_path, "crash-%llu", static_cast<unsigned long long>(i));
        bytes b = mutation(corpus, seed, i);
        run(b);
    }
    std::printf("fuzz: %zu seeds and %llu mutations (seed %llu) passed\n", corpus.size(),
                static_cast<unsigned long long>(mutations), static_cast<unsigned long long>(seed));
    return 0;
}
