/*
 * Runs the mDNS protocol logic without doing any I/O itself: callers pass in the time, received
 * packets and requests, and collect the packets to send with take_outgoing. Announced services
 * move from probing to announcing to live in tick. Lookups and browses wait in pending_ with
 * planned send times and a deadline. Received records go into cache_, and recently multicast
 * records are timed in multicast_ for rate limiting. Hashes of sent packets in sent_ let receive
 * drop its own looped-back copies. Goodbye repeats and delayed shared answers wait in delayed_,
 * and a close completes only once delayed_ is empty.
 */
#include <algorithm>
#include <functional>
#include <string_view>
#include <utility>

#include "quorvi/mdns.hpp"

namespace quorvi::mdns {

namespace {

// RFC 6762 section 10: host-name records 120 s, the others 75 minutes.
constexpr uint32_t ttl_host = 120;
constexpr uint32_t ttl_other = 4500;
// Legacy unicast replies cap every TTL at this many seconds.
constexpr uint32_t ttl_legacy_max = 10;
// Probes go out three times, this far apart; the announcement follows one interval after the third
// probe.
constexpr milliseconds probe_interval{250};
// The second announcement follows the first by this much, and then the service is live.
constexpr milliseconds announce_interval{1000};
constexpr milliseconds goodbye_repeat{250};
// RFC 6762 6: a record is multicast on an interface at most once a second,
// or every 250 ms in answer to probes.
constexpr milliseconds multicast_spacing{1000};
// Used instead of multicast_spacing when the query carries authority records, that is, when it is
// a probe.
constexpr milliseconds probe_answer_spacing{250};
// Hashes of sent packets are kept this long, so a looped-back copy that arrives within two seconds
// is recognised and dropped.
constexpr milliseconds own_packet_memory{2000};
// When the cache is full, the entry that expires soonest is evicted to make room for a new key.
constexpr size_t cache_limit = 4096;
// Browse known-answer lists grow one record at a time until the serialized query would exceed this
// many bytes.
constexpr size_t query_packet_limit = 1400;

// Built once, on the first call, and shared by every later call.
const dns::name& services_enumeration() {
    static const dns::name n = dns::parse_name("_services._dns-sd._udp.local");
    return n;
}

size_t hash_bytes(std::span<const uint8_t> b) {
    return std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

// The key joins owner, type and canonical rdata with NUL separators, so two A records of one host
// are separate entries. The TTL is not part of the key, so a refreshed record overwrites its old
// entry.
std::string cache_key(const dns::record& r) {
    std::string k = dns::key_of(r.owner);
    k.push_back('\0');
    k += std::to_string(r.type);
    k.push_back('\0');
    auto rd = r.canonical_rdata();
    k.append(rd.begin(), rd.end());
    return k;
}

// A question of type ANY matches every record type.
bool answers_type(uint16_t qtype, uint16_t type) { return qtype == type || qtype == dns::type_any; }

// A linear scan by same_data, so several questions or services that produce the same record add it
// only once.
void add_unique(std::vector<dns::record>& list, const dns::record& r) {
    for (const auto& have : list) {
        if (have.same_data(r)) return;
    }
    list.push_back(r);
}

// The records of one service by role; all() gives them in wire order.
struct service_records {
    dns::record ptr;                     // type -> instance (shared)
    dns::record srv;                     // instance -> host and port (unique)
    dns::record txt;                     // instance -> its strings (unique)
    std::vector<dns::record> addresses;  // host -> IPv4 address (unique)

    // TTL 0 for goodbyes.
    service_records(const service& s, bool goodbye) {
        uint32_t other = goodbye ? 0 : ttl_other;
        uint32_t host = goodbye ? 0 : ttl_host;
        ptr = dns::make_ptr(s.type, s.instance, other);
        srv = dns::make_srv(s.instance, s.port, s.host, host, true);
        txt = dns::make_txt(s.instance, s.txt, other, true);
        for (const auto& a : s.addresses) {
            // Copies the first four bytes of each address into a plain array for make_a.
            uint8_t raw[4] = {a[0], a[1], a[2], a[3]};
            addresses.push_back(dns::make_a(s.host, raw, host, true));
        }
    }

    std::vector<dns::record> all() const {
        std::vector<dns::record> out{ptr, srv, txt};
        out.insert(out.end(), addresses.begin(), addresses.end());
        return out;
    }
};

// What one question asks of one announced service: answers, and the records
// the asker will want next as additionals (RFC 6763 12).
void answer_question(const dns::question& q, const service& s, std::vector<dns::record>& answers,
                     std::vector<dns::record>& additionals) {
    // The records are built fresh for every question and service, always with the normal TTLs.
    service_records recs(s, false);
    // A PTR question for the service type gets the PTR as its answer, with SRV, TXT and addresses
    // as additionals, so the asker needs no follow-up query.
    if (dns::same_name(q.qname, s.type) && answers_type(q.qtype, dns::type_ptr)) {
        add_unique(answers, recs.ptr);
        for (const auto& r : {recs.srv, recs.txt}) add_unique(additionals, r);
        for (const auto& a : recs.addresses) add_unique(additionals, a);
    }
    // Two services of the same type produce identical enumeration PTRs, which add_unique keeps
    // once.
    if (dns::same_name(q.qname, services_enumeration()) && answers_type(q.qtype, dns::type_ptr)) {
        add_unique(answers, dns::make_ptr(services_enumeration(), s.type, ttl_other));
    }
    // For the instance name, SRV and TXT are answered by type, but the addresses are added as
    // additionals for any qtype.
    if (dns::same_name(q.qname, s.instance)) {
        if (answers_type(q.qtype, dns::type_srv)) add_unique(answers, recs.srv);
        if (answers_type(q.qtype, dns::type_txt)) add_unique(answers, recs.txt);
        for (const auto& a : recs.addresses) add_unique(additionals, a);
    }
    if (dns::same_name(q.qname, s.host) && answers_type(q.qtype, dns::type_a)) {
        for (const auto& a : recs.addresses) add_unique(answers, a);
    }
}

// Known-answer suppression (RFC 6762 7.1): an answer the asker already holds
// with at least half its TTL left is not sent; additionals never repeat an answer.
void suppress_known_answers(const std::vector<dns::record>& known, std::vector<dns::record>& answers,
                            std::vector<dns::record>& additionals) {
    // Example: our TXT has TTL 4500; a known copy with TTL 2250 gives 4500 >= 4500 and is dropped,
    // while one with 2249 is sent again.
    std::erase_if(answers, [&](const dns::record& r) {
        return std::any_of(known.begin(), known.end(),
                           [&](const auto& k) { return k.same_data(r) && k.ttl * 2 >= r.ttl; });
    });
    // This runs after the answers are pruned, so an additional that matched a suppressed answer
    // stays in the reply.
    std::erase_if(additionals, [&](const dns::record& r) {
        return std::any_of(answers.begin(), answers.end(), [&](const auto& a) { return a.same_data(r); });
    });
}

}  // namespace

bool from_local_link(uint32_t source, bool to_group, int ifindex, const std::vector<subnet>& subnets) {
    if (to_group) return true;
    if ((source & 0xFFFF0000u) == 0xA9FE0000u) return true;  // 169.254/16
    return std::any_of(subnets.begin(), subnets.end(), [&](const subnet& s) {
        if (s.addr == source) return true;
        return (ifindex == 0 || s.ifindex == ifindex) && (source & s.mask) == (s.addr & s.mask);
    });
}

// ---- operation ----

int operation::fd() {
    std::lock_guard lock(m_);
    // The event descriptor is created on first use. If the operation already finished, it is
    // signalled at once so a waiter polling it does not block.
    if (!wake_) {
        wake_.emplace("mDNS: cannot create an event descriptor");
        if (done_) wake_->notify();
    }
    return wake_->fd();
}

bool operation::done() const {
    std::lock_guard lock(m_);
    return done_;
}

long operation::value() const {
    std::lock_guard lock(m_);
    return value_;
}

std::string operation::error() const {
    std::lock_guard lock(m_);
    return error_;
}

// Only the first call has effect, so a later abandon or duplicate finish never overwrites a result
// that was already delivered.
void operation::finish(long value, std::string error) {
    std::lock_guard lock(m_);
    if (done_) return;
    done_ = true;
    value_ = value;
    error_ = std::move(error);
    if (wake_) wake_->notify();
}

// ---- engine ----

engine::engine(uint64_t seed) : rng_(seed) {}

engine::~engine() { abandon("mDNS responder stopped"); }

// Fails every outstanding operation with the given error and marks the engine closed, so query,
// browse and add_service refuse further work.
void engine::abandon(const std::string& error) {
    for (auto& p : pending_) p.op->finish(0, error);
    pending_.clear();
    for (auto& e : services_) {
        if (e.op) e.op->finish(0, error);
    }
    services_.clear();
    for (auto& op : closing_) op->finish(0, error);
    closing_.clear();
    closed_ = true;
}

std::vector<dns::record> engine::records_of(const service& s, bool goodbye) const {
    return service_records(s, goodbye).all();
}

// True when the instance is one of our own services, or when an unexpired cached SRV or TXT is
// owned by it or a cached PTR points to it.
bool engine::known(const dns::name& instance, clock::time_point now) const {
    for (const auto& e : services_) {
        if (dns::same_name(e.svc.instance, instance)) return true;
    }
    for (const auto& [key, c] : cache_) {
        if (c.expires <= now) continue;
        const auto& r = c.rec;
        if ((r.type == dns::type_srv || r.type == dns::type_txt) && dns::same_name(r.owner, instance))
            return true;
        if (r.type == dns::type_ptr && dns::same_name(r.target, instance)) return true;
    }
    return false;
}

// Counts distinct unexpired PTR targets under the type, compared by key_of, so the same instance
// cached twice counts once.
size_t engine::instances_of(const dns::name& type, clock::time_point now) const {
    std::vector<std::string> seen;
    for (const auto& [key, c] : cache_) {
        if (c.expires > now && c.rec.type == dns::type_ptr && dns::same_name(c.rec.owner, type)) {
            auto k = dns::key_of(c.rec.target);
            if (std::find(seen.begin(), seen.end(), k) == seen.end()) seen.push_back(k);
        }
    }
    return seen.size();
}

void engine::emit(outgoing out) {
    // Records the hash and send time before queuing, so receive can recognise the packet when it
    // loops back.
    sent_.emplace_back(hash_bytes(out.bytes), now_);
    out_.push_back(std::move(out));
}

void engine::emit_message(const dns::message& m, int ifindex, std::optional<endpoint> to) {
    outgoing out;
    out.ifindex = ifindex;
    out.unicast = to;
    out.bytes = dns::serialize(m);
    emit(std::move(out));
}

// Checks run in order: refuse when closed or closing, succeed at once if the instance is already
// known, give 0 if a fresh browse of its type ended without it, give 0 for a zero timeout, and
// otherwise wait with sends planned.
void engine::query(op_ptr op, dns::name instance, milliseconds timeout, clock::time_point now) {
    now_ = now;
    if (closed_ || !closing_.empty()) return op->finish(0, "mDNS responder is closed");
    if (known(instance, now)) return op->finish(1);
    if (instance.size() > 1) {
        // Dropping the first label of the instance gives the service type. For example, an
        // instance under _http._tcp.local yields _http._tcp.local.
        dns::name type(instance.begin() + 1, instance.end());
        auto it = browsed_.find(dns::key_of(type));
        // The browse finished within browse_fresh and did not find the instance, so the answer is
        // no without going to the network.
        if (it != browsed_.end() && now - it->second <= browse_fresh) return op->finish(0);
    }
    if (timeout <= milliseconds::zero()) return op->finish(0);
    pending p;
    p.target = std::move(instance);
    p.deadline = now + timeout;
    // The first send is due now, and the tick at the end puts it on the wire before returning. A
    // second send follows one second later only when the wait is longer than 1.5 s.
    p.sends.push_back(now);
    if (timeout > milliseconds(1500)) p.sends.push_back(now + milliseconds(1000));
    p.op = std::move(op);
    pending_.push_back(std::move(p));
    tick(now);
}

void engine::browse(op_ptr op, dns::name type, milliseconds window, clock::time_point now) {
    now_ = now;
    if (closed_ || !closing_.empty()) return op->finish(0, "mDNS responder is closed");
    pending p;
    p.target = std::move(type);
    p.is_browse = true;
    // A negative window is clamped to zero, so the browse finishes on this tick with whatever the
    // cache already holds.
    p.deadline = now + std::max(window, milliseconds::zero());
    // A second question a second later, with what the first one brought as
    // known answers, catches answers lost the first time.
    p.sends.push_back(now);
    if (window > milliseconds(1500)) p.sends.push_back(now + milliseconds(1000));
    p.op = std::move(op);
    pending_.push_back(std::move(p));
    tick(now);
}

void engine::add_service(op_ptr op, service s, clock::time_point now) {
    now_ = now;
    if (closed_ || !closing_.empty()) return op->finish(0, "mDNS responder is closed");
    // Whatever cannot go on the wire fails here, with the caller, and never in the thread.
    dns::message check;
    check.answers = records_of(s, false);
    (void)dns::serialize(check);
    entry e;
    e.svc = std::move(s);
    // Step counts the probes sent; the first probe is due at next, which is set just below.
    e.st = state::probing;
    e.step = 0;
    // RFC 6762 8.1: wait a random 0-250 ms before the first probe.
    e.next = now + milliseconds(std::uniform_int_distribution<int>(0, 250)(rng_));
    e.op = std::move(op);
    services_.push_back(std::move(e));
    tick(now);
}

void engine::send_goodbye(const service& s, clock::time_point now) {
    dns::message m;
    m.flags = dns::flag_response | dns::flag_authoritative;
    // records_of with goodbye set gives every record TTL 0, which tells caches to drop them.
    m.answers = records_of(s, true);
    emit_message(m);
    // Once more a little later: a lost goodbye would leave the record cached
    // elsewhere for its whole TTL.
    delayed_.push_back({now + goodbye_repeat, outgoing{0, std::nullopt, dns::serialize(m)}});
}

// Services still probing were never announced, so their pending add operations fail and no goodbye
// is sent. Announcing and live services get goodbyes. The op is null when called from close.
void engine::withdraw_all(op_ptr op, clock::time_point now) {
    now_ = now;
    for (auto& e : services_) {
        if (e.st == state::probing) {
            if (e.op) e.op->finish(0, "mDNS service withdrawn before it was announced");
        } else {
            send_goodbye(e.svc, now);
        }
    }
    services_.clear();
    if (op) op->finish(1);
}

// The first close withdraws all services, fails every pending lookup and browse, and ticks. A
// close issued while one is already in progress only adds its op to closing_, and tick finishes
// every op in closing_ together once delayed_ drains.
void engine::close(op_ptr op, clock::time_point now) {
    now_ = now;
    // Closing again is no error: it ends when the first closing does.
    if (closed_) return op->finish(1);
    closing_.push_back(std::move(op));
    if (closing_.size() > 1) return;
    withdraw_all(nullptr, now);
    for (auto& p : pending_) p.op->finish(0, "mDNS responder is closed");
    pending_.clear();
    tick(now);
}

// A probe asks ANY for both the instance and host names. The final question field is set only on
// the first probe (step 0). The proposed SRV, TXT and A records ride in the authority section with
// cache_flush cleared, so a competing prober can run the tiebreak.
void engine::send_probe(entry& e) {
    dns::message m;
    bool first = e.step == 0;
    m.questions.push_back({e.svc.instance, dns::type_any, dns::class_in, first});
    m.questions.push_back({e.svc.host, dns::type_any, dns::class_in, first});
    for (auto& r : records_of(e.svc, false)) {
        if (r.type == dns::type_ptr) continue;
        r.cache_flush = false;
        m.authorities.push_back(std::move(r));
    }
    emit_message(m);
}

void engine::send_announcement(const entry& e, int ifindex) {
    dns::message m;
    m.flags = dns::flag_response | dns::flag_authoritative;
    m.answers = records_of(e.svc, false);
    emit_message(m, ifindex);
    // The send time of each record is noted per interface, so withhold_recent can hold back
    // answers multicast too recently.
    note_multicast(m.answers, ifindex, now_);
}

// Extends the cache key with the interface index, so the same record sent on different interfaces
// is timed separately.
static std::string multicast_key(const dns::record& r, int ifindex) {
    std::string k = cache_key(r);
    k.push_back('\0');
    k += std::to_string(ifindex);
    return k;
}

void engine::note_multicast(const std::vector<dns::record>& records, int ifindex, clock::time_point now) {
    for (const auto& r : records) multicast_[multicast_key(r, ifindex)] = now;
}

// Interface 0 stands for a send on every interface.
bool engine::multicast_within(const dns::record& r, int ifindex, milliseconds span,
                              clock::time_point now) const {
    // Checks the given interface and then interface 0, the all-interface send. Example: a record
    // sent on 0 300 ms ago counts as recent for a query on interface 3, but a send on 3 does not
    // count for a query whose ifindex is 0.
    for (int i : {ifindex, 0}) {
        auto it = multicast_.find(multicast_key(r, i));
        if (it != multicast_.end() && now - it->second < span) return true;
        if (ifindex == 0) break;
    }
    return false;
}

void engine::send_query(const pending& p, clock::time_point now) {
    dns::message m;
    if (p.is_browse) {
        m.questions.push_back({p.target, dns::type_ptr, dns::class_in, false});
        // Known answers (RFC 6762 7.1): those with more than half their TTL left,
        // as many as fit in one packet.
        for (const auto& [key, c] : cache_) {
            const auto& r = c.rec;
            if (r.type != dns::type_ptr || !dns::same_name(r.owner, p.target) || c.expires <= now) continue;
            // The remaining time is truncated to whole seconds. Example: TTL 4500 with 2000 s left
            // gives 4000 < 4500, so the record is not listed.
            auto left = std::chrono::duration_cast<std::chrono::seconds>(c.expires - now).count();
            if (left * 2 < static_cast<long>(r.ttl)) continue;
            dns::record ka = r;
            // A known answer carries the remaining TTL, not the original, so responders can
            // compare it against half of their own.
            ka.ttl = static_cast<uint32_t>(left);
            m.answers.push_back(ka);
            // The whole message is serialized after each addition. The record that pushed it past
            // the limit is removed and the list stops there.
            if (dns::serialize(m).size() > query_packet_limit) {
                m.answers.pop_back();
                break;
            }
        }
    } else {
        // A lookup asks for SRV and TXT of the instance in one packet.
        m.questions.push_back({p.target, dns::type_srv, dns::class_in, false});
        m.questions.push_back({p.target, dns::type_txt, dns::class_in, false});
    }
    emit_message(m);
}

void engine::tick(clock::time_point now) {
    // Each service step sets next ahead of now or to time_point::max, so each while loop ends.
    // Timeline: a random 0-250 ms wait, three probes 250 ms apart, the first announcement 250 ms
    // after the last probe (when the add operation succeeds), a second announcement 1 s later,
    // then live.
    now_ = now;
    for (auto& e : services_) {
        while (e.next <= now) {
            if (e.st == state::probing) {
                if (e.step < 3) {
                    send_probe(e);
                    ++e.step;
                    e.next = now + probe_interval;
                } else {
                    e.st = state::announcing;
                    e.step = 1;
                    send_announcement(e, 0);
                    if (e.op) e.op->finish(1);
                    e.op.reset();
                    e.next = now + announce_interval;
                }
            } else if (e.st == state::announcing) {
                send_announcement(e, 0);
                e.st = state::live;
                // time_point::max means the service has no timed work left; next_deadline then
                // falls back to its one-hour cap.
                e.next = clock::time_point::max();
            } else {
                e.next = clock::time_point::max();
            }
        }
    }
    for (auto it = pending_.begin(); it != pending_.end();) {
        // Due sends go out in order. A browse reads the cache at each send, so the second query
        // lists what the first one brought back as known answers.
        while (!it->sends.empty() && it->sends.front() <= now) {
            send_query(*it, now);
            it->sends.erase(it->sends.begin());
        }
        if (it->deadline <= now) {
            if (it->is_browse) {
                // The browse time lets query answer no for an unknown instance of this type
                // without going to the network.
                browsed_[dns::key_of(it->target)] = now;
                // The browse result is the number of distinct instances cached under the type at
                // the deadline.
                it->op->finish(static_cast<long>(instances_of(it->target, now)));
            } else {
                it->op->finish(known(it->target, now) ? 1 : 0);
            }
            it = pending_.erase(it);
        } else {
            ++it;
        }
    }
    // Due goodbye repeats and delayed shared answers are moved to the outgoing queue; those not
    // yet due stay.
    for (auto it = delayed_.begin(); it != delayed_.end();) {
        if (it->at <= now) {
            emit(std::move(it->out));
            it = delayed_.erase(it);
        } else {
            ++it;
        }
    }
    while (!sent_.empty() && now - sent_.front().second > own_packet_memory) sent_.pop_front();
    if (now - last_purge_ >= milliseconds(1000)) purge(now);
    // Closing completes only when no delayed packets remain, so the goodbye repeats are sent
    // before closed_ is set.
    if (!closing_.empty() && delayed_.empty()) {
        closed_ = true;
        for (auto& op : closing_) op->finish(1);
        closing_.clear();
    }
}

// Returns the earliest of service steps, pending deadlines and first sends, delayed packets and
// the next purge (when the cache holds anything), capped at one hour ahead and never earlier than
// now.
clock::time_point engine::next_deadline(clock::time_point now) const {
    auto next = now + std::chrono::hours(1);
    for (const auto& e : services_) next = std::min(next, e.next);
    for (const auto& p : pending_) {
        next = std::min(next, p.deadline);
        if (!p.sends.empty()) next = std::min(next, p.sends.front());
    }
    for (const auto& d : delayed_) next = std::min(next, d.at);
    if (!cache_.empty()) next = std::min(next, last_purge_ + milliseconds(1000));
    return std::max(next, now);
}

// The queue is swapped out whole, leaving out_ empty for the next round.
std::vector<outgoing> engine::take_outgoing() { return std::exchange(out_, {}); }

void engine::purge(clock::time_point now) {
    last_purge_ = now;
    // multicast_within never looks back further than multicast_spacing, so entries at least that
    // old are of no further use.
    std::erase_if(multicast_, [&](const auto& kv) { return now - kv.second >= multicast_spacing; });
    for (auto it = cache_.begin(); it != cache_.end();) {
        it = it->second.expires <= now ? cache_.erase(it) : std::next(it);
    }
}

// Only class IN records are kept. A TTL of 0 is a goodbye and deletes that exact entry. A
// cache-flush record first clears other records of its name and type, and a full cache evicts
// before a new key is inserted.
void engine::remember(const dns::record& r, clock::time_point now) {
    if (r.rclass != dns::class_in) return;
    std::string key = cache_key(r);
    if (r.ttl == 0) {
        cache_.erase(key);
        return;
    }
    if (r.cache_flush) {
        // RFC 6762 10.2: older records of this name and type are replaced,
        // but not those that came within the last second.
        for (auto it = cache_.begin(); it != cache_.end();) {
            const auto& c = it->second;
            bool stale = c.rec.type == r.type && dns::same_name(c.rec.owner, r.owner) &&
                         now - c.received > milliseconds(1000) && it->first != key;
            it = stale ? cache_.erase(it) : std::next(it);
        }
    }
    // Refreshing an existing key never evicts anything; eviction happens only to make room for a
    // new key.
    if (cache_.size() >= cache_limit && cache_.find(key) == cache_.end()) {
        auto oldest = std::min_element(cache_.begin(), cache_.end(), [](const auto& a, const auto& b) {
            return a.second.expires < b.second.expires;
        });
        cache_.erase(oldest);
    }
    // Stores the receive time (for the flush grace period) and the absolute expiry that known,
    // instances_of and purge compare against.
    cache_[key] = cached{r, now, now + std::chrono::seconds(r.ttl)};
}

// Called after each response, so a lookup ends with 1 as soon as its instance appears. Browses
// always run to their deadline.
void engine::settle_queries(clock::time_point now) {
    for (auto it = pending_.begin(); it != pending_.end();) {
        if (!it->is_browse && known(it->target, now)) {
            it->op->finish(1);
            it = pending_.erase(it);
        } else {
            ++it;
        }
    }
}

// A record from another host conflicts when its owner is our instance or host name, it is not a
// PTR or a goodbye, and its data matches none of ours. Authority sections are not examined.
void engine::check_conflicts(const dns::message& m, clock::time_point now) {
    auto conflicts = [&](const entry& e) {
        auto ours = records_of(e.svc, false);
        for (const auto* section : {&m.answers, &m.additionals}) {
            for (const auto& r : *section) {
                if (r.type == dns::type_ptr || r.ttl == 0) continue;
                if (!dns::same_name(r.owner, e.svc.instance) && !dns::same_name(r.owner, e.svc.host))
                    continue;
                bool mine =
                    std::any_of(ours.begin(), ours.end(), [&](const auto& o) { return o.same_data(r); });
                if (!mine) return true;
            }
        }
        return false;
    };
    for (auto it = services_.begin(); it != services_.end();) {
        if (!conflicts(*it)) {
            ++it;
            continue;
        }
        // A service still probing gives up the name: its add operation ends with name_conflict and
        // the service is removed.
        if (it->st == state::probing) {
            if (it->op)
                it->op->finish(name_conflict,
                               "mDNS name already in use on the network: " + dns::to_text(it->svc.instance));
            it = services_.erase(it);
        } else {
            // Defend the records by announcing them again (at most once a second).
            if (it->st == state::live) {
                send_announcement(*it, 0);
                // Only a live service answers the conflict; one already announcing is left alone,
                // which limits defence to once per announce interval.
                it->st = state::announcing;
                it->next = now + announce_interval;
            }
            ++it;
        }
    }
}

// Each record is keyed as its two type bytes, high byte first, followed by its canonical rdata.
// Both key sets are sorted and compared as vectors. When ours sorts lower, probing restarts after
// one second; equal sets change nothing.
void engine::check_probe_tiebreak(const dns::message& m, clock::time_point now) {
    // RFC 6762 8.2: two hosts probing the same name at once compare their
    // proposed records; the lexicographically later set wins.
    for (auto& e : services_) {
        // A service at step 0 has not yet sent a probe, so it has nothing to defend in a tiebreak.
        if (e.st != state::probing || e.step == 0) continue;
        for (const auto* name : {&e.svc.instance, &e.svc.host}) {
            std::vector<std::vector<uint8_t>> theirs, ours;
            for (const auto& r : m.authorities) {
                if (!dns::same_name(r.owner, *name)) continue;
                auto key = r.canonical_rdata();
                key.insert(key.begin(), {static_cast<uint8_t>(r.type >> 8), static_cast<uint8_t>(r.type)});
                theirs.push_back(std::move(key));
            }
            if (theirs.empty()) continue;
            for (const auto& r : records_of(e.svc, false)) {
                if (r.type == dns::type_ptr || !dns::same_name(r.owner, *name)) continue;
                auto key = r.canonical_rdata();
                key.insert(key.begin(), {static_cast<uint8_t>(r.type >> 8), static_cast<uint8_t>(r.type)});
                ours.push_back(std::move(key));
            }
            std::sort(theirs.begin(), theirs.end());
            std::sort(ours.begin(), ours.end());
            // The vector comparison is lexicographic, so when one set is a prefix of the other,
            // the shorter set sorts first and loses.
            if (ours < theirs) {
                e.step = 0;
                e.next = now + milliseconds(1000);
                // Once a service restarts probing, its host name is not compared in this round.
                break;
            }
        }
    }
}

void engine::handle_response(const dns::message& m, clock::time_point now) {
    // Conflicts are checked before the records are cached, so the conflicting records still end up
    // in the cache afterwards.
    check_conflicts(m, now);
    for (const auto* section : {&m.answers, &m.additionals}) {
        for (const auto& r : *section) remember(r, now);
    }
    settle_queries(now);
}

void engine::handle_query(const dns::message& m, endpoint from, int ifindex, clock::time_point now) {
    // Authority records mark a probe, so only probes can trigger the tiebreak.
    if (!m.authorities.empty()) check_probe_tiebreak(m, now);
    reply_records reply = answers_to(m.questions);
    // The known answers come from the query's own answer section.
    suppress_known_answers(m.answers, reply.answers, reply.additionals);
    if (reply.answers.empty()) return;
    // A query whose source port differs from the mDNS port is treated as a plain DNS client and
    // answered by unicast to that port.
    if (from.port != mdns_port)
        reply_legacy_unicast(m, std::move(reply), from, ifindex);
    else
        reply_on_link(m, std::move(reply), from, ifindex, now);
}

engine::reply_records engine::answers_to(const std::vector<dns::question>& questions) const {
    reply_records out;
    for (const auto& q : questions) {
        // Questions of any other class are skipped.
        if (q.qclass != dns::class_in && q.qclass != dns::class_any) continue;
        for (const auto& e : services_) {
            // Services still probing do not own their names yet, so they give no answers.
            if (e.st != state::probing) answer_question(q, e.svc, out.answers, out.additionals);
        }
    }
    return out;
}

// Legacy unicast (RFC 6762 6.7): a plain DNS answer to the asker.
void engine::reply_legacy_unicast(const dns::message& query, reply_records r, endpoint to, int ifindex) {
    dns::message reply;
    reply.flags = dns::flag_response | dns::flag_authoritative;
    reply.id = query.id;
    reply.questions = query.questions;
    for (auto& q : reply.questions) q.unicast_response = false;
    for (auto* list : {&r.answers, &r.additionals}) {
        for (auto& rec : *list) {
            rec.ttl = std::min(rec.ttl, ttl_legacy_max);
            rec.cache_flush = false;
        }
    }
    reply.answers = std::move(r.answers);
    reply.additionals = std::move(r.additionals);
    emit_message(reply, ifindex, to);
}

// A probe (it carries proposed records) is answered even if we multicast the
// records a quarter of a second ago: the prober must hear the conflict. A
// record multicast too recently goes to a QU asker alone (RFC 6762 5.4), and
// to nobody else. Returns those for the asker, removed from `answers`.
std::vector<dns::record> engine::withhold_recent(const dns::message& query, std::vector<dns::record>& answers,
                                                 int ifindex, clock::time_point now) const {
    auto spacing = query.authorities.empty() ? multicast_spacing : probe_answer_spacing;
    std::vector<dns::record> direct;
    std::erase_if(answers, [&](const dns::record& r) {
        // A record not sent recently stays in the list for the multicast reply.
        if (!multicast_within(r, ifindex, spacing, now)) return false;
        bool asked_qu =
            std::any_of(query.questions.begin(), query.questions.end(), [&](const dns::question& q) {
                return q.unicast_response && dns::same_name(q.qname, r.owner) &&
                       answers_type(q.qtype, r.type);
            });
        if (asked_qu) direct.push_back(r);
        return true;
    });
    return direct;
}

void engine::reply_on_link(const dns::message& query, reply_records r, endpoint from, int ifindex,
                           clock::time_point now) {
    // Records withheld for rate limiting go to a QU asker by unicast. The rest are multicast
    // either at once or after a random delay.
    std::vector<dns::record> direct = withhold_recent(query, r.answers, ifindex, now);
    if (!direct.empty()) {
        dns::message u;
        u.flags = dns::flag_response | dns::flag_authoritative;
        u.answers = std::move(direct);
        // Additionals ride with the unicast only when nothing remains to multicast; otherwise they
        // go with the multicast.
        if (r.answers.empty()) u.additionals = r.additionals;
        emit_message(u, ifindex, from);
    }
    if (r.answers.empty()) return;
    // The send time is noted when the reply is planned, even when it leaves up to 120 ms later.
    note_multicast(r.answers, ifindex, now);
    // A single PTR among the answers makes the whole reply shared, and therefore delayed.
    bool shared = std::any_of(r.answers.begin(), r.answers.end(),
                              [](const auto& rec) { return rec.type == dns::type_ptr; });
    dns::message reply;
    reply.flags = dns::flag_response | dns::flag_authoritative;
    reply.answers = std::move(r.answers);
    reply.additionals = std::move(r.additionals);
    if (!shared) {
        emit_message(reply, ifindex);
        return;
    }
    // Shared records wait 20-120 ms (RFC 6762 6), so answers of many hosts spread out.
    auto delay = milliseconds(std::uniform_int_distribution<int>(20, 120)(rng_));
    // The delayed reply leaves through tick once its time comes.
    delayed_.push_back({now + delay, outgoing{ifindex, std::nullopt, dns::serialize(reply)}});
}

// Ignores everything once closed. Drops looped-back copies of its own packets by hash and drops
// packets that fail to parse. Responses are accepted only from the mDNS port, while queries from
// any port are answered. Ticks at the end so queued work goes out.
void engine::receive(std::span<const uint8_t> bytes, endpoint from, int ifindex, bool from_local,
                     clock::time_point now) {
    now_ = now;
    if (closed_) return;
    // Only packets from one of our own addresses and from the mDNS port are checked against sent_.
    if (from_local && from.port == mdns_port) {
        size_t h = hash_bytes(bytes);
        if (std::any_of(sent_.begin(), sent_.end(), [h](const auto& s) { return s.first == h; })) return;
    }
    auto m = dns::parse(bytes);
    if (!m) return;
    // Opcode and response code must be zero (RFC 6762 18.3, 18.11).
    if ((m->flags & 0x780F) != 0) return;
    if (m->is_response()) {
        // RFC 6762 6: responses from any other port are not mDNS.
        if (from.port == mdns_port) handle_response(*m, now);
    } else {
        handle_query(*m, from, ifindex, now);
    }
    tick(now);
}

// Sends one announcement on the new interface for each service past probing, without changing its
// state or schedule.
void engine::interface_added(int ifindex, clock::time_point now) {
    now_ = now;
    for (const auto& e : services_) {
        if (e.st != state::probing) send_announcement(e, ifindex);
    }
}

}  // namespace quorvi::mdns
