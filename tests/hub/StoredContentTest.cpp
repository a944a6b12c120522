// Stored content of the hub on real SQLite files and a real object folder: the read rules, range
// answers, uploads (racing ones in race/), chat attachments and their removal, and the start-up
// collection.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <thread>

#include <unistd.h>

#include "foundation/Db.h"
#include "hub/stores/BlobStore.h"
#include "hub/stores/Databases.h"
#include "hub/content/FreeSpaceFloor.h"
#include "hub/content/StoredContentArea.h"
#include "hub/content/StoredContentRules.h"
#include "protocol/CmdChat.h"
#include "storage/Store.h"
#include "tests/hub/LogCapture.h"
#include "tests/hub/MainDbFixture.h"
#include "tests/hub/StoredContentFixture.h"
#include "tests/support/SqliteFile.h"
#include "tests/support/TempDir.h"

namespace {

bool Fits(Processor::FreeSpaceFloor::Room room)
{
    return room == Processor::FreeSpaceFloor::Room::fits;
}

using Processor::StoredContentArea;

// What the floor of free space holds for whom: an upload's announced rest from its start, a whole
// object while it is written; an upload's chunk never eats into what others hold, and an upload
// idle past the pending time holds nothing and must fit its whole rest to go on.
TEST(FreeSpaceFloor, HoldsWhatWritesStillNeed)
{
    using When = Processor::FreeSpaceFloor::When;
    std::uint64_t free = 100;
    bool readable = true;
    Processor::FreeSpaceFloor floor([&](std::uint64_t& f) {
        f = free;
        return readable;
    });
    const When start{10, 0, 0};  // 90 bytes above the floor
    EXPECT_TRUE(Fits(floor.Announce("a", 1, "", 60, start)));
    EXPECT_FALSE(Fits(floor.Announce("b", 1, "", 31, start)));
    {
        const auto hold = floor.HoldObject(1, "", 30, start);
        EXPECT_TRUE(hold);
        EXPECT_FALSE(floor.HoldObject(1, "", 1, start));
        EXPECT_FALSE(Fits(floor.Announce("b", 1, "", 1, start)));
    }
    EXPECT_EQ(floor.Reserved(), 60u);

    // The upload's chunks come out of its own reservation; space others take stops them only at
    // the floor.
    ASSERT_TRUE(Fits(floor.BeginChunk("a", 1, "", 20, 60, start)));
    free = 80;
    floor.Wrote("a", 40, 0);
    EXPECT_EQ(floor.Reserved(), 40u);
    free = 25;
    EXPECT_FALSE(floor.HoldObject(1, "", 1, start));
    EXPECT_TRUE(Fits(floor.BeginChunk("a", 1, "", 15, 40, start)));
    EXPECT_FALSE(Fits(floor.BeginChunk("a", 1, "", 16, 40, start)));

    // At 100, with uploads idle since before 50 holding nothing.
    free = 100;
    const When later{10, 100, 50};
    EXPECT_TRUE(Fits(floor.Announce("b", 1, "", 90, later)));
    EXPECT_FALSE(Fits(floor.BeginChunk("a", 1, "", 1, 40, later)));
    floor.Forget("b");
    EXPECT_TRUE(Fits(floor.BeginChunk("a", 1, "", 1, 40, later)));
    EXPECT_EQ(floor.Reserved(), 40u);

    // A floor above the disk holds everybody back, without wrapping around; a disk whose free
    // space cannot be read holds nobody back.
    EXPECT_FALSE(floor.HoldObject(1, "", 1, {UINT64_MAX, 100, 50}));
    EXPECT_FALSE(floor.HoldObject(1, "", UINT64_MAX, later));
    readable = false;
    EXPECT_TRUE(floor.HoldObject(1, "", 1000, {UINT64_MAX, 100, 50}));
    floor.Forget("a");
    EXPECT_EQ(floor.Reserved(), 0u);
}

// The room above the floor is shared as the ledger shares: an office alone takes all of it; once
// it is full, a newcomer within its equal part takes from the address holding the most, whose
// user holding the most loses the reservation of his upload idle the longest (it reserves again
// with its next chunk); an address or user at its part is refused; objects being written and the
// uploads an earlier run left open (under the address they were stored with) count too.
TEST(FreeSpaceFloor, ClaimsGiveWayToEqualParts)
{
    using Floor = Processor::FreeSpaceFloor;
    using Room = Floor::Room;
    std::vector<std::string> gave_way;
    Floor floor(
        [](std::uint64_t& f) {
            f = 100;
            return true;
        },
        [&](const std::string& id, std::int64_t owner, const std::string& address, std::uint64_t bytes) {
            gave_way.push_back(id + " " + std::to_string(owner) + " " + address + " " + std::to_string(bytes));
        });
    const auto at = [](std::int64_t now) { return Floor::When{10, now, 0}; };  // 90 bytes above the floor
    // The office's three users take all the room between them.
    EXPECT_EQ(floor.Announce("a1", 1, "office", 30, at(1)), Room::fits);
    EXPECT_EQ(floor.Announce("a2", 2, "office", 30, at(2)), Room::fits);
    EXPECT_EQ(floor.Announce("a3", 3, "office", 20, at(3)), Room::fits);
    EXPECT_EQ(floor.Announce("a4", 3, "office", 10, at(4)), Room::fits);
    EXPECT_EQ(floor.ReservedFrom("office"), 90u);
    EXPECT_EQ(floor.Announce("a5", 1, "office", 1, at(5)), Room::disk) << "the office alone asks for more";

    // A newcomer: the office's biggest user (1 and 2 hold alike: the smaller id) gives way.
    Floor::Measure m;
    EXPECT_EQ(floor.Announce("h1", 4, "home", 20, at(6), &m), Room::fits);
    EXPECT_FALSE(floor.Holds("a1"));
    EXPECT_EQ(gave_way, std::vector<std::string>{"a1 1 office 30"});
    EXPECT_EQ(floor.ReservedFrom("home"), 20u);
    // The upload that gave way reserves again with its next chunk, and the office is at its part.
    EXPECT_EQ(floor.BeginChunk("a1", 1, "office", 5, 30, at(7), &m), Room::address_share);
    EXPECT_EQ(m.part, 45u);
    EXPECT_EQ(m.held, 60u);
    EXPECT_EQ(m.room, 90u);
    // The newcomer's own user is at his part (90 shared by users 2, 3 and 4)...
    EXPECT_EQ(floor.Announce("h2", 4, "home", 25, at(8), &m), Room::user_share);
    EXPECT_EQ(m.part, 30u);
    // ...a claim larger than any part now is refused for the disk...
    EXPECT_EQ(floor.Announce("h3", 5, "home", 25, at(8)), Room::disk);
    // ...and another user of his takes from the office again.
    EXPECT_EQ(floor.Announce("h3", 5, "home", 20, at(9)), Room::fits);
    EXPECT_EQ(gave_way.back(), "a2 2 office 30");
    EXPECT_EQ(floor.Announce("h4", 5, "home", 5, at(10)), Room::fits);
    EXPECT_EQ(floor.Announce("c1", 6, "cafe", 15, at(11)), Room::fits);
    EXPECT_EQ(gave_way.size(), 2u);
    // Full again: home holds the most now, its user 5 the most there, and of his uploads the one
    // idle the longest gives way.
    EXPECT_EQ(floor.Announce("c2", 7, "cafe", 10, at(12)), Room::fits);
    EXPECT_EQ(gave_way.back(), "h3 5 home 20");
    EXPECT_TRUE(floor.Holds("h4"));
    EXPECT_EQ(floor.ReservedFrom("office"), 30u);
    EXPECT_EQ(floor.ReservedFrom("home"), 25u);
    EXPECT_EQ(floor.ReservedFrom("cafe"), 25u);

    // An upload's chunk comes out of its own reservation, from wherever it comes.
    EXPECT_EQ(floor.BeginChunk("h1", 4, "elsewhere", 20, 20, at(13)), Room::fits);
    floor.Wrote("h1", 0, 13);
    EXPECT_EQ(floor.ReservedFrom("home"), 5u);
    // An object being written holds its bytes, and cannot give way.
    {
        const auto hold = floor.HoldObject(8, "shop", 20, at(14));
        EXPECT_TRUE(hold);
        EXPECT_EQ(floor.ReservedFrom("shop"), 20u);
    }
    EXPECT_EQ(floor.ReservedFrom("shop"), 0u);

    // Uploads an earlier run left open count under the address they were stored with.
    floor.Load({{"x", 1, 25, 100, "office"}, {"y", 2, 5, 100, ""}});
    EXPECT_EQ(floor.ReservedFrom("office"), 25u);
    EXPECT_EQ(floor.ReservedFrom(""), 5u);
    EXPECT_EQ(floor.Reserved(), 30u);
    floor.Forget("x");
    floor.Forget("y");
    EXPECT_EQ(floor.Reserved(), 0u);
}

TEST(StoredContentRules, RangesScopesAndLinks)
{
    struct RangeCase {
        const char* header;
        bool given;
        std::uint64_t start, count;
    } ranges[] = {{"bytes=0-0", true, 0, 1},   {"bytes=4-", true, 4, 0},   {"bytes=4-100", true, 4, 97},
                  {"bytes=5-2", false, 0, 0},  {"bytes=-3", false, 0, 0},  {"items=0-1", false, 0, 0},
                  {"Bytes=0-1", false, 0, 0},  {"bytes=0-1,5-9", true, 0, 2}, {"bytes=7", false, 0, 0},
                  {"", false, 0, 0},           {"bytes= 2-3", false, 0, 0}, {"bytes=2 -3", false, 0, 0},
                  {"bytes=2-3x", false, 0, 0}, {"bytes=0x2-3", false, 0, 0}, {"bytes=2-3 , 5-6", true, 2, 2},
                  {"bytes=5-5", true, 5, 1},   {"bytes=99999999999999999999-", true, UINT64_MAX, 0}};
    for (const auto& r : ranges) {
        const auto got = Processor::ParseByteRange(r.header);
        EXPECT_EQ(got.given, r.given) << r.header;
        EXPECT_EQ(got.start, r.start) << r.header;
        EXPECT_EQ(got.count, r.count) << r.header;
    }

    const auto member = [](std::string_view tag) { return tag == "team"; };
    struct ScopeCase {
        std::int64_t user;
        std::uint32_t grants;
        const char* scope;
        bool allowed;
    } scopes[] = {{7, 0, "direct:7:12", true},         {12, 0, "direct:7:12", true},
                  {8, 0, "direct:7:12", false},        {7, 0, "direct:712", false},
                  {5, 0, "conference:team", true},     {5, 0, "conference:other", false},
                  {5, 1u << 23, "recording:x", true},  {5, 1u << 20, "recording:x", true},
                  {5, 1u << 22, "recording:x", false}, {5, 0, "manual", false},
                  {5, 0, "upload", false},             {0, 1u << 23, "recording:x", false},
                  {5, 0, "Conference:team", false}};
    for (const auto& s : scopes)
        EXPECT_EQ(Processor::ScopeGrantsRead(s.user, s.grants, s.scope, member), s.allowed) << s.scope << s.user;
    // The partner that created a room reads its conference's recordings without a recording right.
    const auto partner_room = [](std::string_view tag) { return tag == "lesson-1"; };
    EXPECT_TRUE(Processor::ScopeGrantsRead(5, 0, "recording:lesson-1", member, partner_room));
    EXPECT_FALSE(Processor::ScopeGrantsRead(5, 0, "recording:lesson-2", member, partner_room));
    EXPECT_FALSE(Processor::ScopeGrantsRead(0, 0, "recording:lesson-1", member, partner_room));
    EXPECT_FALSE(Processor::ScopeGrantsRead(5, 0, "conference:lesson-1", member, partner_room));

    const std::string a = "0f0e0d0c-0b0a-4908-8706-050403020100", b = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";
    const auto ids = Processor::ExtractStoredContentBlobIds("see /api/storage/blobs/" + b + " and /api/storage/blobs/" +
                                                            a + "?x /api/storage/blobs/" + a +
                                                            " /api/storage/blobs/not-a-uuid /api/storage/blobs/" +
                                                            "AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE");
    EXPECT_EQ(ids, (std::set<std::string>{"AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE", a, b}));
    EXPECT_EQ(Processor::MessageTargetScope(12, 7, ""), "direct:7:12");
    EXPECT_EQ(Processor::MessageTargetScope(12, 7, "t1"), "conference:t1");
    EXPECT_EQ(Processor::MessageTargetScope(12, 0, ""), "");
    EXPECT_TRUE(Processor::IsBlobId(a));
    EXPECT_FALSE(Processor::IsBlobId("AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE"));
    EXPECT_FALSE(Processor::IsBlobId("../x"));
}

using hubtest::StoredContentTest;

TEST_F(StoredContentTest, UploadStepsAndTheirRefusals)
{
    setenv("ZV_STORAGE_MAX_CHUNK_SIZE", "4", 1);
    setenv("ZV_STORAGE_MAX_OBJECT_SIZE", "10", 1);
    EXPECT_EQ(area.StartUpload("", "", "", 5, "").error, "Unauthorized");
    EXPECT_EQ(area.StartUpload("t7", "", "", 0, "").error, "Object size limit exceeded");
    EXPECT_EQ(area.StartUpload("t7", "", "", 11, "").error, "Object size limit exceeded");
    EXPECT_EQ(area.StartUpload("t7", "", "", 5, "Upload").error, "Unsupported upload scope");
    auto up = area.StartUpload("t7", "", "n.bin", 10, "");
    ASSERT_TRUE(up.ok);
    EXPECT_EQ(up.max_chunk_size, 4u);
    EXPECT_EQ(Sql("select scope, state, content_type from blobs where id = '" + up.blob_id + "'"),
              "upload|0|application/octet-stream\n");
    EXPECT_EQ(area.AppendUpload("t7", up.upload_id, 0, "").error, "Chunk size limit exceeded");
    EXPECT_EQ(area.AppendUpload("t7", up.upload_id, 0, "12345").error, "Chunk size limit exceeded");
    EXPECT_EQ(area.AppendUpload("t7", "nope", 0, "1").error, "Upload session not found");
    const auto foreign = area.AppendUpload("t12", up.upload_id, 0, "1");
    EXPECT_EQ(foreign.error, "Forbidden");
    EXPECT_EQ(foreign.blob_id, up.blob_id);
    EXPECT_TRUE(area.AppendUpload("t7", up.upload_id, 0, "0123").ok);
    const auto again = area.AppendUpload("t7", up.upload_id, 0, "0123");
    EXPECT_EQ(again.error, "Unexpected chunk offset");
    EXPECT_EQ(again.offset, 4u);
    EXPECT_EQ(area.CompleteUpload("t7", up.upload_id).error, "Upload is incomplete");
    EXPECT_TRUE(area.AppendUpload("t7", up.upload_id, 4, "4567").ok);
    EXPECT_EQ(area.AppendUpload("t7", up.upload_id, 8, "89ab").error, "Object size limit exceeded");
    EXPECT_TRUE(area.AppendUpload("t7", up.upload_id, 8, "89").ok);
    EXPECT_GT(Processor::GetStorageLimit(Common::Setting::kStorageMaxChunkSize), 0u);
    const auto done = area.CompleteUpload("t7", up.upload_id);
    EXPECT_TRUE(done.ok) << done.error;
    EXPECT_EQ(done.offset, 10u);
    EXPECT_EQ(area.CompleteUpload("t7", up.upload_id).error, "Upload session is not active");
    const auto sc = area.Get("t7", up.blob_id, "");
    EXPECT_EQ(sc.status, 200);
    EXPECT_EQ(sc.filename, "n.bin");
    EXPECT_EQ(Sql("select etag from blobs where id = '" + up.blob_id + "'"), sc.etag + "\n");
    EXPECT_EQ(zvtest::ReadFile(sc.file_path), "0123456789");

    setenv("ZV_STORAGE_MAX_CHUNK_SIZE", "junk", 1);
    auto up2 = area.StartUpload("t7", "", "", 1, "manual");
    EXPECT_EQ(area.AppendUpload("t7", up2.upload_id, 0, "x").error, "Chunk size limit exceeded");
}

TEST_F(StoredContentTest, WholeObjectsNeedATokenAndStayWithTheirOwner)
{
    setenv("ZV_STORAGE_MAX_OBJECT_SIZE", "8", 1);
    std::string id;
    Processor::StorageError error;
    EXPECT_FALSE(area.Create("", "abc", "", id, error));
    EXPECT_EQ(error.text, "Unauthorized");
    EXPECT_EQ(error.failure, Processor::StorageFailure::Unauthorized);
    EXPECT_FALSE(area.Create("bad", "abc", "", id, error));
    EXPECT_EQ(error.text, "Unauthorized");
    EXPECT_EQ(error.failure, Processor::StorageFailure::Unauthorized);
    EXPECT_FALSE(area.Create("t7", "123456789", "", id, error));
    EXPECT_EQ(error.text, "Object size limit exceeded");
    EXPECT_EQ(error.failure, Processor::StorageFailure::Invalid);
    ASSERT_TRUE(area.Create("t7", "abc", "text/csv", id, error)) << error.text;
    EXPECT_TRUE(Processor::IsBlobId(id));
    EXPECT_EQ(Sql("select owner_id, scope, object_key, filename, content_type from blobs where id = '" + id + "'"),
              "7|manual|blobs/" + id.substr(0, 2) + "/" + id + "|" + id + "|text/csv\n");

    EXPECT_FALSE(area.StoreAt("t12", id, "evil", "", error));
    EXPECT_EQ(error.text, "Forbidden");
    EXPECT_EQ(error.failure, Processor::StorageFailure::Forbidden);
    // Ids that are no keys are refused (new ids: StoringAtANewIdCreatesTheCallersObject).
    for (const std::string other : {"../x", "a/../b", ""}) {
        EXPECT_FALSE(area.StoreAt("t7", other, "x", "", error)) << other;
        EXPECT_EQ(error.text, "Invalid storage key") << other;
        EXPECT_EQ(error.failure, Processor::StorageFailure::Invalid) << other;
    }
    EXPECT_FALSE(area.StoreAt("t7", id, "123456789", "", error));
    EXPECT_EQ(error.text, "Object size limit exceeded");
    EXPECT_EQ(error.failure, Processor::StorageFailure::Invalid);
    const auto before = area.Get("t7", id, "");
    ASSERT_TRUE(area.StoreAt("t7", id, "new!", "", error)) << error.text;
    EXPECT_EQ(zvtest::ReadFile(area.Get("t7", id, "").file_path), "new!");
    // An answer made before the replacement still sends the bytes it describes.
    ASSERT_TRUE(before.file);
    char bytes[8] = {};
    EXPECT_EQ(::pread(before.file->fd(), bytes, sizeof bytes, 0), static_cast<ssize_t>(before.size));
    EXPECT_STREQ(bytes, "abc");
    EXPECT_EQ(std::filesystem::directory_iterator(dir / "objects" / "blobs").operator*().path().filename().string(),
              id.substr(0, 2));
}

// A new id of the caller's choosing becomes the caller's object; its bytes go under a key the hub
// makes, never at the path the id spells.
TEST_F(StoredContentTest, StoringAtANewIdCreatesTheCallersObject)
{
    Processor::StorageError error;
    for (const std::string id : {"a/b.txt", "0f0e0d0c-0b0a-4908-8706-050403020100", "/etc/passwd"}) {
        ASSERT_TRUE(area.StoreAt("t7", id, "mine:" + id, "text/plain", error)) << id << ": " << error.text;
        EXPECT_EQ(Sql("select owner_id, scope, filename, content_type, state from blobs where id = '" + id + "'"),
                  "7|manual|" + id + "|text/plain|1\n");
        const std::string key = Sql("select object_key from blobs where id = '" + id + "'");
        const std::string made = key.substr(std::string("blobs/xx/").size(), 36);
        EXPECT_TRUE(Processor::IsBlobId(made)) << key;
        EXPECT_EQ(key, "blobs/" + made.substr(0, 2) + "/" + made + "\n");
        const auto got = area.Get("t7", id, "");
        ASSERT_TRUE(got.ok) << got.error;
        EXPECT_EQ(zvtest::ReadFile(got.file_path), "mine:" + id);
        // Another user may not write over it; its owner may.
        EXPECT_FALSE(area.StoreAt("t12", id, "evil", "", error));
        EXPECT_EQ(error.failure, Processor::StorageFailure::Forbidden);
        ASSERT_TRUE(area.StoreAt("t7", id, "again", "", error)) << error.text;
        EXPECT_EQ(zvtest::ReadFile(area.Get("t7", id, "").file_path), "again");
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "objects" / "a"));
    EXPECT_FALSE(std::filesystem::exists(dir / "objects" / "etc"));
    EXPECT_FALSE(std::filesystem::exists(dir / "objects" / "0f0e0d0c-0b0a-4908-8706-050403020100"));
    EXPECT_EQ(Sql("select count(*) from blobs"), "3\n");
    // A row the database refuses leaves no object behind.
    const auto files = [&] {
        std::size_t n = 0;
        for (const auto& e : std::filesystem::recursive_directory_iterator(dir / "objects"))
            n += e.is_regular_file() ? 1 : 0;
        return n;
    };
    const std::size_t before = files();
    Sql("create trigger refuse before insert on blobs when new.id = 'refused' begin select raise(abort, 'no'); end;");
    EXPECT_FALSE(area.StoreAt("t7", "refused", "bytes", "text/plain", error));
    EXPECT_EQ(error.text, "Storage database error");
    EXPECT_EQ(files(), before);
    // An upload still under way is not there to replace.
    const std::string pending = area.StartUpload("t7", "", "", 5, "").blob_id;
    EXPECT_FALSE(area.StoreAt("t7", pending, "x", "", error));
    EXPECT_EQ(error.text, "Not found");
    EXPECT_EQ(error.failure, Processor::StorageFailure::NotFound);
}

TEST_F(StoredContentTest, ReadRulesAndRanges)
{
    const std::string id = Upload(7, "0123456789");
    Sql("update blobs set scope = 'direct:7:12' where id = '" + id + "'");
    struct Case {
        const char* token;
        int status;
    } cases[] = {{"t7", 200}, {"t12", 200}, {"t5", 403}, {"", 401}, {"bogus", 403}, {"t30", 403}};
    for (const auto& c : cases)
        EXPECT_EQ(area.Get(c.token, id, "").status, c.status) << c.token;
    Sql("insert into blob_acl (blob_id, scope) values ('" + id + "', 'conference:team')");
    EXPECT_EQ(area.Get("t5", id, "").status, 200);
    Sql("update blobs set scope = 'recording:r1' where id = '" + id + "'");
    EXPECT_EQ(area.Get("t30", id, "").status, 200);
    Sql("update blobs set visibility = 1 where id = '" + id + "'");
    EXPECT_EQ(area.Get("", id, "").status, 200);
    Sql("update blobs set state = 0 where id = '" + id + "'");
    EXPECT_EQ(area.Get("t7", id, "").status, 404);
    Sql("update blobs set state = 1 where id = '" + id + "'");

    struct RangeCase {
        const char* range;
        int status;
        std::uint64_t offset, length;
        const char* content_range;
    } ranges[] = {{"bytes=0-0", 206, 0, 1, "bytes 0-0/10"},   {"bytes=4-", 206, 4, 6, "bytes 4-9/10"},
                  {"bytes=4-100", 206, 4, 6, "bytes 4-9/10"}, {"bytes=5-2", 200, 0, 10, ""},
                  {"bytes=-3", 200, 0, 10, ""},               {"bytes=10-", 416, 0, 0, "bytes */10"},
                  {"bytes=99-100", 416, 0, 0, "bytes */10"},  {"items=0-1", 200, 0, 10, ""},
                  {"Bytes=0-1", 200, 0, 10, ""}};
    for (const auto& r : ranges) {
        const auto sc = area.Get("t7", id, r.range);
        EXPECT_EQ(sc.status, r.status) << r.range;
        EXPECT_EQ(sc.offset, r.offset) << r.range;
        EXPECT_EQ(sc.length, r.length) << r.range;
        EXPECT_EQ(sc.content_range, r.content_range) << r.range;
    }
    std::string empty;
    Processor::StorageError error;
    ASSERT_TRUE(area.Create("t7", "", "", empty, error));
    const auto sc = area.Get("t7", empty, "bytes=0-");
    EXPECT_EQ(sc.status, 206);
    EXPECT_EQ(sc.length, 0u);
    EXPECT_EQ(sc.content_range, "bytes 0-0/0");
}

// A crash (or a failed row update) after a chunk reached the file leaves bytes past the session's
// position; the client's retry at that position replaces them, and the object completes whole.
TEST_F(StoredContentTest, BytesPastThePositionAreReplacedByTheRetry)
{
    auto up = area.StartUpload("t7", "", "", 8, "");
    ASSERT_TRUE(up.ok);
    ASSERT_TRUE(area.AppendUpload("t7", up.upload_id, 0, "abcd").ok);
    const auto file = dir / "objects" / "blobs" / up.blob_id.substr(0, 2) / up.blob_id;
    zvtest::WriteFile(file, "abcdzz");
    ASSERT_TRUE(area.AppendUpload("t7", up.upload_id, 4, "efgh").ok);
    const auto done = area.CompleteUpload("t7", up.upload_id);
    ASSERT_TRUE(done.ok) << done.error;
    EXPECT_EQ(zvtest::ReadFile(file), "abcdefgh");
}

// Appends of many sessions at once share commits: each one's row moves exactly as far as its bytes.
TEST_F(StoredContentTest, ManySessionsAppendAtOnce)
{
    constexpr int kSessions = 16, kChunks = 6;
    std::vector<Processor::StorageUpload> ups;
    for (int i = 0; i < kSessions; ++i)
        ups.push_back(area.StartUpload("t7", "", "", 3 * kChunks, ""));
    std::atomic<int> failed{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kSessions; ++i)
        threads.emplace_back([&, i] {
            for (int c = 0; c < kChunks; ++c)
                if (!area.AppendUpload("t7", ups[i].upload_id, 3 * c, std::string(3, char('a' + i))).ok)
                    ++failed;
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(Sql("select count(*), min(received_size), max(received_size) from blob_uploads"),
              std::to_string(kSessions) + "|18|18\n");
    for (int i = 0; i < kSessions; ++i) {
        ASSERT_TRUE(area.CompleteUpload("t7", ups[i].upload_id).ok);
        EXPECT_EQ(zvtest::ReadFile(dir / "objects" / "blobs" / ups[i].blob_id.substr(0, 2) / ups[i].blob_id),
                  std::string(18, char('a' + i)));
    }
}

TEST_F(StoredContentTest, ChatMessagesGrantAndRemoveTheirBlobs)
{
    const std::string shared = Upload(12, "s"), kept = Upload(12, "k"), manual = Upload(12, "m", "manual");
    const std::string link = "/api/storage/blobs/";
    // 12 sends to 7: the blob moves into the direct chat's scope.
    const auto m1 = Msg("g1", 12, 7, "", "look " + link + shared);
    area.AttachToMessage(m1, 0);
    Store(m1);
    EXPECT_EQ(Sql("select scope from blobs where id = '" + shared + "'"), "direct:7:12\n");
    EXPECT_EQ(area.Get("t7", shared, "").status, 200);
    // Forwarded into a conference by its owner: keeps its scope, gains one.
    const auto m2 = Msg("g2", 12, 0, "team", link + shared);
    area.AttachToMessage(m2, 0);
    Store(m2);
    EXPECT_EQ(Sql("select scope from blob_acl where blob_id = '" + shared + "' order by scope"),
              "conference:team\ndirect:7:12\n");
    // Someone who cannot read a blob cannot pass it on.
    area.AttachToMessage(Msg("g3", 5, 7, "", link + kept), 0);
    EXPECT_TRUE(log.Has("Storage attachment forwarding denied (blob_id: " + kept + ", sender_id: 5"));
    EXPECT_EQ(Sql("select count(*) from blob_acl where blob_id = '" + kept + "'"), "0\n");
    area.AttachToMessage(Msg("g4", 12, 0, "", link + kept), 0);
    EXPECT_EQ(Sql("select scope from blobs where id = '" + kept + "'"), "upload\n");

    // Deleting one of two linking messages keeps the blob; the second removes it.
    Delete({"g1"});
    EXPECT_TRUE(Exists(shared));
    Delete({"g2"});
    EXPECT_FALSE(Exists(shared));
    EXPECT_EQ(Sql("select count(*) from blob_acl where blob_id = '" + shared + "'"), "0\n");

    // A partner's deleted message, a manual blob and a missing history row remove nothing.
    const auto m5 = Msg("g5", 7, 12, "", link + kept + " " + link + manual);
    Store(m5);
    Delete({"g5"});
    EXPECT_TRUE(Exists(kept));
    EXPECT_TRUE(Exists(manual));
    const auto m6 = Msg("g6", 12, 7, "", link + manual);
    Store(m6);
    Delete({"g6"});
    EXPECT_TRUE(Exists(manual));
    Proto::DELIVERY_MESSAGES::Command unknown;
    unknown.messages.push_back(Msg("gx", 12, 7, "", link + kept));
    unknown.messages.back().status = Proto::MessageStatus::Deleted;
    area.DeleteForDeletedMessages(unknown);
    EXPECT_TRUE(Exists(kept));
    // Own blob linked only by the stored link of the deleted message.
    const auto m7 = Msg("g7", 12, 7, "", "");
    Store(m7);
    zvtest::Sqlite(History(), "update messages set data_url = '" + link + kept + "' where guid = 'g7'");
    Delete({"g7"});
    EXPECT_FALSE(Exists(kept));
    // An unreadable history deletes nothing.
    const std::string last = Upload(12, "l");
    const auto m8 = Msg("g8", 12, 7, "", link + last);
    Store(m8);
    std::filesystem::remove(History());
    std::filesystem::create_directory(History());
    Proto::DELIVERY_MESSAGES::Command cmd;
    cmd.messages.push_back(m8);
    cmd.messages.back().status = Proto::MessageStatus::Deleted;
    area.DeleteForDeletedMessages(cmd);
    EXPECT_TRUE(Exists(last));
}

TEST_F(StoredContentTest, BackfillRunsOncePerDatabase)
{
    const std::string id = Upload(12, "x");
    Store(Msg("g1", 12, 7, "", "/api/storage/blobs/" + id));
    area.BackfillMessageAccess();
    EXPECT_EQ(Sql("select scope from blobs where id = '" + id + "'"), "direct:7:12\n");
    EXPECT_TRUE(log.Has("Storage attachment ACL backfill completed (messages_scanned: 1)"));
    EXPECT_EQ(Sql("select count(*) from storage_meta where key = 'blob_acl_messages_v1'"), "1\n");
    area.BackfillMessageAccess();
    EXPECT_EQ(log.Count("Storage attachment ACL backfill completed"), 1u);
}

// The start's passes over the chat history read it in batches, oldest first, never whole; each is
// marked done only once it read all of it: a history damaged part-way stops it (logged critical
// with the database and the reason) with nothing marked, and the next run on a whole history does
// it all. A conference message shares the file where its author reads it: the owner's and a
// member's of the conference do, a stranger's does not.
TEST_F(StoredContentTest, TheStartsPassesAreDoneOnlyOnceTheyReadTheWholeHistory)
{
    const std::string file = Upload(7, "x");
    Sql("update blobs set scope = 'conference:team' where id = '" + file + "'");
    zvtest::Sqlite(History(),
                   "with recursive n(i) as (select 1 union all select i + 1 from n where i < 1200) "
                   "insert into messages (guid, dt, type, author_id, sender_id, subscriber_id, conference_tag, "
                   "text_value, status, conference_founder) select 'g' || i, 1000, 1, s, s, 0, 'team', "
                   "'see /api/storage/blobs/" + file + "', 3, 1 from (select i, case i % 3 when 0 then 7 when 1 "
                   "then 5 else 8 end as s from n)");
    zvtest::Sqlite(History(), "pragma wal_checkpoint(truncate);");
    db::release_idle_handles();
    const std::string whole = History() + ".whole";
    std::filesystem::copy_file(History(), whole);
    zvtest::DamageTableTail(History(), "messages");

    const auto marked = [&] { return Sql("select key from storage_meta order by key"); };
    EXPECT_FALSE(area.BackfillMessageAccess());
    EXPECT_TRUE(log.Has("Storage attachment ACL backfill stopped: the history cannot be read whole, the pass is not "
                        "done (db: " + History()));
    EXPECT_EQ(marked(), "");
    // The first pass done, the second stops alike.
    Sql("insert into storage_meta (key, value) values ('blob_acl_messages_v1', '1')");
    EXPECT_FALSE(area.BackfillMessageAccess());
    const auto stopped = log.Find("Storage attachment shares backfill stopped: the history cannot be read whole");
    ASSERT_EQ(stopped.size(), 1u) << zvtest::Dump(log.Lines());
    EXPECT_EQ(stopped[0].level, spdlog::level::critical);
    EXPECT_NE(stopped[0].text.find("malformed"), std::string::npos) << stopped[0].text;
    EXPECT_EQ(marked(), "blob_acl_messages_v1\n");

    db::release_idle_handles();
    for (const char* extra : {"-wal", "-shm"})
        std::filesystem::remove(History() + extra);
    std::filesystem::copy_file(whole, History(), std::filesystem::copy_options::overwrite_existing);
    Sql("delete from storage_meta");
    log.Clear();
    EXPECT_TRUE(area.BackfillMessageAccess());
    EXPECT_TRUE(log.Has("Storage attachment ACL backfill completed (messages_scanned: 1200)"));
    EXPECT_TRUE(log.Has("Storage attachment shares noted (messages_scanned: 1200, noted: 800)"));
    EXPECT_EQ(zvtest::Sqlite(History(), "select m.sender_id, count(*) from message_shares s join messages m on "
                                        "m.id = s.message_id group by m.sender_id"),
              "5|400\n7|400\n");
    EXPECT_EQ(marked(), "blob_acl_messages_v1\nmessage_shares_one_to_one_v1\nmessage_shares_v1\n");
    EXPECT_TRUE(area.BackfillMessageAccess());
    EXPECT_EQ(log.Count("Storage attachment shares noted"), 1u);
}

TEST_F(StoredContentTest, StartCollectsAbandonedAndUnattachedUploads)
{
    const std::string orphan = Upload(7, "o"), manual = Upload(7, "m", "manual"), fresh = Upload(7, "f");
    const std::string attached = Upload(7, "a");
    area.AttachToMessage(Msg("g", 7, 12, "", "/api/storage/blobs/" + attached), 0);
    auto pending = area.StartUpload("t7", "", "", 5, "");
    const auto old = std::to_string(std::time(nullptr) - 90000);
    Sql("update blobs set updated_at = " + old + " where id in ('" + orphan + "', '" + manual + "', '" + attached +
        "', '" + pending.blob_id + "')");
    Sql("update blob_uploads set updated_at = " + old);
    area.GarbageCollect();
    EXPECT_FALSE(Exists(orphan));
    EXPECT_FALSE(Exists(pending.blob_id));
    EXPECT_TRUE(Exists(manual));
    EXPECT_TRUE(Exists(fresh));
    EXPECT_TRUE(Exists(attached));
    EXPECT_EQ(Sql("select count(*) from blob_uploads where blob_id in ('" + orphan + "', '" + pending.blob_id + "')"),
              "0\n");
    EXPECT_FALSE(std::filesystem::exists(dir / "objects" / "blobs" / orphan.substr(0, 2) / orphan));
    EXPECT_TRUE(log.Has("Storage GC completed (pending: 1, orphan: 1, removed_objects: 2, db: " + Storage() + ")"));
}

}  // namespace
