/*
 * Tests the network helpers: picking a LAN interface by name prefix, listing IPv4 addresses and
 * interfaces, and reading a long kernel address table in a private network namespace. It also
 * tests a TCP connect probe against a loopback listener and IPv4 resolution that rejects strings
 * with an embedded NUL.
 */
#include "quorvi/netprobe.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netdb.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "quorvi/fd.hpp"
#include "quorvi/interfaces.hpp"

namespace n = quorvi::net;

namespace {

struct lan_case {
    const char* name;
    n::interface_addresses interfaces;
    std::optional<std::string> expected;
};

class LanAddress : public ::testing::TestWithParam<lan_case> {};

// pick_lan_interface returns an index into the names it was given, which maps back to the same
// row's address. nullopt covers loopback only, an empty list and unknown prefixes.
TEST_P(LanAddress, FollowsPrefixPriority) {
    std::vector<std::string> names;
    for (const auto& entry : GetParam().interfaces) names.push_back(entry.first);
    auto picked = n::pick_lan_interface(names);
    std::optional<std::string> address;
    if (picked) address = GetParam().interfaces[*picked].second;
    EXPECT_EQ(address, GetParam().expected);
}

// Prefix rank decides first and listing order breaks ties. Case is ignored, and even veth beats a
// name with no known prefix.
INSTANTIATE_TEST_SUITE_P(
    Priority, LanAddress,
    ::testing::Values(
        lan_case{"loopback_only", {{"lo", "127.0.0.1"}}, std::nullopt}, lan_case{"nothing", {}, std::nullopt},
        lan_case{"eth_before_wlan", {{"wlan0", "10.0.0.2"}, {"eth0", "10.0.0.1"}}, "10.0.0.1"},
        lan_case{"eth_before_en", {{"enp3s0", "10.0.0.3"}, {"eth1", "10.0.0.1"}}, "10.0.0.1"},
        lan_case{"listing_order_within_prefix", {{"en1", "10.0.0.5"}, {"en0", "10.0.0.4"}}, "10.0.0.5"},
        lan_case{"case_ignored_upper", {{"lo", "127.0.0.1"}, {"ETH0", "10.0.0.6"}}, "10.0.0.6"},
        lan_case{"ethernet_with_blank", {{"wlan0", "10.0.0.2"}, {"Ethernet 2", "10.0.0.7"}}, "10.0.0.7"},
        lan_case{"bridge_before_br", {{"br0", "10.0.0.8"}, {"bridge0", "10.0.0.9"}}, "10.0.0.9"},
        lan_case{"tun_before_docker", {{"docker0", "172.17.0.1"}, {"tun0", "10.8.0.1"}}, "10.8.0.1"},
        lan_case{"wifi_names", {{"veth1", "10.0.1.1"}, {"Wi-Fi", "10.0.1.2"}}, "10.0.1.2"},
        lan_case{"veth_last", {{"lo", "127.0.0.1"}, {"vethab12", "10.0.2.1"}}, "10.0.2.1"},
        lan_case{"unknown_names", {{"lo", "127.0.0.1"}, {"x0", "10.0.3.1"}}, std::nullopt}),
    [](const auto& test) { return std::string(test.param.name); });

TEST(Ipv4Addresses, ListsLoopback) {
    auto all = n::ipv4_addresses();
    bool has_lo = false;
    for (auto& [name, addr] : all) has_lo = has_lo || (name == "lo" && addr == "127.0.0.1");
    EXPECT_TRUE(has_lo);
}

TEST(Interfaces, LoopbackEntryCarriesAddressMaskAndFlags) {
    bool found = false;
    for (const auto& e : n::list_interfaces()) {
        if (e.name != "lo" || !e.ipv4) continue;
        found = true;
        EXPECT_EQ(ntohl(e.ipv4->s_addr), INADDR_LOOPBACK);
        ASSERT_TRUE(e.netmask.has_value());
        EXPECT_EQ(ntohl(e.netmask->s_addr), 0xFF000000u);
        EXPECT_TRUE(e.flags & IFF_LOOPBACK);
    }
    EXPECT_TRUE(found);
}

// A long address table comes from the kernel in several messages: every
// IPv4 address is read, each with its interface's index, whatever its
// label; the IPv6 ones are not listed. Runs in a network namespace of its
// own (root).
TEST(Interfaces, AddressesByIndexReadALongTableWhole) {
    // The child works alone in a new network namespace, so its 1001 addresses never reach the
    // host. Exit 77 means unshare failed, and the parent skips the test.
    pid_t child = ::fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        ::alarm(60);
        if (::unshare(CLONE_NEWNET) != 0) ::_exit(77);
        FILE* batch = ::popen("ip -batch - >/dev/null 2>&1", "w");
        if (batch == nullptr) ::_exit(2);
        std::fprintf(batch, "link set lo up\naddr add 10.9.9.9/32 dev lo label lo:hs\n");
        for (int i = 0; i < 1000; ++i)
            std::fprintf(batch, "addr add 10.1.%d.%d/32 dev lo\n", i / 250, i % 250);
        if (::pclose(batch) != 0) ::_exit(3);
        const unsigned lo = ::if_nametoindex("lo");
        int seen = 0;
        bool labelled = false;
        // Every entry must carry lo's index. Passing needs all 1000 addresses under 10.1 plus the
        // labelled one.
        for (const auto& e : n::addresses_by_index()) {
            if (e.index != lo) ::_exit(4);
            std::uint32_t a = ntohl(e.address.s_addr);
            if (a == 0x0A090909) labelled = true;
            if ((a & 0xFFFF0000) == 0x0A010000) ++seen;
        }
        ::_exit(seen == 1000 && labelled ? 0 : 5);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no network namespace of its own (not root)";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(TcpProbe, ListenerAndRefusal) {
    quorvi::fd_guard listener(::socket(AF_INET, SOCK_STREAM, 0));
    int s = listener.get();
    ASSERT_GE(s, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a port, and getsockname reads it back.
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(s, 4), 0);
    socklen_t len = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    int port = ntohs(a.sin_port);
    // The probe returns 0 with or without a timeout. Once the listener is closed, the same port
    // gives ECONNREFUSED.
    EXPECT_EQ(n::tcp_probe(a.sin_addr, port, std::chrono::milliseconds(3000)), 0);
    EXPECT_EQ(n::tcp_probe(a.sin_addr, port, std::nullopt), 0);
    listener.reset();
    EXPECT_EQ(n::tcp_probe(a.sin_addr, port, std::nullopt), ECONNREFUSED);
}

TEST(Resolve, LiteralsAndFailures) {
    in_addr out{};
    EXPECT_EQ(n::resolve_ipv4("127.0.0.1", out), 0);
    EXPECT_EQ(out.s_addr, htonl(INADDR_LOOPBACK));
    // The C calls would resolve "127.0.0.1" and "localhost" from these.
    for (std::string cut : {std::string("127.0.0.1\0.5", 12), std::string("localhost\0x", 11)}) {
        in_addr none{};
        EXPECT_EQ(n::resolve_ipv4(cut, none), EAI_NONAME) << cut.size();
        EXPECT_EQ(none.s_addr, 0u);
    }
}

}  // namespace
