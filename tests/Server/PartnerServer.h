#pragma once
// The real server with the partner integration switched on: user accounts for two partners and
// two participants, service accounts in its integration database, webhook receivers trusted
// through a test CA, and curl for the partner API.
#include <ctime>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/Server/AccountServer.h"
#include "tests/support/Peers.h"

namespace zvtest {

struct PartnerAnswer {
    int status = 0;
    nlohmann::json body;  // null when the body is not JSON
    std::string text;
};

class PartnerServer {
public:
    static constexpr const char* kNodeToken = "partner-node-token";

    // Call from SetUp (uses ASSERT). `setup_sql` runs on the main database before the start.
    // Webhooks may reach the tests' loopback receivers unless `private_targets` is false.
    void Start(const std::string& setup_sql = "", bool private_targets = true)
    {
        running.server.ini()["CAN"]["ServiceToken"] = kNodeToken;
        running.server.env()["ZV_INTEGRATION_ENABLED"] = "1";
        running.server.env()["ZV_ALLOW_PRIVATE_TARGETS"] = private_targets ? "1" : "0";
        running.server.env()["SSL_CERT_FILE"] = pki.ca;
        running.server.ini()["Integration"]["PublicUrl"] = "https://lessons.example.org/";
        ASSERT_NO_FATAL_FAILURE(running.Start({{"lms", "lms-pw", "LMS"},
                                               {"other", "other-pw", "Other LMS"},
                                               {"teacher", "teacher-pw", "Teacher"},
                                               {"pupil", "pupil-pw", "Pupil"},
                                               {"recbot", "recbot-pw", "Recorder"}},
                                              setup_sql));
        ASSERT_TRUE(running.server.WaitLog("Partner integration enabled (db: " + IntegrationDb() + ")"));
        const auto now = std::to_string(std::time(nullptr));
        for (const auto& [name, login] : {std::pair{"lms", "lms"}, std::pair{"other-lms", "other"}})
            Sqlite(IntegrationDb(), std::string("insert into service_accounts(name, client_id, secret_hash, scopes, "
                                                "created_at) values ('") +
                                        name + "', " + std::to_string(running.IdOf(login)) + ", 'plain:" + name +
                                        "-secret-1', '[\"integration:rooms\",\"blob\"]', " + now + ")");
    }

    std::string IntegrationDb() const { return (running.server.dir() / "db" / "integration.db").string(); }

    // `from`: a loopback address of this machine the request leaves from (the default when empty).
    PartnerAnswer Call(const std::string& method, const std::string& path, const std::string& token = "",
                       const std::string& body = "", const std::string& from = "")
    {
        std::vector<std::string> argv = {"curl", "-s", "--path-as-is", "-o", "-", "-w", "\n%{http_code}", "-X",
                                         method};
        if (!from.empty())
            argv.insert(argv.end(), {"--interface", from});
        if (!token.empty())
            argv.insert(argv.end(), {"-H", "Authorization: Bearer " + token});
        if (!body.empty())
            argv.insert(argv.end(), {"--data-binary", body});
        argv.push_back("http://127.0.0.1:" + std::to_string(running.server.port()) + "/api/v1/" + path);
        const auto r = Run(argv);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        PartnerAnswer a;
        const size_t cut = r.out.rfind('\n');
        if (cut == std::string::npos)
            return a;
        a.text = r.out.substr(0, cut);
        a.status = std::atoi(r.out.c_str() + cut + 1);
        a.body = nlohmann::json::parse(a.text, nullptr, false);
        if (a.body.is_discarded())
            a.body = nullptr;
        return a;
    }

    // A service token of the account ("lms" or "other-lms").
    std::string Token(const std::string& account)
    {
        const auto a = Call("POST", "integration/auth/token", "",
                            nlohmann::json{{"service_account", account}, {"client_secret", account + "-secret-1"}}
                                .dump());
        EXPECT_EQ(a.status, 200) << a.text;
        return a.body.is_object() ? a.body.value("access_token", std::string()) : std::string();
    }

    TestPki pki;
    AccountServer running;
};

}  // namespace zvtest
