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
        bool non_public;
    } cases[] = {
        {"127.0.0.1", true},       {"127.255.0.9", true},      {"10.1.2.3", true},        {"172.16.0.1", true},
        {"172.31.255.255", true},  {"172.32.0.1", false},      {"192.168.1.1", true},     {"192.169.1.1", false},
        {"169.254.10.1", true},    {"0.0.0.0", true},          {"8.8.8.8", false},        {"100.64.0.1", true},
        {"::1", true},             {"::", true},               {"[::1]", true},           {"fe80::1", true},
        {"fc00::1", true},         {"fd12:3456::1", true},     {"2001:db8::1", false},    {"::ffff:10.0.0.1", true},
        {"::ffff:8.8.8.8", false}, {"::ffff:127.0.0.1", true}, {"example.org", true},     {"", true},
        // Shared address space, benchmarking and multicast, besides the private ranges.
        {"100.127.255.255", true}, {"100.63.255.255", false},  {"100.128.0.1", false},    {"198.18.0.1", true},
        {"198.19.255.1", true},    {"198.20.0.1", false},      {"224.0.0.1", true},       {"239.1.2.3", true},
        {"fec0::1", true},         {"ff02::1", true},          {"::ffff:100.64.0.1", true},
        // NAT64 (64:ff9b::/96) and 6to4 (2002::/16) forms are judged by the IPv4 address they reach.
        {"64:ff9b::7f00:1", true}, {"[64:ff9b::a00:1]", true}, {"64:ff9b::c0a8:101", true},
        {"64:ff9b::6440:1", true}, {"64:ff9b::808:808", false},
        {"2002:7f00:1::1", true},  {"2002:a00:1::", true},     {"2002:c0a8:101:5::9", true},
        {"2002:a9fe:1::1", true},  {"2002:6440:1::1", true},   {"2002:808:808::1", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Transport::IsNonPublicAddress(c.address), c.non_public) << c.address;
    EXPECT_TRUE(Transport::IsAddressLiteral("[::1]"));
    EXPECT_FALSE(Transport::IsAddressLiteral("localhost"));
}

TEST(OutboundTargets, SuppliedTargetsMayNotBePrivateUnlessAllowed)
{
    zvtest::HttpOrigin origin;
    const std::string port = std::to_string(origin.port());
    {
        zvtest::ScopedEnv allow("ZV_ALLOW_PRIVATE_TARGETS", std::nullopt);
        for (const std::string host : {"127.0.0.1", "localhost"}) {
            Transport::Connection conn;
            EXPECT_EQ(conn.Resolve(host, port, Transport::TargetRule::PublicOnly),
                      make_error_code(Transport::OutboundError::target_not_allowed))
                << host;
            EXPECT_EQ(conn.Connect(), make_error_code(Transport::OutboundError::no_address));
        }
        zvtest::ErrorList errors;
        Transport::HTTPClient client({}, errors.Callback(), {.rule = Transport::TargetRule::PublicOnly});
        client.Connect("http://127.0.0.1:" + port);
        EXPECT_FALSE(client.IsConnected());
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
        client.Connect("http://localhost:" + port);
        EXPECT_EQ(client.Request("/", "GET", ""), "ok");
    }
    EXPECT_EQ(origin.Requests().size(), 2u);
}
