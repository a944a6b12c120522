// Appends to one upload racing with each other; starts of many users racing for the room.
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "hub/content/FreeSpaceFloor.h"
#include "tests/hub/StoredContentFixture.h"

namespace {

using hubtest::StoredContentTest;

TEST_F(StoredContentTest, ParallelAppendsNeverOverlap)
{
    setenv("ZV_STORAGE_MAX_OPEN_UPLOADS_PER_USER", "20", 1);  // every round leaves its upload open
    std::string chunk(1 << 16, 'a');
    for (int round = 0; round < 20; ++round) {
        auto up = area.StartUpload("t7", "", "", chunk.size() * 2, "");
        ASSERT_TRUE(up.ok);
        std::atomic<int> ok{0}, conflicts{0}, other{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < 8; ++i)
            threads.emplace_back([&, i] {
                const auto r = area.AppendUpload("t7", up.upload_id, 0, std::string(chunk.size(), char('a' + i)));
                (r.ok ? ok : r.error == "Unexpected chunk offset" ? conflicts : other)++;
            });
        for (auto& t : threads)
            t.join();
        EXPECT_EQ(ok, 1);
        EXPECT_EQ(conflicts, 7);
        EXPECT_EQ(other, 0);
        EXPECT_EQ(std::filesystem::file_size(dir / "objects" / "blobs" / up.blob_id.substr(0, 2) / up.blob_id),
                  chunk.size());
    }
}

// Starts from several addresses and users at once, each taking, giving way or refused by the
// share ledger under the floor's lock: together they never hold more than the room above the
// floor, every byte held is counted under its address, and a newcomer still finds its part.
TEST(FreeSpaceFloorRace, ParallelClaimsFitTheRoomTogether)
{
    using Floor = Processor::FreeSpaceFloor;
    std::atomic<int> gave_way{0};
    Floor floor(
        [](std::uint64_t& f) {
            f = 1010;  // 1000 above the floor
            return true;
        },
        [&](const std::string&, std::int64_t, const std::string&, std::uint64_t) { ++gave_way; });
    const std::vector<std::string> addresses = {"a", "b", "c", "d"};
    std::atomic<int> taken{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            const std::string& address = addresses[t % 4];
            for (int i = 0; i < 200; ++i)
                if (floor.Announce(std::to_string(t) + "/" + std::to_string(i), 1 + t, address, 25, {10, i, 0}) ==
                    Floor::Room::fits)
                    ++taken;
        });
    for (auto& th : threads)
        th.join();
    std::uint64_t held = 0;
    for (const auto& address : addresses) {
        EXPECT_EQ(floor.ReservedFrom(address) % 25, 0u) << address;
        held += floor.ReservedFrom(address);
    }
    EXPECT_EQ(held, floor.Reserved());
    EXPECT_LE(floor.Reserved(), 1000u);
    EXPECT_GT(taken.load(), 40);
    EXPECT_GT(gave_way.load(), 0);
    EXPECT_EQ(floor.Announce("new", 99, "e", 25, {10, 1000, 0}), Floor::Room::fits);
}

}  // namespace
