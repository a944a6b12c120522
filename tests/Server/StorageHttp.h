#pragma once
// Stored content of a running server over HTTP, driven by curl: responses as curl prints them with
// -i, whole-object requests, and uploads in chunks through the upload routes.
#include <cctype>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/Server/ServerTestSupport.h"

namespace zvtest {

struct CurlAnswer {
    int status = 0;
    std::map<std::string, std::string> headers;  // lower-case names
    std::string body;
};

inline CurlAnswer ParseCurlAnswer(const std::string& raw)
{
    CurlAnswer a;
    size_t at = 0;
    // curl prints every response it saw (a 100 Continue first); the last one counts.
    for (;;) {
        const size_t end = raw.find("\r\n\r\n", at);
        if (end == std::string::npos)
            return a;
        std::istringstream head(raw.substr(at, end - at));
        std::string line;
        std::getline(head, line);
        a.status = std::stoi(line.substr(line.find(' ') + 1, 3));
        a.headers.clear();
        while (std::getline(head, line)) {
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            const auto colon = line.find(':');
            if (colon == std::string::npos)
                continue;
            std::string name = line.substr(0, colon);
            for (auto& c : name)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            a.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
        }
        at = end + 4;
        if (a.status != 100) {
            a.body = raw.substr(at);
            return a;
        }
    }
}

// The curl arguments of a bearer token, followed by `more`.
inline std::vector<std::string> Bearer(const std::string& token, std::vector<std::string> more = {})
{
    more.insert(more.begin(), {"-H", "Authorization: Bearer " + token});
    return more;
}

// A top-level string or number member of a flat JSON reply, as text ("" when absent).
inline std::string Field(const std::string& json, const std::string& name)
{
    const auto at = json.find("\"" + name + "\":");
    if (at == std::string::npos)
        return "";
    size_t from = at + name.size() + 3;
    if (json[from] == '"')
        return json.substr(from + 1, json.find('"', from + 1) - from - 1);
    return json.substr(from, json.find_first_of(",}", from) - from);
}

class StorageHttp {
public:
    explicit StorageHttp(const ServerRun& server) : server_(server) {}

    std::string Url(const std::string& path) const
    {
        return "http://127.0.0.1:" + std::to_string(server_.port()) + path;
    }

    // curl with the extra arguments.
    CurlAnswer Curl(const std::string& method, const std::string& path, std::vector<std::string> args = {}) const
    {
        std::vector<std::string> argv = {"curl", "-s", "-i", "-X", method};
        argv.insert(argv.end(), args.begin(), args.end());
        argv.push_back(Url(path));
        const auto r = Run(argv);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        return ParseCurlAnswer(r.out);
    }

    // Writes `data` to a file of the server's scratch folder; the curl argument that sends it.
    std::string WriteBody(const std::string& name, const std::string& data) const
    {
        const auto p = server_.dir() / name;
        WriteFile(p, data);
        return "@" + p.string();
    }

    // An upload of `data` with the token, in chunks of `chunk` bytes; the blob id.
    std::string Upload(const std::string& token, const std::string& data, size_t chunk,
                       const std::string& filename = "f.txt", const std::string& type = "text/plain") const
    {
        const auto start = Curl("POST", "/api/storage/uploads",
                                Bearer(token, {"-H", "X-Upload-Size: " + std::to_string(data.size()), "-H",
                                               "X-Upload-Filename: " + filename, "-H", "Content-Type: " + type}));
        EXPECT_EQ(start.status, 200) << start.body;
        const std::string id = Field(start.body, "upload_id");
        for (size_t off = 0; off < data.size(); off += chunk) {
            const auto a = Curl("PUT", "/api/storage/uploads/" + id,
                                Bearer(token, {"-H", "X-Upload-Offset: " + std::to_string(off), "--data-binary",
                                               WriteBody("chunk", data.substr(off, chunk))}));
            EXPECT_EQ(a.status, 200) << a.body;
        }
        const auto done = Curl("POST", "/api/storage/uploads/" + id + "/complete", Bearer(token));
        EXPECT_EQ(done.status, 200) << done.body;
        return Field(start.body, "blob_id");
    }

private:
    const ServerRun& server_;
};

}  // namespace zvtest
