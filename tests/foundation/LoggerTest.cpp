#include "foundation/Logger.h"

#include <algorithm>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include "foundation/Log.h"
#include "tests/foundation/Child.h"
#include "tests/support/TempDir.h"

namespace fs = std::filesystem;
using zvtest::ReadFile;
using zvtest::RunChild;
using zvtest::TempDir;

namespace {

// In a child: creates the loggers, writes one line per level through each, and reports through
// the exit code whether both loggers exist with the given level.
int LogOneOfEach(const std::string& file, int level)
{
    Common::CreateLogger(file, level);
    auto system = spdlog::get("System");
    auto error = spdlog::get("Error");
    if (!system || !error)
        return 10;
    if (system->level() != level || error->level() != level)
        return 11;
    for (int lv = 0; lv <= 5; ++lv) {
        system->log(static_cast<spdlog::level::level_enum>(lv), "system-at-{}", lv);
        error->log(static_cast<spdlog::level::level_enum>(lv), "error-at-{}", lv);
    }
    system->flush();
    return 0;
}

TEST(Logger, BothLoggersWriteFileAndConsoleAtTheConfiguredLevel)
{
    struct Case {
        int level;
        int lowestShown;  // 6: nothing
    } cases[] = {{0, 0}, {2, 2}, {5, 5}, {6, 6}};
    for (const auto& c : cases) {
        TempDir dir;
        const auto file = (dir / "zvserver.log").string();
        const auto r = RunChild([&] { return LogOneOfEach(file, c.level); });
        ASSERT_EQ(r.code, 0) << "level " << c.level << r.err;
        const std::string text = ReadFile(file);
        for (int lv = 0; lv <= 5; ++lv) {
            const bool shown = lv >= c.lowestShown;
            for (const char* name : {"system", "error"}) {
                const std::string line = std::string(name) + "-at-" + std::to_string(lv);
                EXPECT_EQ(text.find(line) != std::string::npos, shown) << "file, level " << c.level << ": " << line;
                EXPECT_EQ(r.out.find(line) != std::string::npos, shown) << "console, level " << c.level << ": " << line;
            }
        }
        if (c.level == 2) {
            // The library's default layout: time stamp, logger name, level, message.
            EXPECT_NE(text.find("] [System] [info] system-at-2"), std::string::npos) << text;
            EXPECT_NE(text.find("] [Error] [critical] error-at-5"), std::string::npos) << text;
        }
        EXPECT_EQ(r.err, "");
    }
}

TEST(Logger, ControlCharactersInMessagesAreEscapedSoNoLineCanBeForged)
{
    struct Case {
        std::string text, shown;
    } cases[] = {
        {"plain text, tab-free", "plain text, tab-free"},
        {"x\r\n[2030-01-01 00:00:00.000] [System] [info] forged", "x\\x0d\\x0a[2030-01-01 00:00:00.000] [System] [info] forged"},
        {"bell\a esc\x1b[31m del\x7f tab\t nul" + std::string(1, '\0') + "!", "bell\\x07 esc\\x1b[31m del\\x7f tab\\x09 nul\\x00!"},
        // C1 controls as UTF-8 (NEL, CSI) and bytes that are no UTF-8 (a lone CSI, a cut
        // sequence) are escaped; other UTF-8 stays as it is.
        {"nel\xc2\x85 csi\xc2\x9b \xc2\xa0 \xd0\x96 \x9b \xc2", "nel\\xc2\\x85 csi\\xc2\\x9b \xc2\xa0 \xd0\x96 \\x9b \\xc2"},
        // Valid UTF-8 at the edges: U+00A0, U+07FF, U+0800, U+FFFF, U+10000, U+10FFFF.
        {"\xc2\xa0|\xdf\xbf|\xe0\xa0\x80|\xef\xbf\xbf|\xf0\x90\x80\x80|\xf4\x8f\xbf\xbf| \u0422\u0435\u0441\u0442 \u20ac \U0001F600",
         "\xc2\xa0|\xdf\xbf|\xe0\xa0\x80|\xef\xbf\xbf|\xf0\x90\x80\x80|\xf4\x8f\xbf\xbf| \u0422\u0435\u0441\u0442 \u20ac \U0001F600"},
        // No UTF-8: stray continuation and Latin-1 bytes, overlong forms, a surrogate, beyond
        // U+10FFFF, bytes that never lead, sequences cut short by ASCII or by the end.
        {"\x80|\xbf|\x85|\xe9t\xe9|\xc0\xaf|\xc1\xbf|\xe0\x9f\xbf|\xf0\x8f\xbf\xbf|\xed\xa0\x80|"
         "\xf4\x90\x80\x80|\xf5|\xff|\xe2\x82" "A|\xf0\x9f\x98",
         "\\x80|\\xbf|\\x85|\\xe9t\\xe9|\\xc0\\xaf|\\xc1\\xbf|\\xe0\\x9f\\xbf|\\xf0\\x8f\\xbf\\xbf|\\xed\\xa0\\x80|"
         "\\xf4\\x90\\x80\\x80|\\xf5|\\xff|\\xe2\\x82A|\\xf0\\x9f\\x98"},
        {"back\\slash \\x0a stays", "back\\slash \\x0a stays"},
    };
    TempDir dir;
    const auto file = (dir / "zvserver.log").string();
    const auto r = RunChild([&] {
        Common::CreateLogger(file, 2);
        for (const auto& c : cases)
            Common::ErrorLog()->warn("case <{}>", c.text);
        Common::ErrorLog()->flush();
        return 0;
    });
    ASSERT_EQ(r.code, 0) << r.err;
    const std::string file_text = ReadFile(file);
    for (const std::string* text_of : {&file_text, &r.out}) {
        const std::string& text = *text_of;
        for (const auto& c : cases)
            EXPECT_NE(text.find("] [Error] [warning] case <" + c.shown + ">\n"), std::string::npos) << c.shown << "\n" << text;
        // One line per message, each with its own time stamp.
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), static_cast<long>(std::size(cases)));
        EXPECT_EQ(text.find("\n[2030-"), std::string::npos);
    }
}

TEST(Logger, UnwritableFileGivesConsoleOnlyWithoutMessage)
{
    TempDir dir;
    // A directory that does not exist: not created.
    const auto missingDir = (dir / "nodir" / "zvserver.log").string();
    auto r = RunChild([&] { return LogOneOfEach(missingDir, 2); });
    EXPECT_EQ(r.code, 0);
    EXPECT_NE(r.out.find("system-at-2"), std::string::npos);
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(fs::exists(dir / "nodir"));

    // An existing read-only file, for an unprivileged process.
    fs::permissions(dir.path(), fs::perms(0755));
    const auto readOnly = dir / "ro.log";
    zvtest::WriteFile(readOnly, "old\n");
    fs::permissions(readOnly, fs::perms(0444));
    r = RunChild([&] { return LogOneOfEach(readOnly.string(), 2); }, true);
    EXPECT_EQ(r.code, 0);
    EXPECT_NE(r.out.find("error-at-3"), std::string::npos);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(ReadFile(readOnly), "old\n");

    // An empty name: console only.
    r = RunChild([&] { return LogOneOfEach("", 4); });
    EXPECT_EQ(r.code, 0);
    EXPECT_NE(r.out.find("system-at-4"), std::string::npos);
}

TEST(Logger, FailuresAreReportedOnStandardError)
{
    TempDir dir;
    // The check passes for a directory in a writable directory, but the file cannot be opened.
    fs::create_directory(dir / "isdir");
    auto r = RunChild([&] {
        Common::CreateLogger((dir / "isdir").string(), 2);
        return spdlog::get("System") || spdlog::get("Error") ? 1 : 0;
    });
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.err.rfind("Log initialization failed: ", 0), 0u) << r.err;

    // A second call fails on the taken names; the first loggers stay.
    r = RunChild([&] {
        Common::CreateLogger("", 2);
        Common::CreateLogger("", 0);
        return spdlog::get("System") && spdlog::get("System")->level() == spdlog::level::info ? 0 : 1;
    });
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.err.rfind("Log initialization failed: ", 0), 0u) << r.err;
}

TEST(Logger, RotatesAtFiveMiBKeepingThreeOlderFiles)
{
    TempDir dir;
    const auto file = (dir / "zvserver.log").string();
    const auto r = RunChild([&] {
        Common::CreateLogger(file, 2);
        const std::string chunk(64 * 1024, 'x');
        auto log = Common::SystemLog();
        for (int i = 0; i < 400; ++i)  // about 25 MiB
            log->info("{} {}", i, chunk);
        log->flush();
        return 0;
    });
    ASSERT_EQ(r.code, 0) << r.err;
    for (const char* name : {"zvserver.log", "zvserver.1.log", "zvserver.2.log", "zvserver.3.log"}) {
        ASSERT_TRUE(fs::exists(dir / name)) << name;
        EXPECT_LE(fs::file_size(dir / name), 5242880u) << name;
    }
    EXPECT_GT(fs::file_size(dir / "zvserver.1.log"), 5u * 1024 * 1024 - 70 * 1024);
    EXPECT_FALSE(fs::exists(dir / "zvserver.4.log"));
    // The newest lines are in the current file.
    EXPECT_NE(ReadFile(dir / "zvserver.log").find("] [System] [info] 399 "), std::string::npos);
}

TEST(Logger, CheckAllowFileWrite)
{
    TempDir dir;
    fs::permissions(dir.path(), fs::perms(0755));
    zvtest::WriteFile(dir / "writable.log", "");
    zvtest::WriteFile(dir / "readonly.log", "");
    fs::permissions(dir / "readonly.log", fs::perms(0444));
    fs::create_directory(dir / "sub");

    EXPECT_TRUE(Common::CheckAllowFileWrite((dir / "writable.log").string()));
    EXPECT_TRUE(Common::CheckAllowFileWrite((dir / "new.log").string()));
    EXPECT_TRUE(Common::CheckAllowFileWrite((dir / "sub").string()));  // a directory: its parent counts
    EXPECT_FALSE(Common::CheckAllowFileWrite((dir / "missing" / "new.log").string()));
    EXPECT_FALSE(fs::exists(dir / "new.log"));  // the check creates nothing

    // Unprivileged: a read-only file, and (when the test runs as root) a directory of root's.
    const bool root = ::geteuid() == 0;
    const auto r = RunChild(
        [&] {
            if (Common::CheckAllowFileWrite((dir / "readonly.log").string()))
                return 1;
            if (root && Common::CheckAllowFileWrite((dir / "another.log").string()))
                return 2;
            return 0;
        },
        true);
    EXPECT_EQ(r.code, 0);
}

}  // namespace
