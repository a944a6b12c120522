// Appends to one upload racing with each other; one user's starts and objects racing for his share.
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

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

// Starts of one user at once, from many sessions: together they never hold more than his share;
// objects he then writes find it full, and another user's share is his own.
TEST_F(StoredContentTest, ParallelStartsStayWithinTheUsersShare)
{
    setenv("ZV_STORAGE_MAX_OPEN_UPLOADS_PER_USER", "100", 1);
    setenv("ZV_STORAGE_MAX_RESERVED_BYTES_PER_USER", "1000", 1);
    std::atomic<int> started{0}, refused{0}, other{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 16; ++i)
        threads.emplace_back([&] {
            const auto r = area.StartUpload("t7", "", "", 100, "");
            (r.ok ? started : r.failure == Processor::StorageFailure::NoSpace ? refused : other)++;
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(started, 10);
    EXPECT_EQ(refused, 6);
    EXPECT_EQ(other, 0);
    EXPECT_EQ(Sql("select count(*), sum(total_size) from blob_uploads where owner_id = 7 and state = 0"), "10|1000\n");
    threads.clear();
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&] {
            std::string id;
            Processor::StorageError error;
            EXPECT_FALSE(area.Create("t7", "o", "", id, error));
            EXPECT_EQ(error.failure, Processor::StorageFailure::NoSpace);
        });
    for (auto& t : threads)
        t.join();
    EXPECT_TRUE(area.StartUpload("t8", "", "", 1000, "").ok);
}

}  // namespace
