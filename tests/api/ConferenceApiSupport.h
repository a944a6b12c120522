#pragma once
// The conference routes of the administration API on the real server: the conference test
// server with its fixture users and logged-on WebSocket clients, and curl for the requests.
#include <string>

#include "tests/Server/ConferenceTestSupport.h"

namespace apitest {

using nlohmann::json;

struct Reply {
    int status = 0;
    std::string body;
};

class ConferenceApi : public conftest::ConferenceServer {
protected:
    // A POST of the body to /api/v1/<route>, with the bearer token when one is given.
    Reply Post(const std::string& route, const std::string& token, const std::string& body)
    {
        return Call("POST", route, token, body);
    }
    Reply Get(const std::string& route, const std::string& token) { return Call("GET", route, token, ""); }

    // The users' rights words, set before the server starts.
    void SetRights(int id, std::uint32_t rights)
    {
        Sql("update clients set grants = " + std::to_string(rights) + " where id = " + std::to_string(id));
    }

private:
    Reply Call(const std::string& method, const std::string& route, const std::string& token, const std::string& body)
    {
        std::vector<std::string> argv = {"curl", "-s", "-o", "-", "-w", "\n%{http_code}", "-X", method};
        if (!token.empty())
            argv.insert(argv.end(), {"-H", "Authorization: Bearer " + token});
        if (method == "POST")
            argv.insert(argv.end(), {"--data-binary", body});
        argv.push_back("http://127.0.0.1:" + std::to_string(server.port()) + "/api/v1/" + route);
        const auto r = zvtest::Run(argv);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        Reply reply;
        const size_t cut = r.out.rfind('\n');
        if (cut == std::string::npos)
            return reply;
        reply.body = r.out.substr(0, cut);
        reply.status = std::atoi(r.out.c_str() + cut + 1);
        return reply;
    }
};

// {"message":text,"result":code}
inline std::string Error(int code, const std::string& text)
{
    return json{{"message", text}, {"result", code}}.dump();
}

inline constexpr std::uint32_t kAdministrator = 0x200000;

}  // namespace apitest
