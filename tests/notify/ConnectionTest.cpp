// The rule for targets that clients or partners supply, and the connection going only to what
// was checked.
#include <gtest/gtest.h>

#include "notify/Connection.h"
#include "notify/HttpClient.h"
#include "tests/notify/HttpTestSupport.h"
#include "tests/support/Peers.h"

TEST(OutboundTargets, NonPublicAddressTable)
{
    struct Case {
        std::string address;
        // True also for text that is no address at all, such as example.org or the empty string,
        // so input that cannot be parsed falls on the refused side.
        bool non_public;
    } cases[] = {
        {"127.0.0.1", true},       {"127.255.0.9", true},      {"10.1.2.3", true},        {"172.16.0.1", true},
        {"172.31.255.255", true},  {"172.32.0.1", false},      {"192.168.1.1", true},     {"192.169.1.1", false},
        {"169.254.10.1", true},    {"0.0.0.0", true},          {"8.8.8.8", false},        {"100.64.0.1", true},
        {"::1", true},             {"::", true},               {"[::1]", true},           {"fe80::1", true},
        {"fc00::1", true},         {"fd12:3456::1", true},     {"2001:db9::1", false},    {"::ffff:10.0.0.1", true},
        {"::ffff:8.8.8.8", true}, {"::ffff:127.0.0.1", true}, {"example.org", true},     {"", true},
        // Shared address space, benchmarking and multicast, besides the private ranges.
        {"100.127.255.255", true}, {"100.63.255.255", false},  {"100.128.0.1", false},    {"198.18.0.1", true},
        {"198.19.255.1", true},    {"198.20.0.1", false},      {"224.0.0.1", true},       {"239.1.2.3", true},
        {"fec0::1", true},         {"ff02::1", true},          {"::ffff:100.64.0.1", true},
        // NAT64 (64:ff9b::/96) and 6to4 (2002::/16) forms are judged by the IPv4 address they reach.
        {"64:ff9b::7f00:1", true}, {"[64:ff9b::a00:1]", true}, {"64:ff9b::c0a8:101", true},
        {"64:ff9b::6440:1", true}, {"64:ff9b::808:808", false},
        {"2002:7f00:1::1", true},  {"2002:a00:1::", true},     {"2002:c0a8:101:5::9", true},
        {"2002:a9fe:1::1", true},  {"2002:6440:1::1", true},   {"2002:808:808::1", false},
        // Every other range the special-purpose registries mark as not globally reachable, each
        // with its edges, and the globally reachable assignments inside them.
        {"240.0.0.1", true},       {"255.255.255.254", true}, {"255.255.255.255", true}, {"239.255.255.255", true},
        {"192.0.0.0", true},       {"192.0.0.8", true},       {"192.0.0.9", false},      {"192.0.0.10", false},
        {"192.0.0.11", true},      {"192.0.0.170", true},     {"192.0.0.255", true},     {"192.0.1.0", false},
        {"191.255.255.255", false},                           {"192.0.2.1", true},       {"198.51.100.7", true},
        {"203.0.113.255", true},   {"203.0.114.0", false},    {"198.51.101.0", false},   {"192.31.196.1", false},
        {"192.175.48.1", false},   {"64:ff9b:1::1", true},    {"64:ff9b:1:ffff::1", true},
        {"64:ff9b:2::1", false},   {"64:ff9b::1:0:808:808", false},                      {"100::1", true},
        {"100::ffff:ffff:ffff:ffff", true},                   {"100:0:0:1::9", true},    {"100:0:0:2::1", false},
        {"2001::1", true},         {"2001:0:4136:e378:8000:63bf:3fff:fdd2", true},       {"2001:1ff::1", true},
        {"2001:200::1", false},    {"2001:1::1", false},      {"2001:1::2", false},      {"2001:1::3", false},
        {"2001:1::4", true},       {"2001:2::1", true},       {"2001:2:1::1", true},     {"2001:3::1", false},
        {"2001:3:ffff::1", false}, {"2001:4:112::1", false},  {"2001:4:113::1", true},   {"2001:10::1", true},
        {"2001:1f::1", true},      {"2001:20::1", false},     {"2001:2f:ffff::1", false},
        {"2001:30::1", false},     {"2001:3f::1", false},     {"2001:40::1", true},      {"2001:db8::1", true},
        {"2001:db8:ffff::1", true},                           {"2620:4f:8000::1", false},
        {"3fff::1", true},         {"3fff:fff::1", true},     {"3fff:1000::1", false},   {"5f00::1", true},
        {"5f01::1", false},        {"2606:4700::1111", false},
        // IPv4-mapped addresses are never global, whatever they carry; NAT64 and 6to4 forms of the
        // newly refused IPv4 ranges and of the exceptions are judged by the IPv4 address.
        {"::ffff:240.0.0.1", true},                           {"::ffff:255.255.255.255", true},
        {"::ffff:192.0.0.1", true},                           {"::ffff:192.0.0.9", true},
        {"64:ff9b::f000:1", true}, {"64:ff9b::c000:9", false},                           {"2002:c000:1::1", true},
        {"2002:cb00:7101::1", true},                          {"2002:c000:a::1", false},
    };
    // The address is added to the message because all rows share one check, and without it a
    // failure would not say which row broke.
    for (const auto& c : cases)
        EXPECT_EQ(Transport::IsNonPublicAddress(c.address), c.non_public) << c.address;
    // An IPv6 literal counts with its URL brackets on. A name such as localhost is not a literal,
    // even though it usually resolves to loopback.
    EXPECT_TRUE(Transport::IsAddressLiteral("[::1]"));
    EXPECT_FALSE(Transport::IsAddressLiteral("localhost"));
}

// Uses one loopback origin for both outcomes: first with the override unset, where only a client
// without the rule gets through, then with the override set, where the same rule lets the client
// pass.
TEST(OutboundTargets, SuppliedTargetsMayNotBePrivateUnlessAllowed)
{
    zvtest::HttpOrigin origin;
    const std::string port = std::to_string(origin.port());
    {
        // Cleared for this block, so a value in the environment of the test run cannot switch the
        // rule off.
        zvtest::ScopedEnv allow("ZV_ALLOW_PRIVATE_TARGETS", std::nullopt);
        // The literal and the name must both be refused. The name shows that the rule is applied
        // to the addresses found by the lookup and not just to the text that was supplied.
        for (const std::string host : {"127.0.0.1", "localhost"}) {
            Transport::Connection conn;
            EXPECT_EQ(conn.Resolve(host, port, Transport::TargetRule::PublicOnly),
                      make_error_code(Transport::OutboundError::target_not_allowed))
                << host;
            // A refused `Resolve` leaves nothing to connect to, so a caller that ignores its error
            // still cannot reach the target.
            EXPECT_EQ(conn.Connect(), make_error_code(Transport::OutboundError::no_address));
        }
        zvtest::ErrorList errors;
        Transport::HTTPClient client({}, errors.Callback(), {.rule = Transport::TargetRule::PublicOnly});
        // `Connect` gives no result here. The refusal shows through `IsConnected` and the error
        // callback, which must be called exactly once.
        client.Connect("http://127.0.0.1:" + port);
        EXPECT_FALSE(client.IsConnected());
        // Must stop the test on failure, since the next line reads entry 0.
        ASSERT_EQ(errors.list.size(), 1u);
        EXPECT_EQ(errors.list[0].second, "target address is loopback, private, link-local or unspecified");

        // The operator's own targets are not held to the rule.
        Transport::HTTPClient own({});
        own.Connect("http://127.0.0.1:" + port);
        EXPECT_EQ(own.Request("/", "GET", ""), "ok");
    }
    {
        zvtest::ScopedEnv allow("ZV_ALLOW_PRIVATE_TARGETS", "1");
        Transport::HTTPClient client({}, {}, {.rule = Transport::TargetRule::PublicOnly});
        // Same rule and same kind of target as the refused client above; only the environment
        // variable differs.
        client.Connect("http://localhost:" + port);
        EXPECT_EQ(client.Request("/", "GET", ""), "ok");
    }
    // One request from the client without the rule and one from the client let through by the
    // override. The refused attempts must not have reached the origin.
    EXPECT_EQ(origin.Requests().size(), 2u);
}
