// The hub's single sign-on state across a session's life: an exchange abandoned half-way is
// released when the session ends, even though the session never logged on.
#include <memory>

#include <gtest/gtest.h>

#include "hub/Processor.h"
#include "protocol/CmdSsoNegotiate.h"
#include "tests/hub/RunningHub.h"
#include "tests/support/Kdc.h"

using namespace zvtest;

TEST(SsoNegotiation, AnAbandonedExchangeIsReleasedWithItsSession)
{
    Kdc kdc;
    ASSERT_TRUE(kdc.Ok()) << "no KDC for the single sign-on tests: " << kdc.Error();
    ASSERT_FALSE(kdc.AddService("HTTP/localhost").empty()) << kdc.Error();
    ASSERT_FALSE(kdc.AddUser("alice", "alice-pw").empty()) << kdc.Error();
    const std::string cache = kdc.Kinit("alice", "alice-pw");
    ASSERT_FALSE(cache.empty()) << kdc.Error();
    kdc.ExportEnvironment();

    RunningHub running;
    running.Start();
    GssInitiator::Options dce;
    dce.dce = true;
    GssInitiator initiator(kdc, cache, "HTTP/localhost@ZVTEST.LOCAL", dce);
    const auto first = initiator.Step("");
    ASSERT_TRUE(first.ok) << first.error;

    auto session = std::make_shared<RecordingSession>();
    running.hub().SSONegotiate(session, Proto::SSO_NEGOTIATE_REQUEST::Command(1, "", first.token_b64));
    const auto written = session->Written();
    ASSERT_EQ(written.size(), 1u);
    Proto::SSO_NEGOTIATE_RESPONSE::Command answer;
    ASSERT_TRUE(answer.Parse(written[0]));
    EXPECT_EQ(answer.status, Proto::SSO_NEGOTIATE_RESPONSE::SSOStatus::Continue);

    // The connection drops before the second step: nothing of the exchange may outlive it.
    const std::weak_ptr<IWSSession> watch = session;
    running.hub().Logout(session, false);
    session.reset();
    EXPECT_TRUE(watch.expired());
}
