// Web Push end to end: a call to a user without an open client reaches that user's push service
// (a local HTTPS service trusted through SSL_CERT_FILE); the payload is decrypted and the token
// verified by independent npm implementations.
#include "tests/Server/ConferenceTestSupport.h"
#include "tests/support/Peers.h"
#include "tests/support/WebPushPeers.h"

namespace {

using namespace conftest;

class PushOffline : public ConferenceServer {};

TEST_F(PushOffline, CallToAnOfflineUserReachesItsPushService)
{
    PushPeer push;
    UsePush(push, {{"Subject", "mailto:ops@example.org"}});
    const auto& keys = push.keys;
    const auto& service = push.service;
    Sql("insert into push_subscriptions (client_id, endpoint, p256dh, auth, permission, updated_at) values (2, '" +
        service.Endpoint("/bob") + "', '" + keys.p256dh() + "', '" + keys.auth() + "', 'granted', 0)");
    Start();
    auto alice = Logon("alice");

    const auto answer = alice->Do(json{{"call_request", {{"name", "Bob"}, {"type", 1}}}});
    ASSERT_EQ(Names(answer), std::vector<std::string>{"call_response"});
    EXPECT_EQ(answer[0]["call_response"]["id"], 2);
    EXPECT_EQ(answer[0]["call_response"]["type"], 2);
    EXPECT_EQ(answer[0]["call_response"]["time_limit"], 1);

    const auto requests = service.WaitForRequests(1, 30s);
    ASSERT_EQ(requests.size(), 1u) << server.Log();
    EXPECT_EQ(requests[0]["path"], "/bob");
    const auto checked = zvtest::VerifyPushRequest(keys, requests[0]);
    EXPECT_EQ(checked["payload"],
              R"({"body":"Alice звонит вам","client_id":2,"title":"Входящий звонок","type":"call","url":"/"})");
    EXPECT_EQ(checked["claims"]["aud"], "https://127.0.0.1:" + std::to_string(service.port()));
    EXPECT_EQ(checked["claims"]["sub"], "mailto:ops@example.org");
    EXPECT_TRUE(server.WaitLog("PushNotificationSender HTTP response (status: 201"));
}

}  // namespace
