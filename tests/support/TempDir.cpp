/*
 * Makes and removes scratch folders, reads and writes whole files, and returns the paths the build
 * sets as macros.
 */
#include "tests/support/TempDir.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <unistd.h>

namespace zvtest {

TempDir::TempDir()
{
    // mkdtemp replaces the X's in place, so the buffer must be writable and holds the real path
    // afterwards.
    std::string tmpl = (std::filesystem::temp_directory_path() / "zvtest-XXXXXX").string();
    if (!mkdtemp(tmpl.data()))
        throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir()
{
    std::error_code ec;
    // A test may have made the folder read-only, which would keep its entries from being removed.
    // The error_code overloads report failure without throwing from the destructor.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
}

std::string ReadFile(const std::filesystem::path& p)
{
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void WriteFile(const std::filesystem::path& p, const std::string& text)
{
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
}

std::filesystem::path SourceDir()
{
    return ZV_SOURCE_DIR;
}

std::string ServerBinary()
{
    return ZV_SERVER_BINARY;
}

std::filesystem::path TestRootCA()
{
    return ZV_TEST_ROOT_CA;
}

std::string FailCallsLibrary()
{
    return ZV_FAIL_CALLS;
}

}  // namespace zvtest
