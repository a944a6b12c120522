#pragma once
// Scratch folders and small file helpers for tests.
#include <filesystem>
#include <string>

namespace zvtest {

// A fresh folder under the system temp dir, removed with everything in it on destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::string str() const { return path_.string(); }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

std::string ReadFile(const std::filesystem::path& p);
void WriteFile(const std::filesystem::path& p, const std::string& text);

// The project's source folder (for fixtures and golden files).
std::filesystem::path SourceDir();
// The server binary of this build, and the folder of the test run's shared root CA. Only this
// library's own file knows the build's paths, so the tests' objects stay the same in any checkout
// (and a compiler cache finds them from a fresh clone).
std::string ServerBinary();
std::filesystem::path TestRootCA();
// The library a server under test preloads to fail one of its calls with EIO (FailCalls.cpp).
std::string FailCallsLibrary();

}  // namespace zvtest
