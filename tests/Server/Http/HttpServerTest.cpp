// The real zvserver on a loopback port: TLS and plain side by side, pipelining, limits, and peers
// that misbehave.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "tests/Server/ServerTestSupport.h"

namespace {

using namespace std::chrono_literals;
using zvtest::Conn;
using zvtest::Count;
using zvtest::ServerRun;

// The address is the IPv4 loopback rather than a host name, so nothing here depends on name
// resolution; the same port serves either scheme.
std::string Url(const ServerRun& s, const std::string& scheme, const std::string& path)
{
    return scheme + "://127.0.0.1:" + std::to_string(s.port()) + path;
}

// Content is in place before a test runs, but the server is not started: each test calls Start()
// itself, so that it can change settings or certificates first.
class HttpServer : public ::testing::Test {
protected:
    void SetUp() override
    {
        // These 19 bytes are the length that HeadAndUpgradeOnPost expects in Content-Length;
        // change both together.
        zvtest::WriteFile(server.dir() / "inst" / "content" / "index.html", "<html>client</html>");
        std::filesystem::create_directories(server.dir() / "inst" / "content" / "assets");
        zvtest::WriteFile(server.dir() / "inst" / "content" / "assets" / "app.js", "var x = 1;");
    }
    // Settings go into the [Network] section before the launch, and a failed start prints the
    // server's log. It returns void because ASSERT_TRUE can only be used in a function that does.
    void Start(const std::map<std::string, std::string>& network = {})
    {
        for (const auto& [k, v] : network)
            server.ini()["Network"][k] = v;
        ASSERT_TRUE(server.Start()) << server.Log();
    }
    ServerRun server;
};

}  // namespace

TEST_F(HttpServer, PlainAndTlsOnOnePort)
{
    // The one system test whose server makes its root CA itself.
    server.FreshCertificates();
    Start();
    auto plain = zvtest::Run({"curl", "-s", "-i", Url(server, "http", "/")});
    EXPECT_EQ(plain.exit_code, 0) << plain.err;
    EXPECT_NE(plain.out.find("HTTP/1.1 200 OK"), std::string::npos) << plain.out;
    EXPECT_NE(plain.out.find("<html>client</html>"), std::string::npos);

    // Without --path-as-is curl would shorten /assets/../x to /x before sending, and the server
    // would never see the dot segments it has to refuse.
    auto tls = zvtest::Run({"curl", "-s", "-i", "--path-as-is", "--cacert", server.ca(), Url(server, "https", "/assets/../x")});
    EXPECT_EQ(tls.exit_code, 0) << tls.err;
    EXPECT_NE(tls.out.find("HTTP/1.1 400"), std::string::npos) << tls.out;
    // The query string must not become part of the file name looked up.
    tls = zvtest::Run({"curl", "-s", "--cacert", server.ca(), Url(server, "https", "/assets/app.js?v=3")});
    EXPECT_EQ(tls.out, "var x = 1;");

    // With -verify_return_error a certificate that does not chain to the CA file ends the
    // handshake, so exit code 0 also vouches for the chain. The HTTP/1.0 request makes the server
    // close after its answer, which lets s_client finish.
    auto sclient = zvtest::Run({"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(server.port()),
                                "-CAfile", server.ca(), "-verify_return_error", "-quiet"},
                               "GET /pki/rootCA.crt HTTP/1.0\r\n\r\n", 20s);
    EXPECT_EQ(sclient.exit_code, 0) << sclient.err;
    EXPECT_NE(sclient.out.find("HTTP/1.0 200 OK"), std::string::npos);
    EXPECT_NE(sclient.out.find("-----BEGIN CERTIFICATE-----"), std::string::npos);

    // The fresh certificate folder got a root CA and a server certificate, keys for the owner only.
    struct stat st {};
    ASSERT_EQ(::stat((server.dir() / "certs" / "server.key").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat((server.dir() / "certs" / "root" / "rootCA.key").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat((server.dir() / "certs").c_str(), &st), 0);
    // Only the group and other bits are looked at: 0700 passes, 0750 does not.
    EXPECT_EQ(st.st_mode & 0077, 0u);
    EXPECT_EQ(zvtest::ReadFile(server.dir() / "certs" / "active_internal_ca"), "1");
}

TEST_F(HttpServer, PipelinedRequestsAnsweredInOrder)
{
    Start();
    Conn c(server.port());
    ASSERT_TRUE(c.connected());
    std::string batch;
    for (int i = 0; i < 20; ++i)
        batch += "GET /f" + std::to_string(i) + ".svg HTTP/1.1\r\nHost: x\r\n\r\n";
    ASSERT_TRUE(c.Send(batch));
    // Each answer's body starts with the path asked for, right after the blank line ending its
    // headers, so the last path's appearance there means the last answer has begun.
    const std::string got = c.ReadUntil("\r\n\r\n/f19.svg", 1);
    size_t pos = 0;
    for (int i = 0; i < 20; ++i) {
        const size_t at = got.find("\r\n\r\n/f" + std::to_string(i) + ".svg", pos);
        ASSERT_NE(at, std::string::npos) << "answer " << i << " missing or out of order";
        // The next search starts at this answer, so one that came too early is not found. The
        // ".svg" after the number keeps /f1 from matching /f10.
        pos = at;
    }
    EXPECT_EQ(Count(got, "HTTP/1.1 400 Bad Request"), 20u);
}

TEST_F(HttpServer, ConnectionCloseEndsThePipeline)
{
    Start();
    Conn c(server.port());
    // All three requests leave in one send, so the third is already on its way when the second
    // asks for the close; it must still go unanswered.
    ASSERT_TRUE(c.Send("GET /a.svg HTTP/1.1\r\n\r\nGET /b.svg HTTP/1.1\r\nConnection: close\r\n\r\n"
                       "GET /c.svg HTTP/1.1\r\n\r\n"));
    bool closed = false;
    const std::string got = c.ReadUntilClose(10s, &closed);
    EXPECT_TRUE(closed);
    EXPECT_NE(got.find("/a.svg"), std::string::npos);
    EXPECT_NE(got.find("/b.svg"), std::string::npos);
    EXPECT_EQ(got.find("/c.svg"), std::string::npos);

    // HTTP/1.0 without keep-alive: one answer, then the end of the stream.
    Conn old(server.port());
    ASSERT_TRUE(old.Send("GET /login HTTP/1.0\r\n\r\n"));
    const std::string one = old.ReadUntilClose(10s, &closed);
    EXPECT_TRUE(closed);
    EXPECT_EQ(Count(one, "HTTP/1.0 200 OK"), 1u);
}

TEST_F(HttpServer, OversizedAndMalformedRequestsAreDroppedAlone)
{
    Start();
    Conn big(server.port());
    // The one header value of 9000 bytes is enough to pass the header limit; the connection ends
    // without any answer, not even an error status.
    ASSERT_TRUE(big.Send("GET / HTTP/1.1\r\nX-Big: " + std::string(9000, 'a') + "\r\n\r\n"));
    bool closed = false;
    EXPECT_EQ(big.ReadUntilClose(10s, &closed), "");
    EXPECT_TRUE(closed);
    EXPECT_TRUE(server.WaitLog("read error: header limit exceeded"));

    Conn body(server.port());
    // 8388609 is 8 MiB (8 * 1024 * 1024) plus one. No body byte is ever sent, so the refusal comes
    // from the declared length alone.
    ASSERT_TRUE(body.Send("POST /x HTTP/1.1\r\nContent-Length: 8388609\r\n\r\n"));
    EXPECT_EQ(body.ReadUntilClose(10s, &closed), "");
    EXPECT_TRUE(closed);
    EXPECT_TRUE(server.WaitLog("read error: body limit exceeded"));

    Conn junk(server.port());
    ASSERT_TRUE(junk.Send("\x01\x02 this is not http\r\n\r\n"));
    EXPECT_EQ(junk.ReadUntilClose(10s, &closed), "");
    EXPECT_TRUE(closed);

    // Others are served all along.
    auto ok = zvtest::Run({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", Url(server, "http", "/login")});
    EXPECT_EQ(ok.out, "200");
}

TEST_F(HttpServer, QuietPeersAreCutOffByTheirLimits)
{
    // The limits are shortened so that they expire well within the waits below.
    Start({{"DetectTimeout", "1"}, {"TlsHandshakeTimeout", "1"}, {"HeaderTimeout", "1"}});
    Conn silent(server.port());  // says nothing at all
    Conn partial(server.port());  // starts a request and stops
    ASSERT_TRUE(partial.Send("GET / HTTP/1.1\r\nHost: x\r\n"));
    Conn hello(server.port());  // a TLS ClientHello's first bytes, then nothing
    // The explicit length 6 keeps the zero byte and what follows it; built from the literal alone,
    // the string would stop after three bytes.
    ASSERT_TRUE(hello.Send(std::string("\x16\x03\x01\x00\xf0\x01", 6)));

    // A TLS client that completes the handshake and then says nothing.
    zvtest::Process tls({"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(server.port()), "-CAfile",
                         server.ca(), "-quiet", "-ign_eof"},
                        {}, (server.dir() / "sclient.out").string());

    bool closed = false;
    // All the peers were opened before this loop, so their time limits run side by side and not
    // one after another.
    for (Conn* c : {&silent, &partial, &hello}) {
        c->ReadUntilClose(10s, &closed);
        EXPECT_TRUE(closed);
    }
    // Because -ign_eof keeps s_client running when its own input ends, its exit shows that the
    // connection was ended from the other side.
    EXPECT_TRUE(tls.Wait(15s).has_value()) << "the idle TLS peer was never cut off";
    EXPECT_TRUE(server.WaitLog("read error: The socket was closed due to a timeout"));
    EXPECT_TRUE(server.WaitLog("detect error: The socket was closed due to a timeout"));

    auto ok = zvtest::Run({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", Url(server, "http", "/login")});
    EXPECT_EQ(ok.out, "200");
}

TEST_F(HttpServer, OrdinaryDisconnectsAreNotLogged)
{
    Start();
    {
        Conn c(server.port());  // connects and goes away
    }
    {
        Conn c(server.port());
        c.Send("GE");
        // Lingering switched on with a time of zero makes close() drop the connection with a TCP
        // reset.
        linger l{1, 0};  // reset instead of an orderly close
        ::setsockopt(c.fd(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
    auto ok = zvtest::Run({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", Url(server, "http", "/login")});
    EXPECT_EQ(ok.out, "200");
    // A missing log line cannot be waited for, so the server gets a fixed moment to write one.
    // "error:" covers both the "read error:" and "detect error:" lines the other tests look for.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(server.Log().find("error:"), std::string::npos) << server.Log();
}

TEST_F(HttpServer, HeadAndUpgradeOnPost)
{
    Start();
    auto head = zvtest::Run({"curl", "-s", "-I", Url(server, "http", "/index.html")});
    // A HEAD answer carries the length of the body that a GET would return, here index.html as
    // SetUp() wrote it.
    EXPECT_NE(head.out.find("Content-Length: 19"), std::string::npos) << head.out;
    // Upgrade headers on a POST are an ordinary request.
    auto post = zvtest::Run({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-X", "POST", "-H",
                             "Connection: Upgrade", "-H", "Upgrade: websocket", Url(server, "http", "/some/route")});
    // A plain HTTP status, not 101 Switching Protocols, shows that the upgrade was not taken up.
    EXPECT_EQ(post.out, "400");
}
