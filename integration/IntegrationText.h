#pragma once
// Small helpers the partner integration shares: error replies, random credentials and the public
// base URL of links.
#include <cstdint>
#include <string>
#include <string_view>

namespace Common {
struct ServerConfig;
}

namespace db {
class connection;
}

namespace Integration {

// {"message": message, "result": code}, written compactly.
std::string JsonError(int code, std::string_view message);

// Raises the busy timeout of a fresh connection to 5 seconds (the wait of every connection,
// db::connection::set_busy_timeout: its writes keep their place in the process's write line).
void ApplyBusyTimeout(db::connection& con);

// n random bytes as 2n lower-case hex digits, or as unpadded base64url; "" when the generator
// fails.
std::string RandomBytes(std::size_t n, bool hex);

// The server's public base URL for links (the integration's and those in mails), without trailing
// '/': [Integration] PublicUrl (ZV_SERVER_URL), else [Network] Address when it is a URL, else
// "https://" + address with ":" + [Network] Port unless that is 443.
std::string PublicBaseUrl(const Common::ServerConfig& config);
// base (a PublicBaseUrl) + url when url begins with '/', else url unchanged.
std::string AbsolutePublicUrl(std::string url, std::string_view base);

// The integration database next to the main database: an absolute value is used as it is, a
// relative one is put in the main database's folder (when it has one); normalised lexically.
std::string ResolveIntegrationDbPath(std::string_view value, std::string_view main_db_path);

// Current Unix time in seconds.
std::int64_t NowSeconds();

}  // namespace Integration
