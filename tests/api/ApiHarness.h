/*
 * Starts one curl process per request against a running server and ties that to a gtest fixture.
 * SetUp configures and starts the server, gives the accounts their rights by SQL, and then creates
 * the Client for the server's port. Tests log accounts on over WebSocket, and the access token
 * from the logon reply becomes the bearer token of later calls. Bodies fetched through Call are
 * collected and checked with Python when the Client is destroyed, which TearDown does before it
 * drops the sessions and stops the server.
 */
#pragma once
// The administration API of a real server called with curl, and a fixture with five accounts of
// different rights (their control sessions give the access tokens).
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

#include "tests/Server/AccountServer.h"

namespace apitest {

using nlohmann::json;
using namespace std::chrono_literals;

// A status of 0 means no HTTP status could be read from curl's output, so a failed call cannot
// pass for a real answer.
struct Answer {
    int status = 0;
    std::string body;
};

// curl against one server; every body is kept for the JSON check at the end.
class Client {
public:
    explicit Client(int port) : port_(port) {}
    ~Client() { EXPECT_TRUE(AllValidJson()); }

    Answer Call(const std::string& method, const std::string& path, const std::string& token = "",
                const std::string& body = "")
    {
        Answer a = Raw(method, path, token, body);
        bodies_.push_back(method + " " + path + "\n" + a.body);
        return a;
    }
    // A call whose body need not be JSON.
    Answer Raw(const std::string& method, const std::string& path, const std::string& token = "",
               const std::string& body = "")
    {
        std::vector<std::string> argv = {"curl", "-s", "--path-as-is", "-o", "-", "-w", "\n%{http_code}",
                                         "-X", method};
        if (!token.empty()) {
            argv.push_back("-H");
            argv.push_back("Authorization: Bearer " + token);
        }
        if (method == "POST") {
            argv.push_back("--data-binary");
            argv.push_back(body);
        }
        argv.push_back("http://127.0.0.1:" + std::to_string(port_) + path);
        const auto r = zvtest::Run(argv);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        Answer a;
        // The last newline is the one -w wrote before the status, so newlines inside the body
        // survive. For "{}\n200" the cut is at 2, which gives the body "{}" and the status 200.
        const size_t cut = r.out.rfind('\n');
        if (cut == std::string::npos)
            return a;
        a.body = r.out.substr(0, cut);
        a.status = std::atoi(r.out.c_str() + cut + 1);
        return a;
    }
    Answer Get(const std::string& path, const std::string& token = "") { return Call("GET", path, token); }
    Answer Post(const std::string& path, const std::string& token, const std::string& body)
    {
        return Call("POST", path, token, body);
    }

    // Every body parses with python's json module.
    bool AllValidJson() const
    {
        // Dumping each record as a JSON string escapes its newlines, so one record takes one input
        // line. The script splits it at the first newline, between request and body, and stops at
        // the first body that does not parse.
        std::string input;
        for (const auto& b : bodies_)
            input += json(b).dump() + "\n";
        const auto r = zvtest::Run({"python3", "-c",
                                    "import json,sys\n"
                                    "for line in sys.stdin:\n"
                                    "    request, body = json.loads(line).split('\\n', 1)\n"
                                    "    try:\n"
                                    "        json.loads(body)\n"
                                    "    except ValueError:\n"
                                    "        sys.exit('not JSON: ' + request + ': ' + body)\n"},
                                   input);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        return r.exit_code == 0;
    }

private:
    int port_;
    std::vector<std::string> bodies_;
};

constexpr const char* kCanToken = "api-test-can-token";
// Single bits except for the owner: kOwner is bit 20 plus bit 0, kAdmin bit 21, kPlain bit 0 and
// kRecorder bit 23.
constexpr std::uint32_t kOwner = 0x100001, kAdmin = 0x200000, kPlain = 0x1, kRecorder = 0x800000;

class Api : public ::testing::Test {
protected:
    void SetUp() override
    {
        running_.server.ini()["CAN"]["ServiceToken"] = kCanToken;
        running_.Start({{"owner", "owner-pw", "Owner"},
                        {"admin", "admin-pw", "Admin"},
                        {"plain", "plain-pw", "Plain"},
                        {"zero", "zero-pw", "Zero"},
                        {"rec", "rec-pw", "Rec"}},
                       "update clients set grants = " + std::to_string(kOwner) + " where login = 'owner';"
                       "update clients set grants = " + std::to_string(kAdmin) + " where login = 'admin';"
                       "update clients set grants = " + std::to_string(kPlain) + " where login = 'plain';"
                       "update clients set grants = 0 where login = 'zero';"
                       "update clients set grants = " + std::to_string(kRecorder) + " where login = 'rec';" +
                           extra_sql_);
        http_ = std::make_unique<Client>(running_.server.port());
    }
    void TearDown() override
    {
        // Destroying the client runs the JSON check. The sessions are closed next, so the server
        // stops without the test's connections and must exit with 0.
        http_.reset();
        sessions_.clear();
        EXPECT_EQ(running_.server.Stop(), 0);
    }

    // Works for accounts whose password is the login plus "-pw". Each call opens a further session
    // that stays connected until TearDown, so the account counts as online and sessions_.back() is
    // the latest one.
    std::string Token(const std::string& login)
    {
        Proto::CONNECT_RESPONSE::Command reply;
        sessions_.push_back(running_.Logon(login, login + "-pw", reply));
        EXPECT_EQ(reply.result, Proto::CONNECT_RESPONSE::Result::Success) << login;
        return reply.access_token;
    }

    std::string Sql(const std::string& sql) { return zvtest::Sqlite(running_.Main(), sql); }

    zvtest::AccountServer running_;
    // A derived fixture must fill this before it calls Api::SetUp, which appends it after the
    // statements that set the rights.
    std::string extra_sql_;
    std::unique_ptr<Client> http_;
    std::vector<std::unique_ptr<zvtest::WsClient>> sessions_;
};

}  // namespace apitest
