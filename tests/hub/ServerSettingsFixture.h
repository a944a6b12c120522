#pragma once
// A started hub with a configuration file of its own and a clean environment, for the server
// settings document and its saving (shared by the settings tests and their concurrency test).
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/hub/LogCapture.h"
#include "tests/hub/RunningHub.h"
#include "tests/support/Peers.h"

namespace hubtest {

// Every variable a save removes, cleared for the test and put back afterwards.
struct CleanEnvironment {
    std::vector<std::unique_ptr<zvtest::ScopedEnv>> vars;
    CleanEnvironment()
    {
        for (const char* name :
             {"ZV_ADDR", "ZV_BIND_ADDR", "ZV_PORT", "ZV_IPv6", "ZV_DISABLE_UPDATE_CHECK", "ZV_TRANSLATOR_START_PORT",
              "ZV_TRANSLATORS_COUNT", "ZV_MAX_OUTPUT_BITRATE", "ZV_RECORD_ENABLED", "ZV_RECORD_PATH", "ZV_RECORD_MP3",
              "ZV_CERT", "ZV_PRIVKEY", "ZV_WEBRTC_BIND_ADDRESS", "ZV_WEBRTC_ADVERTISE_ADDRESS",
              "ZV_WEBRTC_PORT_RANGE_BEGIN", "ZV_WEBRTC_PORT_RANGE_END", "ZV_STORAGE_TYPE", "ZV_STORAGE_ROOT",
              "ZV_STORAGE_MAX_OBJECT_SIZE", "ZV_STORAGE_MAX_CHUNK_SIZE", "ZV_STORAGE_PENDING_UPLOAD_TTL_SEC",
              "ZV_STORAGE_ORPHAN_UPLOAD_TTL_SEC", "ZV_PUSH_ENABLED", "ZV_PUSH_TTL", "ZV_PUSH_SUBJECT",
              "ZV_PUSH_VAPID_PUBLIC_KEY", "ZV_PUSH_VAPID_PRIVATE_KEY", "ZV_MAIL_ENABLED", "ZV_MAIL_HOST",
              "ZV_MAIL_PORT", "ZV_MAIL_SECURITY", "ZV_MAIL_VERIFY_TLS", "ZV_MAIL_USERNAME", "ZV_MAIL_PASSWORD",
              "ZV_MAIL_FROM_ADDRESS", "ZV_MAIL_FROM_NAME", "ZV_MAIL_TIMEOUT_SEC", "ZV_MAIL_MAX_QUEUE_SIZE",
              "ZV_MAIL_RESET_TOKEN_TTL_SEC", "ZV_IP", "ZV_SERVER_URL"})
            vars.push_back(std::make_unique<zvtest::ScopedEnv>(name, std::nullopt));
    }
};

// The translators on a port of their own, so hubs run side by side.
inline zvtest::RunningHub::Ini Settings(int relay_port)
{
    return {
        {"Network", {{"Address", "zv.example.org"}, {"Port", "443"}}},
        {"Translator", {{"StartPort", std::to_string(relay_port)}, {"Count", "1"}}},
        {"Mail", {{"Password", "relay-secret"}, {"Username", "mailer"}, {"Host", "smtp.example.org"}}},
        {"Push", {{"VapidPrivateKey", "vapid-private"}, {"VapidPublicKey", "vapid-public"}}},
        {"Storage", {{"MaxChunkSize", "2048"}}},
    };
}

inline void Organisation(const std::string& main_db)
{
    zvtest::Sqlite(main_db, "delete from enterprise where key in ('name','id','email'); insert into enterprise "
                            "(key, value) values ('name','Acme'),('id','srv-1'),('email','admin@acme.example')");
}

class ServerSettings : public ::testing::Test {
protected:
    void Start() { ASSERT_NO_FATAL_FAILURE(hub_.Start(Settings(relay_port_), Organisation)); }
    std::string Conf() const { return (hub_.dir() / "hub.conf").string(); }
    nlohmann::json Document() { return nlohmann::json::parse(hub_.hub().GetAdminServerSettings()); }

    CleanEnvironment env_;
    int relay_port_ = zvtest::FreePort(true);
    zvtest::RunningHub hub_;
    zvtest::LogCapture logs_;
};

}  // namespace hubtest
