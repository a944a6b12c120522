// The hub's mail hooks and update check in a started hub: the administrator's test mail and a
// queued mail through a real relay, the update check off the work timer's thread.
#include <gtest/gtest.h>

#include "foundation/Text.h"
#include "tests/hub/LogCapture.h"
#include "tests/hub/RunningHub.h"
#include "tests/support/Peers.h"

using namespace std::chrono_literals;
using nlohmann::json;

namespace {

zvtest::RunningHub::Ini MailSettings(int relay_port, const std::string& enabled, const std::string& port)
{
    return {{"Mail",
             {{"Enabled", enabled},
              {"Host", "127.0.0.1"},
              {"Port", std::to_string(relay_port)},
              {"Security", "none"},
              {"FromAddress", "noreply@example.org"},
              {"TimeoutSec", "5"}}},
            {"Network", {{"Address", "zv.example.org"}, {"Port", port}}}};
}

}  // namespace

TEST(NotifyHooks, TestMailAndQueuedMailGoThroughTheRelay)
{
    // The relay comes before the hub because its port goes into the settings. Being declared
    // first, it is also destroyed last, so the hub never outlives the server it sends to.
    zvtest::SmtpRelay relay({});
    zvtest::RunningHub hub;
    // A fatal failure inside a helper ends only that helper, so this macro is needed to stop the
    // test before it uses a hub that did not start.
    ASSERT_NO_FATAL_FAILURE(hub.Start(MailSettings(relay.port(), "1", "8443")));
    ASSERT_TRUE(hub.hub().IsMailEnabled());

    std::string error;
    ASSERT_TRUE(hub.hub().SendTestEmail("admin@example.org", error)) << error;
    ASSERT_TRUE(hub.hub().QueueEmail("bob@example.org", "Приглашение", "текст", "<p>текст</p>", error)) << error;
    // Queued mail is delivered after QueueEmail has returned, hence the wait of up to 30 seconds.
    // The test mail was sent first and is expected at index 0.
    const auto messages = relay.WaitForMessages(2, 30s);
    ASSERT_EQ(messages.size(), 2u);

    EXPECT_EQ(messages[0]["rcpt_tos"], json::array({"admin@example.org"}));
    const auto test_mail = zvtest::ParseMail(Common::fromBase64(messages[0]["data"].get<std::string>()));
    EXPECT_EQ(test_mail["subject"], "Zentrovia: проверка почтового relay");
    EXPECT_EQ(test_mail["text"],
              "Тестовое письмо Zentrovia доставлено. Почтовый relay настроен корректно.\nhttps://zv.example.org:8443");
    EXPECT_EQ(test_mail["html"],
              "<div style=\"font-family:Arial,sans-serif;line-height:1.5\"><h2>Zentrovia</h2><p>Тестовое письмо "
              "доставлено. Почтовый relay настроен корректно.</p><p><a href=\"https://zv.example.org:8443\">Открыть "
              "Zentrovia</a></p></div>");
    const auto queued = zvtest::ParseMail(Common::fromBase64(messages[1]["data"].get<std::string>()));
    EXPECT_EQ(queued["subject"], "Приглашение");
    EXPECT_EQ(queued["html"], "<p>текст</p>");
}

// Two hubs run one after the other against one relay, so the count at the end covers both.
TEST(NotifyHooks, TestMailLinkAndDisabledMail)
{
    zvtest::SmtpRelay relay({});
    {
        zvtest::RunningHub hub;
        ASSERT_NO_FATAL_FAILURE(hub.Start(MailSettings(relay.port(), "1", "443")));
        std::string error;
        ASSERT_TRUE(hub.hub().SendTestEmail("admin@example.org", error)) << error;
        // No wait is needed: a true result from SendTestEmail means that the relay already has the
        // message. at(0) throws if it has not.
        const auto mail = zvtest::ParseMail(Common::fromBase64(relay.Messages().at(0)["data"].get<std::string>()));
        // The link is what follows the first line break of the text; 443 is the default port of
        // https and is left out.
        EXPECT_EQ(mail["text"].get<std::string>().substr(mail["text"].get<std::string>().find('\n') + 1),
                  "https://zv.example.org");
    }
    {
        zvtest::RunningHub hub;
        ASSERT_NO_FATAL_FAILURE(hub.Start(MailSettings(relay.port(), "0", "443")));
        EXPECT_FALSE(hub.hub().IsMailEnabled());
        std::string error;
        EXPECT_FALSE(hub.hub().SendTestEmail("admin@example.org", error));
        EXPECT_EQ(error, "Mail sender is disabled");
        EXPECT_FALSE(hub.hub().QueueEmail("bob@example.org", "s", "t", "", error));
        EXPECT_EQ(error, "Mail sender is disabled");
    }
    // The single message is the first hub's, so the disabled one sent nothing.
    EXPECT_EQ(relay.Messages().size(), 1u);
}

TEST(NotifyHooks, UpdateCheckDoesNotHoldTheCaller)
{
    // A service that accepts connections and then says nothing until the client gives up.
    zvtest::ScriptedPeer silent(json::array({{{"recv_until", "never"}}}));
    // The address is https and the peer never answers, so the client hangs in the TLS handshake
    // until its two seconds are over. That is the time in which the test looks at a check in
    // flight.
    const zvtest::RunningHub::Ini settings = {
        {"Update", {{"ServiceUrl", "https://127.0.0.1:" + std::to_string(silent.port())}, {"TimeoutSec", "2"}}}};
    // Declared outside the block so that the log can be read after the hub is gone.
    zvtest::LogCapture logs;
    {
        zvtest::RunningHub hub;
        ASSERT_NO_FATAL_FAILURE(hub.Start(settings));  // its install report meets the silence first
        // Serves as a count and as an index: connections are numbered from zero, so if one was
        // accepted earlier, the check's own connection is number 1.
        const size_t before = silent.Accepted();
        hub.hub().CheckUpdates();
        ASSERT_TRUE(silent.WaitForAccepted(before + 1, 10s));
        // The caller is back while the check still waits for the service.
        for (const auto& e : silent.Events())
            EXPECT_FALSE(e["conn"] == before && e.contains("eof")) << e.dump();
        hub.hub().CheckUpdates();  // one check at a time: this one is not started
        EXPECT_EQ(silent.Accepted(), before + 1);
    }  // the hub waits for the check in flight
    // Checked after the block because the hub's destruction waits for the check, and the timeout
    // is logged by then.
    EXPECT_TRUE(logs.Has("HttpsImplDirect :: handshake error: (v: 110, m:Connection timed out)"))
        << zvtest::Dump(logs.Lines());

    // Switched off, nothing is asked.
    auto off_settings = settings;
    off_settings["Update"]["DisableCheck"] = "1";
    zvtest::RunningHub off;
    ASSERT_NO_FATAL_FAILURE(off.Start(off_settings));
    // Taken after the start, so that a connection made while starting is not held against the
    // check.
    const size_t before = silent.Accepted();
    off.hub().CheckUpdates();
    EXPECT_TRUE(logs.Has("Processor::CheckUpdates :: update check disabled"));
    EXPECT_EQ(silent.Accepted(), before);
}
