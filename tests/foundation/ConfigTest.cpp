#include "foundation/Config.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/SettingKeys.h"
#include "tests/support/Process.h"
#include "tests/support/TempDir.h"

namespace fs = std::filesystem;
using zvtest::ReadFile;
using zvtest::TempDir;
using zvtest::WriteFile;

namespace {

fs::path DataFile(const std::string& name)
{
    return zvtest::SourceDir() / "tests/foundation/data" / name;
}

// Installs a store for one test and drops it afterwards (writing nothing more).
class ConfigTest : public ::testing::Test {
protected:
    void TearDown() override { kiv::config::use_ini_file((dir / "unused.ini").string()); }

    std::string CopyOf(const std::string& name)
    {
        const auto target = dir / name;
        fs::copy_file(DataFile(name), target, fs::copy_options::overwrite_existing);
        return target.string();
    }

    TempDir dir;
};

TEST_F(ConfigTest, LoadsTheGoldenFileByTheLineRules)
{
    ASSERT_TRUE(kiv::config::use_ini_file(CopyOf("config_input.ini")));
    using namespace kiv::config;

    // Keys before the first section are readable under the empty section.
    EXPECT_EQ(get_string("", "TopKey", "-"), "before any section");
    // A leading zero still makes an integer; the text stays as written.
    EXPECT_EQ(get_int("Network", "Port", 0), 443);
    EXPECT_EQ(get_string("Network", "Port", ""), "0443");
    EXPECT_EQ(get_int("Network", "MaxQueueSize", 0), 100);
    EXPECT_EQ(get_int("User", "Zeros", 0), 1);
    // Signs and decimal points make texts: get_int gives the default.
    for (const char* key : {"Level", "Plus", "Ratio"})
        EXPECT_EQ(get_int("User", key, 7), 7) << key;
    EXPECT_EQ(get_string("User", "Level", ""), "-2");
    EXPECT_EQ(get_string("User", "Ratio", ""), "1.5");
    // Case-sensitive keys, trimmed values, ';' cutting a value.
    EXPECT_EQ(get_string("User", "name", ""), "lower case key");
    EXPECT_EQ(get_string("User", "Name", ""), "Upper case key");
    EXPECT_EQ(get_string("Auth", "Spaced", ""), "a b  c");
    EXPECT_EQ(get_string("Auth", "Empty", "default"), "");
    EXPECT_EQ(get_string("Network", "Password", ""), "abc");
    EXPECT_EQ(get_string("Network", "Mode", ""), "b");
    // A bracketed value opens a section: "Address" does not exist, "Inside" is under "::1".
    EXPECT_EQ(get_string("Network", "Address", "none"), "none");
    EXPECT_EQ(get_string("::1", "Inside", ""), "value");
    EXPECT_EQ(get_string("Network", "Inside", "none"), "none");
    // Lookups are exact: no trimming or case folding of the arguments.
    EXPECT_EQ(get_int("network", "Port", -5), -5);
    EXPECT_EQ(get_int("Network", " Port", -5), -5);
    EXPECT_EQ(get_error().code, 0);
}

TEST_F(ConfigTest, WritesBackSortedAndNormalised)
{
    const auto path = CopyOf("config_input.ini");
    ASSERT_TRUE(kiv::config::use_ini_file(path));
    // Deleting a missing entry still counts as a change.
    kiv::config::delete_value("Nope", "Missing");
    ASSERT_TRUE(kiv::config::flush());
    EXPECT_EQ(ReadFile(path), ReadFile(DataFile("config_written.ini")));

    // Reading the written file again gives the same file.
    ASSERT_TRUE(kiv::config::use_ini_file(path));
    kiv::config::delete_value("Nope", "Missing");
    ASSERT_TRUE(kiv::config::flush());
    EXPECT_EQ(ReadFile(path), ReadFile(DataFile("config_written.ini")));
}

TEST_F(ConfigTest, OverflowStopsTheLoadWithCode2)
{
    EXPECT_FALSE(kiv::config::use_ini_file(CopyOf("config_overflow.ini")));
    const auto err = kiv::config::get_error();
    EXPECT_EQ(err.code, 2);
    EXPECT_EQ(err.source, "config_impl_ini::load_values()");
    EXPECT_EQ(err.message, "std::out_of_range::what(): stoll");
    // The store is installed with what was read before the bad line.
    EXPECT_EQ(kiv::config::get_int("Limits", "Before", 0), 1);
    EXPECT_EQ(kiv::config::get_int("Limits", "After", 0), 0);
    EXPECT_EQ(kiv::config::get_int("Later", "Key", 0), 0);
}

TEST_F(ConfigTest, MissingAndUnreadableFiles)
{
    const auto missing = (dir / "new.ini").string();
    EXPECT_TRUE(kiv::config::use_ini_file(missing));
    EXPECT_EQ(kiv::config::get_int("A", "B", 9), 9);
    EXPECT_FALSE(fs::exists(missing));  // nothing written while unchanged
    EXPECT_TRUE(kiv::config::flush());
    EXPECT_FALSE(fs::exists(missing));
    kiv::config::set_int("A", "B", 5);
    EXPECT_TRUE(kiv::config::flush());
    EXPECT_EQ(ReadFile(missing), "[A]\nB = 5\n");

    // Something that exists but cannot be read as a file.
    fs::create_directory(dir / "adir");
    EXPECT_FALSE(kiv::config::use_ini_file((dir / "adir").string()));
    const auto err = kiv::config::get_error();
    EXPECT_EQ(err.code, 1);
    EXPECT_EQ(err.source, "config_impl_ini::load_values()");
    EXPECT_EQ(err.message, "Error opening config file: " + (dir / "adir").string());
}

TEST_F(ConfigTest, SettersAndGetters)
{
    ASSERT_TRUE(kiv::config::use_ini_file((dir / "s.ini").string()));
    using namespace kiv::config;
    set_int("S", "Fresh", 3);
    EXPECT_EQ(get_string("S", "Fresh", "default"), "");  // a new integer entry has no text
    set_string("S", "Text", "42");
    EXPECT_EQ(get_int("S", "Text", -1), -1);  // texts are integers only when read from the file
    set_int64("S", "Big", (int64_t{1} << 32) + 5);
    EXPECT_EQ(get_int("S", "Big", 0), 5);
    EXPECT_EQ(get_int64("S", "Big", 0), (int64_t{1} << 32) + 5);
    set_int64("S", "Negative", -12);
    delete_value("S", "Fresh");
    EXPECT_EQ(get_int("S", "Fresh", 8), 8);
    delete_key("S");  // does nothing
    ASSERT_TRUE(flush());
    EXPECT_EQ(ReadFile(dir / "s.ini"), "[S]\nBig = 4294967301\nNegative = -12\nText = 42\n");
}

TEST(ConfigWithoutStore, ReadsGiveMinusOneAndEmptyWritesNothing)
{
    // Needs a process in which no store was ever installed: the test runs itself again.
    if (std::getenv("ZV_CONFIG_NO_STORE") == nullptr) {
        const auto r = zvtest::Run({"/proc/self/exe", "--gtest_filter=ConfigWithoutStore.*"}, {},
                                   std::chrono::seconds(60), {{"ZV_CONFIG_NO_STORE", "1"}});
        EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
        return;
    }
    using namespace kiv::config;
    set_int("x", "y", 3);
    set_string("x", "z", "t");
    EXPECT_EQ(get_int("x", "y", 5), -1);
    EXPECT_EQ(get_int64("x", "y", 5), -1);
    EXPECT_EQ(get_string("x", "z", "d"), "");
    EXPECT_EQ(get_error().code, 0);
    EXPECT_TRUE(flush());
}

TEST_F(ConfigTest, ReleaseWritesAChangedStore)
{
    const auto path = (dir / "r.ini").string();
    WriteFile(path, "[A]\nKeep = 1 ; why\n");
    ASSERT_TRUE(kiv::config::use_ini_file(path));
    kiv::config::set_string("B", "New", "x");
    // Replacing the store releases the old one, which writes its file.
    ASSERT_TRUE(kiv::config::use_ini_file((dir / "other.ini").string()));
    EXPECT_EQ(ReadFile(path), "[A]\nKeep = 1 ; why\n\n[B]\nNew = x\n");
}

TEST_F(ConfigTest, FlushReplacesTheFileAtomicallyKeepingModeAndLinks)
{
    const auto real = dir / "real.ini";
    const auto link = dir / "link.ini";
    WriteFile(real, "[A]\nK = 1\n");
    fs::permissions(real, fs::perms(0640));
    fs::create_symlink(real, link);
    struct stat before{};
    ASSERT_EQ(::stat(real.c_str(), &before), 0);

    ASSERT_TRUE(kiv::config::use_ini_file(link.string()));
    kiv::config::set_int("A", "K", 2);
    ASSERT_TRUE(kiv::config::flush());

    struct stat after{};
    ASSERT_EQ(::stat(real.c_str(), &after), 0);
    EXPECT_NE(after.st_ino, before.st_ino);  // a new file renamed into place, not rewritten
    EXPECT_EQ(after.st_mode & 07777, 0640u);
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(ReadFile(real), "[A]\nK = 2\n");
    // No temporary file is left behind.
    int files = 0;
    for (const auto& e : fs::directory_iterator(dir.path()))
        files += e.is_symlink() ? 0 : 1;
    EXPECT_EQ(files, 1);
}

TEST_F(ConfigTest, WriteMergesOwnChangesIntoTheFileOnDisk)
{
    const auto path = dir / "m.ini";
    WriteFile(path, "[A]\nK = 1\nKeep = x\nGone = 0\n");
    fs::permissions(path, fs::perms(0644));
    ASSERT_TRUE(kiv::config::use_ini_file(path.string()));
    kiv::config::set_int("A", "K", 2);
    kiv::config::set_string("B", "New", "y");
    kiv::config::delete_value("A", "Gone");

    // An operator edits the file while the process runs: his keys stay, the process's win.
    WriteFile(path, "[A]\nK = 1\nKeep = edited\nGone = 1\n[C]\nAdded = 1\n");
    ASSERT_TRUE(kiv::config::flush());
    EXPECT_EQ(ReadFile(path), "[A]\nK = 2\nKeep = edited\n\n[B]\nNew = y\n\n[C]\nAdded = 1\n");
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);  // never readable by others

    // Written keys are not written again; setting a value it already has is no change.
    const std::string edited = "[A]\nK = 3\n";
    WriteFile(path, edited);
    kiv::config::set_string("B", "New", "y");
    ASSERT_TRUE(kiv::config::flush());
    ASSERT_TRUE(kiv::config::use_ini_file((dir / "other.ini").string()));  // releases the store
    EXPECT_EQ(ReadFile(path), edited);
    EXPECT_FALSE(fs::exists(dir / "other.ini"));
}

TEST_F(ConfigTest, FailedWriteIsReportedAndRetried)
{
    const auto sub = dir / "sub";
    fs::create_directory(sub);
    const auto path = (sub / "c.ini").string();
    WriteFile(path, "[A]\nK = 1\n");
    ASSERT_TRUE(kiv::config::use_ini_file(path));
    kiv::config::set_int("A", "K", 2);

    fs::rename(sub, dir / "moved");  // the directory is gone: nothing can be written there
    EXPECT_FALSE(kiv::config::flush());
    const auto err = kiv::config::get_error();
    EXPECT_EQ(err.code, 1);
    EXPECT_EQ(err.source, "config_impl_ini::save_values()");
    EXPECT_EQ(err.message, "Error write to config file: " + path);

    // Still marked changed: the next flush writes once the directory is back.
    fs::rename(dir / "moved", sub);
    EXPECT_TRUE(kiv::config::flush());
    EXPECT_EQ(kiv::config::get_error().code, 0);
    EXPECT_EQ(ReadFile(path), "[A]\nK = 2\n");
}

TEST_F(ConfigTest, ReadersRunDuringSaves)
{
    const auto path = (dir / "c.ini").string();
    WriteFile(path, "[Net]\nPort = 443\n");
    ASSERT_TRUE(kiv::config::use_ini_file(path));
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 4; ++i)
        readers.emplace_back([&] {
            while (!stop) {
                if (kiv::config::get_int("Net", "Port", 0) != 443)
                    ++bad;
                (void)kiv::config::get_string("Net", "Name", "");
            }
        });
    for (int i = 0; i < 200; ++i) {
        kiv::config::set_string("Net", "Name", "n" + std::to_string(i));
        kiv::config::set_int("Net", "Counter", i);
        if (i % 20 == 0) {
            EXPECT_TRUE(kiv::config::flush());
        }
    }
    stop = true;
    for (auto& t : readers)
        t.join();
    EXPECT_EQ(bad, 0);
    EXPECT_TRUE(kiv::config::flush());
    EXPECT_EQ(ReadFile(path), "[Net]\nCounter = 199\nName = n199\nPort = 443\n");
}

// Environment variables restored after each test.
class EnvTest : public ConfigTest {
protected:
    void SetUp() override
    {
        const auto path = (dir / "env.ini").string();
        WriteFile(path, "[Network]\nPort = 443\nAddress = 10.0.0.1\n");
        ASSERT_TRUE(kiv::config::use_ini_file(path));
    }
    void TearDown() override
    {
        ::unsetenv("ZV_TEST_PORT");
        ::unsetenv("ZV_TEST_ADDR");
        ConfigTest::TearDown();
    }
};

TEST_F(EnvTest, SetAndNonEmptyWins)
{
    struct Case {
        const char* value;  // nullptr: unset
        int port;
    } cases[] = {{nullptr, 443}, {"", 443}, {"8443", 8443}, {"  12abc", 12}, {"abc", 0}, {"-7", -7}};
    for (const auto& c : cases) {
        if (c.value)
            ::setenv("ZV_TEST_PORT", c.value, 1);
        else
            ::unsetenv("ZV_TEST_PORT");
        EXPECT_EQ(Common::GetEnvConfigInt("ZV_TEST_PORT", "Network", "Port", 1), c.port)
            << (c.value ? c.value : "(unset)");
    }
    EXPECT_EQ(Common::GetEnvConfigInt("ZV_TEST_PORT_UNSET", "Network", "Missing", 77), 77);

    EXPECT_EQ(Common::GetEnvConfigString("ZV_TEST_ADDR", "Network", "Address", "d"), "10.0.0.1");
    ::setenv("ZV_TEST_ADDR", "", 1);
    EXPECT_EQ(Common::GetEnvConfigString("ZV_TEST_ADDR", "Network", "Address", "d"), "10.0.0.1");
    ::setenv("ZV_TEST_ADDR", " 192.168.1.2 ", 1);
    EXPECT_EQ(Common::GetEnvConfigString("ZV_TEST_ADDR", "Network", "Address", "d"), " 192.168.1.2 ");
    EXPECT_EQ(Common::GetEnvConfigString("ZV_TEST_ADDR_UNSET", "Network", "Nothing", "d"), "d");

    Common::UnsetEnv("ZV_TEST_ADDR");
    EXPECT_EQ(std::getenv("ZV_TEST_ADDR"), nullptr);
    EXPECT_EQ(Common::GetEnvConfigString("ZV_TEST_ADDR", "Network", "Address", "d"), "10.0.0.1");
}

TEST(RealPath, ExpandsTheFirstHomeMarkWhenHomeIsSet)
{
    const char* saved = std::getenv("HOME");
    const std::string savedHome = saved ? saved : "";
    const passwd* pw = ::getpwuid(::getuid());
    ASSERT_NE(pw, nullptr);
    const std::string home = pw->pw_dir;

    // HOME's value does not matter, only that it is set.
    ::setenv("HOME", "/somewhere/else", 1);
    EXPECT_EQ(kiv::real_path("~/zv.conf"), home + "/zv.conf");
    EXPECT_EQ(kiv::real_path("/x/~/a/~/b"), "/x/" + home + "/a/~/b");
    EXPECT_EQ(kiv::real_path("~"), "~");
    EXPECT_EQ(kiv::real_path("~user/x"), "~user/x");
    EXPECT_EQ(kiv::real_path("relative/path"), "relative/path");

    ::unsetenv("HOME");
    EXPECT_EQ(kiv::real_path("~/zv.conf"), "~/zv.conf");

    if (saved)
        ::setenv("HOME", savedHome.c_str(), 1);
}

TEST(TrimCopy, CLocaleWhiteSpace)
{
    EXPECT_EQ(kiv::trim_copy(" \t\n\v\f\rx y\r\n "), "x y");
    EXPECT_EQ(kiv::trim_copy(" \t "), "");
    EXPECT_EQ(kiv::trim_copy("\xC2\xA0x"), "\xC2\xA0x");  // non-ASCII is not space
}

// The local configuration scripts/run starts the server with keeps the server's own bound of the
// worker and credential lines (or leaves it to the default): a smaller one refuses honest bursts.
TEST(LocalConfiguration, KeepsTheServersOwnWorkerLineBound)
{
    zvtest::TempDir dir;
    const auto r = zvtest::Run({"bash", (zvtest::SourceDir() / "scripts" / "make-config").string(), dir.str()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::string key = "\nWorkerQueue = ";
    const auto at = r.out.find(key);
    if (at == std::string::npos)
        return;  // the default applies
    EXPECT_EQ(std::stoll(r.out.substr(at + key.size())), Common::Setting::kSystemWorkerQueue.def) << r.out;
}

}  // namespace
