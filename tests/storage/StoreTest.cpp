#include "storage/Store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/support/TempDir.h"

namespace {

using Storage::Meta;
using Storage::Range;
using Storage::Store;

const std::uint8_t* Bytes(const std::string& s) { return reinterpret_cast<const std::uint8_t*>(s.data()); }

class StoreTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(store.Open({"", (dir / "root").string()}, nullptr)); }
    bool Put(const std::string& key, const std::string& data, const std::string& type = "")
    {
        Meta m;
        m.content_type = type;
        return store.Put(key, Bytes(data), data.size(), m, nullptr);
    }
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
    EXPECT_FALSE(store.IsOpen());
}

TEST_F(StoreTest, KeysStayInsideTheRoot)
{
    std::string a, b, c, error;
    ASSERT_TRUE(store.ResolvePath("a/b.png", a, nullptr));
    ASSERT_TRUE(store.ResolvePath("/a/b.png", b, nullptr));
    ASSERT_TRUE(store.ResolvePath("a\\b.png", c, nullptr));
    EXPECT_EQ(a, b);
    EXPECT_EQ(a, c);
    EXPECT_EQ(a, store.root() + "/a/b.png");
    const std::vector<std::string> keys = {"", "///", "../x", "a/../b", "a..b", "..\\x", "\\..\\x", std::string("a\0b", 3)};
    for (const auto& key : keys) {
        std::string path;
        EXPECT_FALSE(store.ResolvePath(key, path, &error)) << key;
        EXPECT_EQ(error, "Invalid storage key") << key;
    }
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
    EXPECT_EQ(Storage::EntityTag(255, 1700000000), "\"ff-6553f100\"");

    ASSERT_TRUE(Put("x.png", "abc", "text/csv"));
    ASSERT_TRUE(store.Head("x.png", m, nullptr));
    EXPECT_EQ(m.content_type, "text/csv");
    ASSERT_TRUE(Put("y.png", "abc"));
    ASSERT_TRUE(store.Head("y.png", m, nullptr));
    EXPECT_EQ(m.content_type, "image/png");
    EXPECT_FALSE(std::filesystem::exists(store.root() + "/y.png.meta"));
    ASSERT_TRUE(Put("y.PNG", "abc"));
    ASSERT_TRUE(store.Head("y.PNG", m, nullptr));
    EXPECT_EQ(m.content_type, "application/octet-stream");
    EXPECT_EQ(Storage::ContentTypeForKey("a.txt/b"), "application/octet-stream");
    EXPECT_EQ(Storage::ContentTypeForKey("a.b/txt"), "application/octet-stream");
    EXPECT_EQ(Storage::ContentTypeForKey("blobs/ab/x.txt"), "text/plain; charset=utf-8");
}

TEST_F(StoreTest, RangesAppendAndRemove)
{
    ASSERT_TRUE(Put("d/ten", "0123456789"));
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
    std::vector<std::uint8_t> out{1};
    EXPECT_TRUE(store.ReadRange("empty", Range{7, 0}, out, nullptr, nullptr));
    EXPECT_TRUE(out.empty());

    ASSERT_TRUE(store.Append("new/obj", Bytes("ab"), 2, nullptr));
    ASSERT_TRUE(store.Append("new/obj", Bytes("cd"), 2, nullptr));
    ASSERT_TRUE(store.Get("new/obj", out, nullptr));
    EXPECT_EQ(std::string(out.begin(), out.end()), "abcd");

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
    ASSERT_TRUE(store.WriteAt("deep/er/obj", 6, Bytes("g"), 1, nullptr));
    std::vector<std::uint8_t> out;
    ASSERT_TRUE(store.Get("deep/er/obj", out, nullptr));
    EXPECT_EQ(std::string(out.begin(), out.end()), "abXYefg");
    std::string error;
    EXPECT_FALSE(store.WriteAt("../x", 0, Bytes("a"), 1, &error));
    EXPECT_EQ(error, "Invalid storage key");
}

}  // namespace
