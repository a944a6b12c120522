// Appends to one upload racing with each other.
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

}  // namespace
