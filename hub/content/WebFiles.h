#pragma once
// The web files: the web client's static files, the client downloads and manuals, and the page and
// root certificate of the server's own certificate authority, read from disk at request time.
#include <string>
#include <string_view>

#include "foundation/ServerConfig.h"
#include "seam/StaticContent.h"

namespace Processor {

class HubContext;

class WebFiles {
public:
    explicit WebFiles(const HubContext& ctx) : ctx_(ctx) {}

    // A file of the web client under <install>/content; the 404 page when it is missing.
    StaticContent GetStaticContent(std::string_view path) const;
    // A file under <install>/bin and <install>/doc; empty when missing or outside its folder.
    std::string GetBinFile(std::string_view name) const;
    std::string GetDocFile(std::string_view name) const;
    // How to trust the server's own certificate authority, and its root certificate.
    std::string GetPkiPage() const;
    std::string GetPkiRootCA() const;

private:
    const HubContext& ctx_;
};

// Whole-file reading and the web client's paths.
std::string LoadFile(std::string_view path);
// The path without its query, with empty segments dropped and no leading or trailing "/".
std::string GetCleanFilePath(std::string_view path);
// [User] InstallPath (default "/opt/Zentrovia/Server/") followed by "/".
std::string GetInstallPath();
// Whether the server runs on its own certificate authority, whose root certificate is given.
bool IsPkiEnabled(const std::string& root_crt, const Common::ServerConfig::Security& security);
std::string Get404Page();

}  // namespace Processor
