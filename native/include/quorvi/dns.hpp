// DNS message codec for multicast DNS (RFC 1035 wire format, RFC 6762 bits).
// Parsing never trusts the input: every read is bounds-checked and a malformed
// message is rejected as a whole.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace quorvi::dns {

// A domain name as its labels, without the root. Labels are raw bytes and may
// hold dots (DNS-SD instance names do).
using name = std::vector<std::string>;

enum rr_type : uint16_t {
    type_a = 1,
    type_ptr = 12,
    type_txt = 16,
    type_aaaa = 28,
    type_srv = 33,
    type_nsec = 47,
    type_any = 255,
};
constexpr uint16_t class_in = 1;
constexpr uint16_t class_any = 255;  // in questions only

constexpr uint16_t flag_response = 0x8000;
constexpr uint16_t flag_authoritative = 0x0400;
constexpr uint16_t flag_truncated = 0x0200;

constexpr size_t max_label = 63;
constexpr size_t max_name_wire = 255;

// Builds a name from dotted text; "\." and "\\" escape a dot or backslash
// inside a label. A trailing dot is optional. Throws std::invalid_argument on
// an empty label or a label or name over the DNS limits.
name parse_name(std::string_view text);
// Dotted text with a trailing dot, escaping dots and backslashes in labels.
std::string to_text(const name& n);
// ASCII case-insensitive comparison, as DNS compares names.
bool same_name(const name& a, const name& b);
// Lower-cased text form, for use as a map key.
std::string key_of(const name& n);
// True when `n` ends with the labels of `suffix` (case-insensitively).
bool ends_with(const name& n, const name& suffix);
// Throws std::invalid_argument when a label is empty or too long or the
// encoded name exceeds 255 bytes.
void check_name(const name& n);

struct question {
    name qname;
    uint16_t qtype = type_any;
    uint16_t qclass = class_in;
    bool unicast_response = false;  // the QU bit (top bit of the class)
};

struct record {
    name owner;
    uint16_t type = 0;
    uint16_t rclass = class_in;
    bool cache_flush = false;  // top bit of the class in responses
    uint32_t ttl = 0;
    // PTR target or SRV target.
    name target;
    uint16_t priority = 0, weight = 0, port = 0;
    // A, AAAA, TXT and any other type: the raw rdata.
    std::vector<uint8_t> data;

    // The character-strings of a TXT record.
    std::vector<std::string> txt_strings() const;
    // Same owner, type, class and rdata (TTL and cache-flush aside).
    bool same_data(const record& other) const;
    // Uncompressed, lower-cased rdata: the form that the probe tie-break compares.
    std::vector<uint8_t> canonical_rdata() const;
};

record make_a(name owner, const uint8_t (&addr)[4], uint32_t ttl, bool flush);
record make_ptr(name owner, name target, uint32_t ttl);
record make_srv(name owner, uint16_t port, name target, uint32_t ttl, bool flush);
// Throws std::invalid_argument when a string exceeds 255 bytes. An empty list
// gives the single empty string that RFC 6763 asks for.
record make_txt(name owner, const std::vector<std::string>& strings, uint32_t ttl, bool flush);

struct message {
    uint16_t id = 0;
    uint16_t flags = 0;
    std::vector<question> questions;
    std::vector<record> answers;
    std::vector<record> authorities;
    std::vector<record> additionals;

    bool is_response() const { return (flags & flag_response) != 0; }
};

// Parses a whole message; nullopt when anything in it is malformed. Bytes
// after the last counted entry are ignored.
std::optional<message> parse(std::span<const uint8_t> bytes);

// Encodes with name compression. Throws std::invalid_argument on a name or
// rdata that cannot be encoded.
std::vector<uint8_t> serialize(const message& m);

}  // namespace quorvi::dns
