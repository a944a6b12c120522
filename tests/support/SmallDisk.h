#pragma once
// A small file system of the test's own, mounted over a folder, whose free space nothing else on
// the machine changes: a tmpfs (in a user and mount namespace: no root needed), or an ext4 file
// system with 1 KiB blocks on a loop device (in a mount namespace of the real root: the kind a
// small disk gets, whose blocks are smaller than a memory page).
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/Process.h"
#include "tests/support/TempDir.h"

namespace zvtest {

class SmallDisk {
public:
    enum class Kind { tmpfs, ext4 };

    // In the test's first run: runs it again alone in a mount namespace of its own (with a user
    // namespace for a tmpfs), where the disk can be mounted; true then (the rerun's result is the
    // test's). An ext4 disk needs the real root, which CI runs as; without it the test fails.
    static bool RerunFirst(Kind kind, std::chrono::milliseconds timeout = std::chrono::minutes(3))
    {
        if (std::getenv(kMarker))
            return false;
        if (kind == Kind::ext4 && ::geteuid() != 0) {
            ADD_FAILURE() << "an ext4 file system on a loop device needs root";
            return true;
        }
        const std::vector<std::string> flags =
            kind == Kind::tmpfs ? std::vector<std::string>{"--user", "--map-root-user", "--mount"}
                                : std::vector<std::string>{"--mount"};
        const auto r = RerunAlone(flags, kMarker, timeout);
        EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
        return true;
    }

    SmallDisk(std::filesystem::path path, std::uint64_t bytes, Kind kind = Kind::tmpfs) : path_(std::move(path))
    {
        std::filesystem::create_directories(path_);
        if (kind == Kind::tmpfs) {
            mounted_ = ::mount("tmpfs", path_.c_str(), "tmpfs", 0, ("size=" + std::to_string(bytes)).c_str()) == 0;
            EXPECT_TRUE(mounted_) << std::strerror(errno);
            return;
        }
        const std::string image = (image_dir_ / "disk.img").string();
        std::filesystem::resize_file(WriteEmpty(image), bytes);
        const auto made = Run({"mkfs.ext4", "-q", "-F", "-b", "1024", "-m", "0", image});
        EXPECT_EQ(made.exit_code, 0) << made.err;
        if (made.exit_code != 0)
            return;
        const auto mount = Run({"mount", "-o", "loop", image, path_.string()});
        mounted_ = mount.exit_code == 0;
        EXPECT_TRUE(mounted_) << mount.err;
    }
    ~SmallDisk()
    {
        if (mounted_)
            ::umount2(path_.c_str(), MNT_DETACH);
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    bool mounted() const { return mounted_; }
    std::uint64_t Free() const
    {
        struct statvfs st {};
        EXPECT_EQ(::statvfs(path_.c_str(), &st), 0);
        return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
    }
    // Takes all but `left` bytes of the free space (to within a block) with a file of its own, kept
    // until Unfill; false when the disk has less free than that.
    bool FillTo(std::uint64_t left)
    {
        Unfill();
        if (Free() < left)
            return false;
        const int fd = ::open(filler().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd < 0)
            return false;
        // Large pieces first, then single blocks: the file's own bookkeeping takes blocks too.
        const std::string piece(64 * 1024, '\0');
        for (std::size_t size : {piece.size(), std::size_t{1024}})
            while (Free() >= left + size && ::write(fd, piece.data(), size) == static_cast<ssize_t>(size)) {
            }
        ::fsync(fd);
        ::close(fd);
        return Free() >= left;
    }
    void Unfill()
    {
        std::error_code ec;
        std::filesystem::remove(filler(), ec);
        ::sync();
    }

private:
    static constexpr const char* kMarker = "ZV_TEST_ON_SMALL_DISK";

    std::filesystem::path filler() const { return path_ / ".filler"; }
    static std::string WriteEmpty(const std::string& path)
    {
        std::ofstream(path, std::ios::binary).close();
        return path;
    }

    std::filesystem::path path_;
    TempDir image_dir_;
    bool mounted_ = false;
};

}  // namespace zvtest
