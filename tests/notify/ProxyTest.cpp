// The outbound HTTP client through real proxies (tinyproxy with Basic authentication, microsocks
// with and without credentials), and the tunnel clients' exact bytes, refusals and silences
// against a scripted proxy.
#include <gtest/gtest.h>

#include "foundation/Text.h"
#include "notify/HttpClient.h"
#include "notify/ProxyClients.h"
#include "tests/hub/LogCapture.h"
#include "tests/notify/HttpTestSupport.h"
#include "tests/support/Peers.h"

using namespace std::chrono_literals;
using nlohmann::json;
using Transport::HTTPClient;

TEST(Proxies, RealProxiesCarryHttpsAndReportRefusals)
{
    zvtest::TestPki pki;
    zvtest::ScopedEnv trust("SSL_CERT_FILE", pki.ca);
    // With the key material this origin speaks HTTPS; the one below gets none and serves plain
    // HTTP. Their different bodies, "through" and "plain", show which of the two answered.
    zvtest::HttpOrigin origin({{"/hello", {{"body", "through"}}}}, &pki);
    zvtest::HttpOrigin plain_origin(json{{"/hello", {{"body", "plain"}}}});
    zvtest::TinyProxy tinyproxy("user", "pass");
    zvtest::TinyProxy refusing("user", "pass", true);
    zvtest::Microsocks socks_open("", "");
    zvtest::Microsocks socks_auth("user", "pass");
    const std::string https_url = "https://127.0.0.1:" + std::to_string(origin.port());
    const std::string http_url = "http://127.0.0.1:" + std::to_string(plain_origin.port());

    // Proxy type 1 selects HTTP CONNECT and type 2 SOCKS5. Type 0 fails with -1 even though it is
    // given the port of a running proxy. Positive codes come out of the dialogue with the proxy,
    // while -1 means that no such dialogue took place.
    struct Case {
        std::string name;
        Transport::ProxyConfig proxy;
        std::string url;
        std::string body;                      // "" when refused
        std::pair<int, std::string> refusal;   // what the callback gets then
    } cases[] = {
        {"CONNECT with credentials", zvtest::Proxy(1, tinyproxy.port(), "user", "pass"), https_url, "through", {}},
        {"CONNECT, plain origin", zvtest::Proxy(1, tinyproxy.port(), "user", "pass"), http_url, "plain", {}},
        {"CONNECT without credentials", zvtest::Proxy(1, tinyproxy.port()), https_url, "",
         {407, "HTTP proxy requires authentication (407)"}},
        {"CONNECT to a refused port", zvtest::Proxy(1, refusing.port(), "user", "pass"), https_url, "",
         {403, "HTTP proxy returned status: 403"}},
        {"SOCKS5", zvtest::Proxy(2, socks_open.port()), https_url, "through", {}},
        {"SOCKS5, plain origin", zvtest::Proxy(2, socks_open.port()), http_url, "plain", {}},
        {"SOCKS5 with credentials", zvtest::Proxy(2, socks_auth.port(), "user", "pass"), https_url, "through", {}},
        {"SOCKS5 with a wrong password", zvtest::Proxy(2, socks_auth.port(), "user", "nope"), https_url, "",
         {407, "Authentication failed"}},
        {"proxy not listening", zvtest::Proxy(1, zvtest::FreePort()), https_url, "",
         {-1, "Failed to connect to the proxy"}},
        {"proxy not listening, plain", zvtest::Proxy(2, zvtest::FreePort()), http_url, "",
         {-1, "Failed to connect to proxy"}},
        {"no proxy type", zvtest::Proxy(0, tinyproxy.port()), https_url, "", {-1, "Failed to connect to the proxy"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        zvtest::LogCapture logs;
        // Both collectors are made anew for each row. The callback keeps a pointer to errors, so
        // errors is declared before the client and outlives it.
        zvtest::ErrorList errors;
        HTTPClient client(c.proxy, errors.Callback(), {.timeout = 10s});
        client.Connect(c.url);
        // The request is made even after a failed Connect. It must then return an empty body and
        // add no second error, which the size check below confirms.
        EXPECT_EQ(client.Request("/hello", "GET", ""), c.body);
        if (c.body.empty()) {
            ASSERT_EQ(errors.list.size(), 1u) << zvtest::Dump(logs.Lines());
            EXPECT_EQ(errors.list[0], c.refusal);
            EXPECT_FALSE(client.IsConnected());
            // Only refusals with a positive code are looked up in the log, where the scheme of the
            // URL decides which class name starts the line.
            if (c.refusal.first > 0) {
                const std::string kind = c.url.rfind("https", 0) == 0 ? "HttpsImplProxy" : "HttpImplProxy";
                EXPECT_TRUE(logs.Has(kind + " :: Proxy connect to target failed: " + c.refusal.second +
                                     ", code: " + std::to_string(c.refusal.first)))
                    << zvtest::Dump(logs.Lines());
            }
        } else {
            EXPECT_TRUE(errors.list.empty()) << errors.list[0].second;
            EXPECT_TRUE(client.IsConnected());
            client.Disconnect();
            EXPECT_FALSE(client.IsConnected());
        }
        // Searching for the bare "pass" is strict: besides the password itself, it forbids any log
        // text that contains these letters, such as the word "password".
        for (const auto& line : logs.Lines())
            EXPECT_EQ(line.text.find("pass"), std::string::npos) << line.text;
    }
    // The tunnel reaches the origin as written in the URL; its Host field names it.
    const auto requests = origin.Requests();
    // Three rows reach the HTTPS origin: CONNECT with credentials, SOCKS5 open and SOCKS5 with
    // credentials. Refused rows must leave no request, and the plain ones go to the other origin.
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0]["headers"][0], json::array({"Host", "127.0.0.1:" + std::to_string(origin.port())}));
}

TEST(Proxies, HttpConnectExactBytesAndRefusals)
{
    const std::string connect_ok = "HTTP/1.1 200 Connection established\r\n\r\n";
    // The reply goes out only after the whole request head has arrived, and the connection is then
    // held open, so a failure must come from the reply and not from a closed socket.
    auto replying = [](const std::string& reply) {
        return json::array({{{"recv_until", "\r\n\r\n"}}, {{"send", reply}}, {{"hold", true}}});
    };
    struct Case {
        std::string name;
        std::string user, password;
        json script;
        // Only status 200 opens the tunnel; even 204 is a refusal. A reply that is not HTTP counts
        // as status 0, and a failed read is reported as 400 with its reason.
        std::pair<int, std::string> result;
        std::string sent;  // "" when not compared
    } cases[] = {
        {"with credentials", "user", "pass", replying(connect_ok), {200, ""},
         "CONNECT h.example:443 HTTP/1.1\r\nHost: h.example:443\r\nProxy-Connection: Keep-Alive\r\n"
         "User-Agent: Zentrovia/1.0\r\nProxy-Authorization: Basic " +
             Common::toBase64("user:pass") + "\r\n\r\n"},
        {"password without user", "", "pass", replying(connect_ok), {200, ""},
         "CONNECT h.example:443 HTTP/1.1\r\nHost: h.example:443\r\nProxy-Connection: Keep-Alive\r\n"
         "User-Agent: Zentrovia/1.0\r\n\r\n"},
        {"407", "", "", replying("HTTP/1.1 407 Proxy Authentication Required\r\nX: y\r\n\r\n"),
         {407, "HTTP proxy requires authentication (407)"}, ""},
        {"403", "", "", replying("HTTP/1.0 403 Forbidden\r\n\r\n"), {403, "HTTP proxy returned status: 403"}, ""},
        {"204", "", "", replying("HTTP/1.1 204 No Content\r\n\r\n"), {204, "HTTP proxy returned status: 204"}, ""},
        {"not HTTP", "", "", replying("hello there\r\n\r\n"), {0, "HTTP proxy returned status: 0"}, ""},
        {"closes", "", "", json::array({{{"recv_until", "\r\n\r\n"}}, {{"close", true}}}),
         {400, "Failed to read response: End of file"}, ""},
        {"silent", "", "", json::array({{{"hold", true}}}), {400, "Failed to read response: Connection timed out"},
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        zvtest::ScriptedPeer proxy(c.script);
        zvtest::LogCapture logs;
        // The short timeout bounds the silent row, which has to wait it out in full.
        Transport::HTTPProxyClient client(1s);
        std::vector<std::pair<int, std::string>> results;
        auto record = [&](int code, std::string_view m) { results.emplace_back(code, std::string(m)); };

        // The callback must have run by the time the call returns, since the result is checked on
        // the next line. Calling too early gives 408 and writes nothing to the log.
        client.ConnectToTarget("h.example", 443, record);  // before Connect
        ASSERT_EQ(results.size(), 1u);
        EXPECT_EQ(results[0], std::make_pair(408, std::string("Not connected to proxy")));
        EXPECT_TRUE(logs.Lines().empty());
        // The callback appends, so the early answer has to go before the real one is counted.
        results.clear();

        client.Connect(zvtest::Proxy(1, proxy.port(), c.user, c.password));
        // Connect covers only the TCP connection: it succeeds for the silent proxy too, because
        // the CONNECT request is sent by ConnectToTarget.
        ASSERT_TRUE(client.IsConnected());
        client.ConnectToTarget("h.example", 443, record);
        ASSERT_EQ(results.size(), 1u);
        EXPECT_EQ(results[0], c.result);
        if (!c.sent.empty()) {
            // The whole request is compared, so the order of the fields matters. A password
            // without a user name must not produce a Proxy-Authorization field.
            EXPECT_EQ(proxy.ReceivedText(), c.sent);
        }
        // After 200 the connection must stay open, as it is now the tunnel. The log line is
        // expected for answers the proxy gave, not for the failed reads reported as 400.
        if (c.result.first == 200) {
            EXPECT_TRUE(client.IsConnected());
        } else if (c.result.first != 400) {
            EXPECT_TRUE(logs.Has("HTTPProxyClient: CONNECT request failed: " + c.result.second));
        }
    }
}

TEST(Proxies, Socks5ExactBytesAndRefusals)
{
    const std::string ok_reply = "05000001" "7f000001" "01bb";
    // The byte counts in the scripts follow from the requests: for the name "h" 4 + 1 + 1 + 2 = 8,
    // for IPv4 4 + 4 + 2 = 10 and for IPv6 4 + 16 + 2 = 22, with the brackets of "[::1]" removed.
    // A failed connect reply is only 4 bytes long here, so the client must judge those before it
    // waits for an address.
    struct Case {
        std::string name;
        std::string user;
        std::string target;
        json script;
        // 407 is kept for refused credentials; every other failure in the table, timeouts
        // included, gives 408.
        int code;
        std::string sent_hex;
        std::string log;  // a line the client must have written ("" for none)
    } cases[] = {
        {"no user, host name", "", "h",
         json::array({{{"recv", 3}}, {{"send_hex", "0500"}}, {{"recv", 8}}, {{"send_hex", ok_reply}}, {{"hold", true}}}),
         200, "050100" "0501000301" "68" "01bb", "SOCKS5Client: Connect request successful"},
        {"user refused", "user", "h",
         json::array({{{"recv", 4}}, {{"send_hex", "0502"}}, {{"recv", 11}}, {{"send_hex", "0101"}}, {{"hold", true}}}),
         407, "05020002" "010475736572" "0470617373", "SOCKS5Client: Authentication failed with status: 0x01"},
        {"user, no authentication chosen", "user", "h",
         json::array({{{"recv", 4}}, {{"send_hex", "0500"}}, {{"recv", 8}}, {{"send_hex", ok_reply}}, {{"hold", true}}}),
         200, "05020002" "0501000301" "68" "01bb", ""},
        {"no acceptable method", "", "h", json::array({{{"recv", 3}}, {{"send_hex", "05ff"}}, {{"hold", true}}}), 408,
         "050100", "SOCKS5Client: No acceptable authentication method"},
        {"not SOCKS5", "", "h", json::array({{{"recv", 3}}, {{"send_hex", "045a"}}, {{"hold", true}}}), 408, "050100",
         "SOCKS5Client: Invalid SOCKS version in greeting response: 0x04"},
        {"unexpected method", "", "h", json::array({{{"recv", 3}}, {{"send_hex", "0502"}}, {{"hold", true}}}), 408,
         "050100", "SOCKS5Client: Server chose unexpected method: 2"},
        {"IPv4 literal", "", "10.1.2.3",
         json::array({{{"recv", 3}}, {{"send_hex", "0500"}}, {{"recv", 10}}, {{"send_hex", ok_reply}}, {{"hold", true}}}),
         200, "050100" "05010001" "0a010203" "01bb", ""},
        {"IPv6 literal", "", "[::1]",
         json::array({{{"recv", 3}}, {{"send_hex", "0500"}}, {{"recv", 22}}, {{"send_hex", ok_reply}}, {{"hold", true}}}),
         200, "050100" "05010004" "00000000000000000000000000000001" "01bb", ""},
        {"connect refused", "", "h",
         json::array({{{"recv", 3}}, {{"send_hex", "0500"}}, {{"recv", 8}}, {{"send_hex", "05050001"}}, {{"hold", true}}}),
         408, "", "SOCKS5Client: Connect request failed with code: 5"},
        {"reserved field tested first", "", "h",
         json::array({{{"recv", 3}}, {{"send_hex", "0500"}}, {{"recv", 8}}, {{"send_hex", "05050101"}}, {{"hold", true}}}),
         408, "", "SOCKS5Client: Invalid reserved field in connect response: 0x01"},
        {"bound name of length 0", "", "h",
         json::array({{{"recv", 3}}, {{"send_hex", "0500"}}, {{"recv", 8}}, {{"send_hex", "0500000300" "01bb"}},
                      {{"hold", true}}}),
         200, "", ""},
        {"silent", "", "h", json::array({{{"hold", true}}}), 408, "", "SOCKS5Client: Read operation timed out"},
        {"closes", "", "h", json::array({{{"recv", 3}}, {{"close", true}}}), 408, "",
         "SOCKS5Client: Read error: End of file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        zvtest::ScriptedPeer proxy(c.script);
        zvtest::LogCapture logs;
        Transport::SOCKS5Client client(1s);
        std::vector<int> codes;
        // The password is passed in all rows, but without a user name the client offers only "no
        // authentication" (050100). With one it offers both methods (05020002) and follows the
        // proxy's choice.
        client.Connect(zvtest::Proxy(2, proxy.port(), c.user, "pass"));
        ASSERT_TRUE(client.IsConnected());
        client.ConnectToTarget(c.target, 443, [&](int code, std::string_view) { codes.push_back(code); });
        // Comparing the whole list also shows that the callback ran exactly once.
        ASSERT_EQ(codes, std::vector<int>{c.code});
        if (!c.sent_hex.empty()) {
            EXPECT_EQ(proxy.ReceivedHex(), c.sent_hex);
        }
        if (!c.log.empty()) {
            EXPECT_TRUE(logs.Has(c.log)) << zvtest::Dump(logs.Lines());
        }
        if (c.name == "silent") {
            EXPECT_FALSE(client.IsConnected());  // a read that timed out closes the connection
        }
    }

    // A proxy client of no known type makes no tunnel and never answers.
    Transport::ProxyClient none;
    none.Connect(zvtest::Proxy(0, 1));
    EXPECT_FALSE(none.IsConnected());
    bool called = false;
    none.ConnectToTarget("h", 443, [&](int, std::string_view) { called = true; });
    EXPECT_FALSE(called);
}

TEST(Proxies, HostFieldCarriesOnlyAPortThatIsNotTheDefault)
{
    for (const auto& [url, tunnel, host] : {std::tuple{"http://h.example", "h.example:80", "h.example"},
                                            std::tuple{"http://h.example:8080", "h.example:8080", "h.example:8080"}}) {
        // One connection carries both exchanges: first the CONNECT head, then the request through
        // the tunnel. The Content-Length lets the client finish the body although the peer holds
        // the connection open.
        zvtest::ScriptedPeer proxy(json::array({{{"recv_until", "\r\n\r\n"}},
                                                {{"send", "HTTP/1.1 200 Connection established\r\n\r\n"}},
                                                {{"recv_until", "\r\n\r\n"}},
                                                {{"send", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"}},
                                                {{"hold", true}}}));
        HTTPClient client(zvtest::Proxy(1, proxy.port()));
        client.Connect(url);
        EXPECT_EQ(client.Request("/x", "GET", ""), "ok");
        const auto events = proxy.Events();
        ASSERT_EQ(events.size(), 3u);
        // The CONNECT head is event 1 and the tunnelled request event 2. Only the start of the
        // first is compared; the second must match in full, including Content-Length: 0 for a GET
        // without a body.
        EXPECT_EQ(events[1]["text"].get<std::string>().rfind(std::string("CONNECT ") + tunnel + " HTTP/1.1\r\n", 0), 0u);
        EXPECT_EQ(events[2]["text"], std::string("GET /x HTTP/1.1\r\nHost: ") + host +
                                         "\r\nUser-Agent: Zentrovia-HTTPClient/1.0\r\nContent-Length: 0\r\n\r\n");
    }
}
