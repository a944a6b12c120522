// Makes the root CA the system tests' servers share, once per test run: a 4096-bit key takes
// seconds, and every server would otherwise make its own.
//
// Usage: zv_test_root_ca <folder>   (the folder is emptied; the CA goes to <folder>/root)
#include <cstdio>
#include <filesystem>
#include <string>

#include "foundation/Certificates.h"

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fputs("usage: zv_test_root_ca <folder>\n", stderr);
        return 2;
    }
    const std::filesystem::path dir = argv[1];
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    std::string error;
    if (!Crypto::CreateInternalRootCA((dir / "root").string(), error)) {
        std::fprintf(stderr, "root CA not made: %s\n", error.c_str());
        return 1;
    }
    return 0;
}
