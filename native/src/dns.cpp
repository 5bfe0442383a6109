/*
 * Reads and writes DNS messages, with the top class bit read as the mDNS unicast-response or
 * cache-flush flag. parse walks the header counts, then questions and records through a
 * bounds-checked reader that throws a private `malformed` tag; parse alone catches it and gives
 * nullopt. serialize writes through a writer that remembers the offset of every lowercased name
 * suffix, so later names point back to it, and patches each record's length once its data is
 * written. Around these sit conversions between names and text, case-insensitive comparisons and
 * builders of A, PTR, SRV and TXT records.
 */
#include "quorvi/dns.hpp"

#include <algorithm>
#include <map>

#include "quorvi/ascii.hpp"

namespace quorvi::dns {

namespace {

// Thrown by reader and the read_ functions for any out-of-bounds or ill-formed field; parse
// catches every one, so none leaves this file.
struct malformed {};

// Bounds-checked reader over a whole message.
class reader {
public:
    explicit reader(std::span<const uint8_t> bytes) : b_(bytes) {}

    size_t pos() const { return pos_; }
    size_t size() const { return b_.size(); }
    // `p` may equal the size: the position just past the last byte.
    void seek(size_t p) {
        if (p > b_.size()) throw malformed{};
        pos_ = p;
    }
    uint8_t u8() {
        need(1);
        return b_[pos_++];
    }
    uint16_t u16() {
        need(2);
        // Network order: bytes 0x01 0x02 give 0x0102.
        uint16_t v = static_cast<uint16_t>(b_[pos_] << 8 | b_[pos_ + 1]);
        pos_ += 2;
        return v;
    }
    uint32_t u32() {
        uint32_t hi = u16();
        return hi << 16 | u16();
    }
    std::vector<uint8_t> bytes(size_t n) {
        need(n);
        std::vector<uint8_t> v(b_.begin() + static_cast<std::ptrdiff_t>(pos_),
                               b_.begin() + static_cast<std::ptrdiff_t>(pos_ + n));
        pos_ += n;
        return v;
    }

    // A possibly compressed name. Every pointer must go strictly backwards
    // from the previous one, so the walk always ends.
    name read_name() {
        name out;
        // `wire` starts at 1 for the final zero byte; each label adds its length byte and its
        // bytes, so a name longer than max_name_wire is refused even when spread over pointers.
        size_t wire = 1;
        size_t p = pos_;
        size_t resume = 0;
        bool jumped = false;
        // The first pointer must point before where this name begins, and each later one below the
        // previous target: a name at 40 pointing to 12 may next point only below 12.
        size_t limit = p;  // a pointer must point below this
        for (;;) {
            if (p >= b_.size()) throw malformed{};
            uint8_t len = b_[p];
            if (len == 0) {
                ++p;
                break;
            }
            if ((len & 0xC0) == 0xC0) {
                if (p + 1 >= b_.size()) throw malformed{};
                // The low 14 bits are the offset: bytes 0xC0 0x0C give 12.
                size_t target = static_cast<size_t>(len & 0x3F) << 8 | b_[p + 1];
                if (target >= limit) throw malformed{};
                // Only the first pointer decides where reading resumes: two bytes past it, in the
                // place the name was read from.
                if (!jumped) resume = p + 2;
                jumped = true;
                limit = target;
                p = target;
                continue;
            }
            if ((len & 0xC0) != 0) throw malformed{};  // 0x40 and 0x80 label types are obsolete
            if (p + 1 + len > b_.size()) throw malformed{};
            wire += 1 + len;
            if (wire > max_name_wire) throw malformed{};
            out.emplace_back(reinterpret_cast<const char*>(b_.data() + p + 1), len);
            p += 1 + len;
        }
        // Past the first pointer when one was followed, otherwise past the zero byte.
        pos_ = jumped ? resume : p;
        return out;
    }

private:
    void need(size_t n) const {
        if (n > b_.size() - pos_) throw malformed{};
    }

    std::span<const uint8_t> b_;
    size_t pos_ = 0;
};

// The top class bit is the unicast-response flag; the other 15 bits are the class.
question read_question(reader& r) {
    question q;
    q.qname = r.read_name();
    q.qtype = r.u16();
    uint16_t cls = r.u16();
    q.unicast_response = (cls & 0x8000) != 0;
    q.qclass = cls & 0x7FFF;
    return q;
}

record read_record(reader& r) {
    record rec;
    rec.owner = r.read_name();
    rec.type = r.u16();
    uint16_t cls = r.u16();
    rec.cache_flush = (cls & 0x8000) != 0;
    rec.rclass = cls & 0x7FFF;
    rec.ttl = r.u32();
    uint16_t rdlength = r.u16();
    size_t start = r.pos();
    // Comparing with what remains keeps `end` inside the message whatever rdlength says.
    if (rdlength > r.size() - start) throw malformed{};
    size_t end = start + rdlength;
    switch (rec.type) {
        case type_ptr:
            // The name may point anywhere earlier in the message; only the check after the switch
            // ties it to rdlength.
            rec.target = r.read_name();
            break;
        case type_srv:
            rec.priority = r.u16();
            rec.weight = r.u16();
            rec.port = r.u16();
            rec.target = r.read_name();
            break;
        case type_a:
            if (rdlength != 4) throw malformed{};
            rec.data = r.bytes(4);
            break;
        case type_aaaa:
            if (rdlength != 16) throw malformed{};
            rec.data = r.bytes(16);
            break;
        case type_txt: {
            rec.data = r.bytes(rdlength);
            size_t i = 0;
            while (i < rec.data.size()) i += 1 + rec.data[i];
            if (i != rec.data.size()) throw malformed{};
            break;
        }
        default:
            rec.data = r.bytes(rdlength);
    }
    // Every type must consume exactly rdlength bytes; a PTR or SRV name ending short of `end` or
    // past it is malformed.
    if (r.pos() != end) throw malformed{};
    return rec;
}

// Writer with name compression over the suffixes already written.
class writer {
public:
    void u8(uint8_t v) { out_.push_back(v); }
    void u16(uint16_t v) {
        out_.push_back(static_cast<uint8_t>(v >> 8));
        out_.push_back(static_cast<uint8_t>(v));
    }
    void u32(uint32_t v) {
        u16(static_cast<uint16_t>(v >> 16));
        u16(static_cast<uint16_t>(v));
    }
    void raw(const std::vector<uint8_t>& v) { out_.insert(out_.end(), v.begin(), v.end()); }
    size_t pos() const { return out_.size(); }
    void patch16(size_t at, uint16_t v) {
        out_[at] = static_cast<uint8_t>(v >> 8);
        out_[at + 1] = static_cast<uint8_t>(v);
    }

    // Suffixes are tried from the longest; on a hit a two-byte pointer ends the name with no zero
    // byte. Every name is checked first, so no label above 63 bytes reaches the single length
    // byte.
    void write_name(const name& n, bool compress = true) {
        check_name(n);
        for (size_t i = 0; i < n.size(); ++i) {
            std::string suffix = suffix_key(n, i);
            if (compress) {
                auto it = offsets_.find(suffix);
                if (it != offsets_.end()) {
                    u16(static_cast<uint16_t>(0xC000 | it->second));
                    return;
                }
                // Each suffix's start is recorded, so "b.local" written later can point into the
                // middle of "a.b.local". Offsets at or above 0x3FFF are not kept, so every stored
                // offset fits the pointer's 14 bits.
                if (pos() < 0x3FFF) offsets_.emplace(suffix, pos());
            }
            u8(static_cast<uint8_t>(n[i].size()));
            out_.insert(out_.end(), n[i].begin(), n[i].end());
        }
        u8(0);
    }

    std::vector<uint8_t> take() { return std::move(out_); }

private:
    // Length-prefixed labels keep suffixes that differ only in dots apart.
    static std::string suffix_key(const name& n, size_t from) {
        // The key of ["a.b", "c"] is "\3a.b\1c" and that of ["a", "b", "c"] is "\1a\1b\1c".
        // Lowercasing lets names that differ only in ASCII case share one written spelling, the
        // first one.
        std::string k;
        for (size_t i = from; i < n.size(); ++i) {
            k.push_back(static_cast<char>(n[i].size()));
            k += ascii::lowered(n[i]);
        }
        return k;
    }

    std::vector<uint8_t> out_;
    std::map<std::string, size_t> offsets_;
};

// With `compress` false the names are written in full, so the bytes do not depend on what was
// written before them.
void write_rdata(writer& w, const record& r, bool compress) {
    switch (r.type) {
        case type_ptr:
            w.write_name(r.target, compress);
            break;
        case type_srv:
            w.u16(r.priority);
            w.u16(r.weight);
            w.u16(r.port);
            // RFC 6762 allows compression of the SRV target.
            w.write_name(r.target, compress);
            break;
        default:
            // Any other type writes its raw bytes as stored, with no check of their form.
            w.raw(r.data);
    }
}

void write_record(writer& w, const record& r) {
    w.write_name(r.owner);
    w.u16(r.type);
    w.u16(static_cast<uint16_t>(r.rclass | (r.cache_flush ? 0x8000 : 0)));
    w.u32(r.ttl);
    // A zero length is written first and patched once the rdata, whose compressed size is not
    // known beforehand, is in place.
    size_t at = w.pos();
    w.u16(0);
    write_rdata(w, r, true);
    size_t len = w.pos() - at - 2;
    if (len > 0xFFFF) throw std::invalid_argument("DNS rdata too long");
    w.patch16(at, static_cast<uint16_t>(len));
}

}  // namespace

// The messages name the whole name: they reach the host as they stand.
void check_name(const name& n) {
    // Each label must hold 1 to max_label bytes, and the labels with their length bytes and the
    // final zero at most max_name_wire bytes.
    size_t wire = 1;
    for (const auto& label : n) {
        if (label.empty()) throw std::invalid_argument("empty label in DNS name '" + to_text(n) + "'");
        if (label.size() > max_label)
            throw std::invalid_argument("DNS label longer than 63 bytes in '" + to_text(n) + "'");
        wire += 1 + label.size();
    }
    if (wire > max_name_wire)
        throw std::invalid_argument("DNS name longer than 255 bytes: '" + to_text(n) + "'");
}

// A backslash takes the next character as it is, so "a\.b.local" gives the labels "a.b" and
// "local". A leading dot or two dots in a row throw; empty text gives the empty (root) name.
name parse_name(std::string_view text) {
    name out;
    std::string label;
    bool any = false;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        // A lone backslash at the very end falls to the plain case and stays in the label.
        if (c == '\\' && i + 1 < text.size()) {
            label.push_back(text[++i]);
            any = true;
        } else if (c == '.') {
            if (label.empty())
                throw std::invalid_argument("empty label in DNS name '" + std::string(text) + "'");
            out.push_back(std::move(label));
            label.clear();
            any = false;
        } else {
            label.push_back(c);
            any = true;
        }
    }
    // A last label without a dot is kept, so "local" and "local." give the same name.
    if (any) out.push_back(std::move(label));
    check_name(out);
    return out;
}

// Reverses parse_name: dots and backslashes inside labels are escaped and every label ends with a
// dot; the root name gives ".".
std::string to_text(const name& n) {
    std::string out;
    for (const auto& label : n) {
        for (char c : label) {
            if (c == '.' || c == '\\') out.push_back('\\');
            out.push_back(c);
        }
        out.push_back('.');
    }
    return out.empty() ? "." : out;
}

bool same_name(const name& a, const name& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (!ascii::iequals(a[i], b[i])) return false;
    }
    return true;
}

// Names equal under same_name get equal keys, since both the escaping and the lowercasing keep
// ASCII case apart from nothing else.
std::string key_of(const name& n) { return ascii::lowered(to_text(n)); }

bool ends_with(const name& n, const name& suffix) {
    if (suffix.size() > n.size()) return false;
    size_t off = n.size() - suffix.size();
    for (size_t i = 0; i < suffix.size(); ++i) {
        if (!ascii::iequals(n[off + i], suffix[i])) return false;
    }
    return true;
}

// Stops at a string whose length runs past the data instead of throwing; read_record and make_txt
// both produce well-formed data.
std::vector<std::string> record::txt_strings() const {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < data.size()) {
        size_t len = data[i];
        if (i + 1 + len > data.size()) break;
        out.emplace_back(reinterpret_cast<const char*>(data.data() + i + 1), len);
        i += 1 + len;
    }
    return out;
}

// Owner and target compare without ASCII case; TTL and the cache-flush bit are not compared.
bool record::same_data(const record& other) const {
    if (type != other.type || rclass != other.rclass || !same_name(owner, other.owner)) return false;
    switch (type) {
        case type_ptr:
            return same_name(target, other.target);
        case type_srv:
            return priority == other.priority && weight == other.weight && port == other.port &&
                   same_name(target, other.target);
        default:
            return data == other.data;
    }
}

// Target lowercased and written uncompressed, so records from different messages give comparable
// bytes.
std::vector<uint8_t> record::canonical_rdata() const {
    writer w;
    record lowered = *this;
    for (auto& label : lowered.target) label = ascii::lowered(label);
    write_rdata(w, lowered, false);
    return w.take();
}

record make_a(name owner, const uint8_t (&addr)[4], uint32_t ttl, bool flush) {
    record r;
    r.owner = std::move(owner);
    r.type = type_a;
    r.ttl = ttl;
    r.cache_flush = flush;
    r.data.assign(addr, addr + 4);
    return r;
}

record make_ptr(name owner, name target, uint32_t ttl) {
    record r;
    r.owner = std::move(owner);
    r.type = type_ptr;
    r.ttl = ttl;
    r.target = std::move(target);
    return r;
}

record make_srv(name owner, uint16_t port, name target, uint32_t ttl, bool flush) {
    record r;
    r.owner = std::move(owner);
    r.type = type_srv;
    r.ttl = ttl;
    r.cache_flush = flush;
    r.port = port;
    r.target = std::move(target);
    return r;
}

record make_txt(name owner, const std::vector<std::string>& strings, uint32_t ttl, bool flush) {
    record r;
    r.owner = std::move(owner);
    r.type = type_txt;
    r.ttl = ttl;
    r.cache_flush = flush;
    for (const auto& s : strings) {
        if (s.size() > 255)
            throw std::invalid_argument("TXT entry longer than 255 bytes: " + s.substr(0, 20) + "...");
        r.data.push_back(static_cast<uint8_t>(s.size()));
        r.data.insert(r.data.end(), s.begin(), s.end());
    }
    // An empty list becomes one empty string, a single zero byte, so the rdata is never empty.
    if (strings.empty()) r.data.push_back(0);
    return r;
}

// Bytes after the last counted record are ignored.
std::optional<message> parse(std::span<const uint8_t> bytes) {
    try {
        reader r(bytes);
        message m;
        m.id = r.u16();
        m.flags = r.u16();
        uint16_t qd = r.u16(), an = r.u16(), ns = r.u16(), ar = r.u16();
        // Each entry takes at least five bytes, so the counts cannot make the
        // loops outrun the input: a short message fails on its first missing byte.
        for (uint16_t i = 0; i < qd; ++i) m.questions.push_back(read_question(r));
        for (uint16_t i = 0; i < an; ++i) m.answers.push_back(read_record(r));
        for (uint16_t i = 0; i < ns; ++i) m.authorities.push_back(read_record(r));
        for (uint16_t i = 0; i < ar; ++i) m.additionals.push_back(read_record(r));
        return m;
    } catch (const malformed&) {
        return std::nullopt;
    }
}

// Counts above 0xFFFF would not fit the header fields; question and record names share one
// compression table.
std::vector<uint8_t> serialize(const message& m) {
    if (m.questions.size() > 0xFFFF || m.answers.size() > 0xFFFF || m.authorities.size() > 0xFFFF ||
        m.additionals.size() > 0xFFFF)
        throw std::invalid_argument("too many DNS entries");
    writer w;
    w.u16(m.id);
    w.u16(m.flags);
    w.u16(static_cast<uint16_t>(m.questions.size()));
    w.u16(static_cast<uint16_t>(m.answers.size()));
    w.u16(static_cast<uint16_t>(m.authorities.size()));
    w.u16(static_cast<uint16_t>(m.additionals.size()));
    for (const auto& q : m.questions) {
        w.write_name(q.qname);
        w.u16(q.qtype);
        w.u16(static_cast<uint16_t>(q.qclass | (q.unicast_response ? 0x8000 : 0)));
    }
    for (const auto& r : m.answers) write_record(w, r);
    for (const auto& r : m.authorities) write_record(w, r);
    for (const auto& r : m.additionals) write_record(w, r);
    return w.take();
}

}  // namespace quorvi::dns
