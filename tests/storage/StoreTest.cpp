/*
 * Runs an object store against a real folder and checks each outcome through the store's own calls
 * and, where it matters, by looking at the files on disk. Most tests use a fixture that opens a
 * store under a temporary folder and puts objects into it, so each starts without objects from
 * another. The checks cover which keys and backends are refused, how size, tag and type are
 * reported, partial reads and writes, and what stays on disk after a replacement, a failed write
 * or a cleanup. Error texts are compared word for word, so rewording one in the store breaks a
 * test here.
 */
#include "storage/Store.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

#include "tests/support/TempDir.h"

namespace {

using Storage::Meta;
using Storage::Range;
using Storage::Store;

// The pointer reaches into the string, so it is good only while that string lives. A temporary
// made from a literal, as in Bytes("ab"), lasts until the end of the full statement, which covers
// the store call it is passed to.
const std::uint8_t* Bytes(const std::string& s) { return reinterpret_cast<const std::uint8_t*>(s.data()); }

class StoreTest : public ::testing::Test {
protected:
    // A fatal failure here makes gtest skip the test body, so no test runs on a store that did not
    // open.
    void SetUp() override { ASSERT_TRUE(store.Open({"", (dir / "root").string()}, nullptr)); }
    bool Put(const std::string& key, const std::string& data, const std::string& type = "")
    {
        Meta m;
        m.content_type = type;
        return store.Put(key, Bytes(data), data.size(), m, nullptr);
    }
    // Declared before the store, so it is destroyed after it.
    zvtest::TempDir dir;
    Store store;
};

TEST(StoreOpen, RefusesWhatItCannotServe)
{
    Store store;
    std::string error, path;
    EXPECT_FALSE(store.ResolvePath("a", path, &error));
    EXPECT_EQ(error, "Storage is not open");
    EXPECT_FALSE(store.Open({"s3", "/tmp/x"}, &error));
    EXPECT_EQ(error, "Unsupported storage backend: s3");
    EXPECT_FALSE(store.Open({"fs", ""}, &error));
    EXPECT_EQ(error, "Storage root is empty");
    // Neither refused Open may leave the store half open.
    EXPECT_FALSE(store.IsOpen());
}

TEST_F(StoreTest, KeysStayInsideTheRoot)
{
    std::string a, b, c, error;
    ASSERT_TRUE(store.ResolvePath("a/b.png", a, nullptr));
    ASSERT_TRUE(store.ResolvePath("/a/b.png", b, nullptr));
    // A backslash counts as a separator, so all three spellings must give one path.
    ASSERT_TRUE(store.ResolvePath("a\\b.png", c, nullptr));
    EXPECT_EQ(a, b);
    EXPECT_EQ(a, c);
    EXPECT_EQ(a, store.root() + "/a/b.png");
    // The explicit length 3 keeps the NUL inside the last key; without it the string would end at
    // "a", which is a valid key. "a..b" is refused although it climbs nowhere: two dots in a row
    // are enough.
    const std::vector<std::string> keys = {"", "///", "../x", "a/../b", "a..b", "..\\x", "\\..\\x", std::string("a\0b", 3)};
    for (const auto& key : keys) {
        std::string path;
        EXPECT_FALSE(store.ResolvePath(key, path, &error)) << key;
        EXPECT_EQ(error, "Invalid storage key") << key;
    }
    // "." resolves to the root itself, yet a folder is no object, so Head must still not find it.
    std::string root;
    ASSERT_TRUE(store.ResolvePath(".", root, nullptr));
    EXPECT_EQ(root, store.root());
    Meta m;
    EXPECT_FALSE(store.Head(".", m, &error));
    EXPECT_EQ(error, "Object not found");
}

TEST_F(StoreTest, PutHeadAndTypes)
{
    ASSERT_TRUE(Put("e.bin", ""));
    Meta m;
    ASSERT_TRUE(store.Head("e.bin", m, nullptr));
    EXPECT_EQ(m.size, 0u);
    EXPECT_EQ(m.etag.substr(0, 3), "\"0-");
    // The tag is two numbers in hex, joined by a dash and quoted: 255 is ff and 1700000000 is
    // 6553f100. The first is the size, which is why the empty object's tag above starts with 0.
    EXPECT_EQ(Storage::EntityTag(255, 1700000000), "\"ff-6553f100\"");

    // A type given with Put wins over the one the key's ending suggests.
    ASSERT_TRUE(Put("x.png", "abc", "text/csv"));
    ASSERT_TRUE(store.Head("x.png", m, nullptr));
    EXPECT_EQ(m.content_type, "text/csv");
    ASSERT_TRUE(Put("y.png", "abc"));
    ASSERT_TRUE(store.Head("y.png", m, nullptr));
    EXPECT_EQ(m.content_type, "image/png");
    // A type worked out from the key is not stored, so no .meta file appears beside the object.
    EXPECT_FALSE(std::filesystem::exists(store.root() + "/y.png.meta"));
    // Endings are matched by case, so .PNG falls back to the general type.
    ASSERT_TRUE(Put("y.PNG", "abc"));
    ASSERT_TRUE(store.Head("y.PNG", m, nullptr));
    EXPECT_EQ(m.content_type, "application/octet-stream");
    // Only a dot in the last part of the key starts an ending: here the dot belongs to the folder,
    // and in the next key "txt" has no dot before it.
    EXPECT_EQ(Storage::ContentTypeForKey("a.txt/b"), "application/octet-stream");
    EXPECT_EQ(Storage::ContentTypeForKey("a.b/txt"), "application/octet-stream");
    EXPECT_EQ(Storage::ContentTypeForKey("blobs/ab/x.txt"), "text/plain; charset=utf-8");
}

TEST_F(StoreTest, RangesAppendAndRemove)
{
    ASSERT_TRUE(Put("d/ten", "0123456789"));
    // Length 0 means up to the end, and a length past the end is cut: offset 4 gives 456789 for
    // both 0 and 100. Offset 10 equals the size and is already outside.
    struct Case {
        std::uint64_t offset, length;
        bool ok;
        std::string bytes;
    } cases[] = {{10, 0, false, ""}, {4, 0, true, "456789"}, {4, 100, true, "456789"}, {0, 3, true, "012"}};
    for (const auto& c : cases) {
        std::vector<std::uint8_t> out;
        std::string error;
        EXPECT_EQ(store.ReadRange("d/ten", Range{c.offset, c.length}, out, nullptr, &error), c.ok) << c.offset;
        if (c.ok)
            EXPECT_EQ(std::string(out.begin(), out.end()), c.bytes);
        else
            EXPECT_EQ(error, "Range offset is outside object");
    }
    ASSERT_TRUE(Put("empty", ""));
    // Starts with one byte to show that the read clears it. An empty object accepts even offset 7
    // and yields nothing, unlike the ten-byte one above.
    std::vector<std::uint8_t> out{1};
    EXPECT_TRUE(store.ReadRange("empty", Range{7, 0}, out, nullptr, nullptr));
    EXPECT_TRUE(out.empty());

    ASSERT_TRUE(store.Append("new/obj", Bytes("ab"), 2, nullptr));
    ASSERT_TRUE(store.Append("new/obj", Bytes("cd"), 2, nullptr));
    ASSERT_TRUE(store.Get("new/obj", out, nullptr));
    EXPECT_EQ(std::string(out.begin(), out.end()), "abcd");

    // Stored with a type so that there is a .meta file for Remove to take away as well.
    ASSERT_TRUE(Put("gone.txt", "x", "text/plain"));
    EXPECT_TRUE(store.Remove("gone.txt", nullptr));
    EXPECT_FALSE(std::filesystem::exists(store.root() + "/gone.txt"));
    EXPECT_FALSE(std::filesystem::exists(store.root() + "/gone.txt.meta"));
    EXPECT_TRUE(store.Remove("never/there", nullptr));
}

TEST_F(StoreTest, WritesAtAnOffset)
{
    // A missing object is made with its folders; a later write replaces only the bytes it covers.
    ASSERT_TRUE(store.WriteAt("deep/er/obj", 0, Bytes("abcdef"), 6, nullptr));
    ASSERT_TRUE(store.WriteAt("deep/er/obj", 2, Bytes("XY"), 2, nullptr));
    // Offset 6 is exactly the current size, so this write extends abXYef to abXYefg.
    ASSERT_TRUE(store.WriteAt("deep/er/obj", 6, Bytes("g"), 1, nullptr));
    std::vector<std::uint8_t> out;
    ASSERT_TRUE(store.Get("deep/er/obj", out, nullptr));
    EXPECT_EQ(std::string(out.begin(), out.end()), "abXYefg");
    std::string error;
    EXPECT_FALSE(store.WriteAt("../x", 0, Bytes("a"), 1, &error));
    EXPECT_EQ(error, "Invalid storage key");
}

// Continuing an object never makes one: the bytes before the offset must be there.
TEST_F(StoreTest, ContinuesOnlyWhatIsThere)
{
    ASSERT_TRUE(Put("c/obj", "abcd"));
    std::string error;
    EXPECT_EQ(store.Continue("c/obj", 4, Bytes("ef"), 2, &error), Store::Continued::written);
    EXPECT_EQ(store.Continue("c/obj", 2, Bytes("XY"), 2, &error), Store::Continued::written);
    std::vector<std::uint8_t> out;
    ASSERT_TRUE(store.Get("c/obj", out, nullptr));
    EXPECT_EQ(std::string(out.begin(), out.end()), "abXYef");

    // The object has 6 bytes, so offset 7 would leave a gap at byte 6. Offset 4 on 4 bytes was
    // accepted above, because it joins on directly.
    EXPECT_EQ(store.Continue("c/obj", 7, Bytes("h"), 1, &error), Store::Continued::missing);
    EXPECT_EQ(error, "Object is shorter than the offset");
    EXPECT_EQ(store.Continue("c/none", 0, Bytes("a"), 1, &error), Store::Continued::missing);
    EXPECT_EQ(store.Continue("gone/folder/obj", 0, Bytes("a"), 1, &error), Store::Continued::missing);
    EXPECT_EQ(error, "Object not found");
    EXPECT_FALSE(std::filesystem::exists(dir / "root" / "c" / "none"));
    EXPECT_FALSE(std::filesystem::exists(dir / "root" / "gone"));
    // A folder under the key is reported as failed, not missing, and so is an invalid key.
    std::filesystem::create_directories(dir / "root" / "c" / "dir");
    EXPECT_EQ(store.Continue("c/dir", 0, Bytes("a"), 1, &error), Store::Continued::failed);
    EXPECT_EQ(store.Continue("../x", 0, Bytes("a"), 1, &error), Store::Continued::failed);
    EXPECT_EQ(error, "Invalid storage key");

    std::uint64_t free = 0;
    ASSERT_TRUE(store.FreeSpace(free, &error)) << error;
    EXPECT_GT(free, 0u);
    std::filesystem::remove_all(dir / "root");  // the nearest folder that is left answers
    ASSERT_TRUE(store.FreeSpace(free, &error)) << error;
    EXPECT_GT(free, 0u);
}

// The names in a folder.
std::set<std::string> Names(const std::filesystem::path& folder)
{
    // A set, because directory order is unspecified; folders are listed too, but not entered.
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder))
        names.insert(e.path().filename().string());
    return names;
}

// Reads from the descriptor's current position until the end or an error, and leaves closing it to
// the caller.
std::string ReadAll(int fd)
{
    std::string out;
    char buf[256];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
        out.append(buf, static_cast<size_t>(n));
    return out;
}

TEST_F(StoreTest, ReplacesWholeObjects)
{
    ASSERT_TRUE(Put("r/obj", "old bytes", "text/plain"));
    Meta opened;
    int fd = -1;
    ASSERT_TRUE(store.OpenObject("r/obj", opened, fd, nullptr));
    EXPECT_EQ(opened.size, 9u);
    EXPECT_EQ(opened.content_type, "text/plain");

    // The descriptor stays open across this Put. Rewriting the file in place would show through
    // it, so the new object has to be a separate file that takes over the name.
    ASSERT_TRUE(Put("r/obj", "the new object", "text/csv"));
    // What was opened before still reads the old object, all of it; the key names the new one.
    EXPECT_EQ(ReadAll(fd), "old bytes");
    ::close(fd);
    std::vector<std::uint8_t> out;
    ASSERT_TRUE(store.Get("r/obj", out, nullptr));
    EXPECT_EQ(std::string(out.begin(), out.end()), "the new object");
    Meta head;
    ASSERT_TRUE(store.Head("r/obj", head, nullptr));
    EXPECT_EQ(head.content_type, "text/csv");
    // No temporary file may be left beside the object and its type.
    EXPECT_EQ(Names(store.root() + "/r"), (std::set<std::string>{"obj", "obj.meta"}));

    std::string error;
    EXPECT_FALSE(store.OpenObject("r/none", opened, fd, &error));
    EXPECT_EQ(error, "Object not found");
    EXPECT_FALSE(store.OpenObject("r", opened, fd, &error));
    EXPECT_EQ(error, "Object not found");
}

TEST_F(StoreTest, FailedReplacementKeepsTheOldObject)
{
    ASSERT_TRUE(Put("f/obj", std::string(1000, 'o'), "text/plain"));
    // The disk fills up in the middle of the new bytes (a file size limit stands in for it).
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    // By default SIGXFSZ ends the process; ignored, it lets the write past the limit return an
    // error instead.
    const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    // Only the soft limit is lowered, to 4096, between the 1000 old bytes and the 10000 new ones.
    // The hard limit stays, so the process may raise the soft one again.
    rlimit small = saved;
    small.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    std::string error;
    const std::string big(10000, 'n');
    Meta csv;
    csv.content_type = "text/csv";
    // The result is only kept here and checked once the limit and handler are restored, so a
    // failing check can't leave them in force for later tests.
    const bool stored = store.Put("f/obj", Bytes(big), big.size(), csv, &error);
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, old_handler);
    EXPECT_FALSE(stored);
    EXPECT_EQ(error, "Can't write object");

    std::vector<std::uint8_t> out;
    ASSERT_TRUE(store.Get("f/obj", out, nullptr));
    EXPECT_EQ(std::string(out.begin(), out.end()), std::string(1000, 'o'));
    Meta head;
    ASSERT_TRUE(store.Head("f/obj", head, nullptr));
    // Bytes and type must change together: the old object may not end up with the new type.
    EXPECT_EQ(head.content_type, "text/plain");
    EXPECT_EQ(Names(store.root() + "/f"), (std::set<std::string>{"obj", "obj.meta"}));
}

TEST_F(StoreTest, RemovesUnfinishedWrites)
{
    ASSERT_TRUE(Put("blobs/ab/obj", "kept", "text/plain"));
    const std::string root = store.root();
    std::filesystem::create_directories(root + "/blobs/cd");
    // Left by writes a crash cut short, and names that only look alike.
    for (const std::string name : {"blobs/ab/obj..new-0123456789abcdef", "blobs/ab/obj.meta..new-fedcba9876543210",
                                   "blobs/cd/x..new-00000000000000aa", "blobs/cd/x..new-0123", "blobs/cd/x.new-0123456789abcdef",
                                   "blobs/cd/x..new-0123456789ABCDEF"})
        zvtest::WriteFile(root + "/" + name, "partial");
    std::size_t removed = 0;
    ASSERT_TRUE(store.RemoveUnfinishedWrites(removed, nullptr));
    // Three of the six names match: an ending of "..new-" and 16 lowercase hex digits. The others
    // have too few digits, a single dot or capitals. Since keys with ".." are refused, no stored
    // object can bear such a name.
    EXPECT_EQ(removed, 3u);
    EXPECT_EQ(Names(root + "/blobs/ab"), (std::set<std::string>{"obj", "obj.meta"}));
    EXPECT_EQ(Names(root + "/blobs/cd"),
              (std::set<std::string>{"x..new-0123", "x.new-0123456789abcdef", "x..new-0123456789ABCDEF"}));
    Store closed;
    std::string error;
    EXPECT_FALSE(closed.RemoveUnfinishedWrites(removed, &error));
    EXPECT_EQ(error, "Storage is not open");
}

}  // namespace
