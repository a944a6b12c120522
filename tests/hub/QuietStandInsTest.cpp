// What must not fill the logs: client texts that no command matches, and operations whose
// subsystem is not built yet, called at every logon of every client.
#include <memory>

#include <gtest/gtest.h>

#include "tests/hub/LogCapture.h"
#include "tests/hub/RunningHub.h"

using namespace zvtest;

namespace {

TEST(QuietHub, UnmatchedClientTextsAndStandInsWriteNoLogLine)
{
    LogCapture log;
    RunningHub running;
    running.Start();
    log.Clear();
    auto session = std::make_shared<RecordingSession>();
    for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(running.hub().HandleClientDiagnosticCommand(session, "ping"));
        running.hub().ConferencesList(session);
        running.hub().GroupList(session);
    }
    EXPECT_EQ(log.Count("not implemented"), 0u);
    EXPECT_EQ(log.Count("HandleClientDiagnosticCommand"), 0u);
}

}  // namespace
