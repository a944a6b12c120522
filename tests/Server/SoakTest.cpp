// The short soak: twenty clients for two minutes joining and leaving two conferences, half of them
// publishing a camera over UDP, each dropping its connection a few times (abruptly, silently, in the
// middle of a command, or again while logging back on) and restoring it within the grace period,
// while joins race the publishers' announcements.
#include <gtest/gtest.h>

#include "tests/Server/soak/Soak.h"

namespace {

TEST(Soak, TwentyClientsDroppingAndRestoringKeepTheirMedia)
{
    soak::Options options;
    options.clients = 20;
    options.duration = std::chrono::seconds(120);
    const soak::Report report = soak::Run(options);
    ASSERT_TRUE(report.server_started) << report.server_log_tail;
    const std::string summary = report.Summary();
    std::printf("%s", summary.c_str());

    EXPECT_GE(report.restores, 40) << summary;
    EXPECT_EQ(report.failed_restores, 0) << summary;
    EXPECT_EQ(report.lost_conference_places, 0) << summary;
    EXPECT_EQ(report.command_timeouts, 0) << summary;
    EXPECT_EQ(report.media_resets, 0) << summary;  // the address never changes
    EXPECT_EQ(report.slow_announcements, 0) << summary;
    EXPECT_EQ(report.missing_announcements, 0) << summary;
    EXPECT_EQ(report.double_announcements, 0) << summary;
    EXPECT_EQ(report.duplicates, 0u) << summary;
    EXPECT_EQ(report.LostAcrossRestore(), 0) << summary;
    EXPECT_EQ(report.Stalled(), 0) << summary;
    // A media path that a drop or a restore breaks shows as a stalled window (none above); UDP itself
    // drops a few packets when the machine is short of processors (a 2-core run lost 0.22% with
    // every window flowing), so the ratio only has to show that the media flowed.
    EXPECT_GE(report.Delivery(), 0.99) << summary;
    EXPECT_EQ(report.server_exit, 0) << report.server_log_tail;
}

}  // namespace
