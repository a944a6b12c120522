// The maker's services as the server calls them, against a local HTTPS stub with a test CA.
#include <gtest/gtest.h>

#include "notify/UpdateService.h"
#include "tests/hub/LogCapture.h"
#include "tests/support/Peers.h"

using nlohmann::json;
using Processor::UpdateService;

// Six calls are made and four requests expected. The stub records them in order, so each can be
// checked by its position against the call that made it.
TEST(UpdateService, RequestsCarryTheirValuesEncoded)
{
    zvtest::TestPki pki;
    zvtest::ScopedEnv trust("SSL_CERT_FILE", pki.ca);
    zvtest::HttpOrigin stub({{"/server/updcheck/", {{"body", "status: HASUPD 3.1"}}}}, &pki);
    const std::string base = "https://127.0.0.1:" + std::to_string(stub.port());
    zvtest::LogCapture logs;

    UpdateService service(base, "");
    // The "HASUPD" in the stub's answer makes the result true. The four numbers become callscount,
    // avgtime, mintime and maxtime, in that order.
    EXPECT_EQ(service.CheckForUpdate("ООО Ромашка & Co", "a+b@example.org", {3, 20, 10, 30}), true);
    service.SendInstalled("9f0c-1");
    service.SendUpdated("3.0.1", "9f0c-1", "Acme Inc");
    service.SendUninstalled("9f0c-1");
    // A value with a line break is not sent.
    EXPECT_EQ(service.CheckForUpdate("Acme\r\nX-Injected: 1", "", {}), std::nullopt);
    // This method returns nothing, so the refusal can be seen only in the log and in the number of
    // requests.
    service.SendUpdated("3.0.1\n", "9f0c-1", "Acme");

    const auto requests = stub.Requests();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[0]["method"], "GET");
    // The '&' in the name must be encoded, or it would start a new parameter, and the '+' in the
    // address becomes %2B because a bare one is read as a space. The name is encoded here by the
    // same function as in the service, so this line alone doesn't prove the encoding right.
    EXPECT_EQ(requests[0]["target"],
              "/server/updcheck/?version=3.0.260806&customer=" + Processor::EncodeFormValue("ООО Ромашка & Co") +
                  "&os=macOS&email=a%2Bb%40example.org&callscount=3&avgtime=20&mintime=10&maxtime=30");
    // Read back as any web service would read the query.
    const auto parsed = zvtest::Run({"/usr/bin/python3", "-c",
                                     "import json,sys,urllib.parse;"
                                     "print(json.dumps(urllib.parse.parse_qs(urllib.parse.urlsplit(sys.argv[1]).query)))",
                                     requests[0]["target"].get<std::string>()});
    // Python's own parser gives back the original texts, which checks the encoder without using
    // it. It returns a list for each name, hence the [0].
    const auto query = json::parse(parsed.out);
    EXPECT_EQ(query["customer"][0], "ООО Ромашка & Co");
    EXPECT_EQ(query["email"][0], "a+b@example.org");
    EXPECT_EQ(requests[1]["target"], "/server/install/");
    EXPECT_EQ(requests[1]["body"], "version=3.0.260806&os=macOS&instid=9f0c-1");
    EXPECT_EQ(requests[2]["target"], "/server/update/");
    // In a request body a space is written as %20 as well, not as '+'.
    EXPECT_EQ(requests[2]["body"], "old_version=3.0.1&version=3.0.260806&os=macOS&instid=9f0c-1&customer=Acme%20Inc");
    EXPECT_EQ(requests[3]["target"], "/server/uninstall/");
    EXPECT_EQ(requests[3]["body"], "instid=9f0c-1");
    // One line for the refused check and one for the refused update notice.
    EXPECT_EQ(logs.Count("not sent, a value holds a line break"), 2u);
}

// Tells two results apart: nullopt means that no question was put, for want of an address, while
// false means that no update was found, for whatever reason.
TEST(UpdateService, AnswersAddressesAndRefusals)
{
    zvtest::TestPki pki;
    zvtest::ScopedEnv trust("SSL_CERT_FILE", pki.ca);
    zvtest::HttpOrigin stub({{"/server/updcheck/", {{"body", "up to date"}}}}, &pki);
    zvtest::HttpOrigin plain;
    zvtest::LogCapture logs;

    // No address: nothing is sent and nothing is logged.
    EXPECT_EQ(UpdateService("", "").CheckForUpdate("c", "e", {}), std::nullopt);
    // The second constructor argument is the address for id ranges; it is empty here as well, so
    // this call too ends before any connection.
    EXPECT_EQ(UpdateService("", "").FetchIdRange(), std::nullopt);
    // Has to stand before the calls below, since some of them do write to the log.
    EXPECT_TRUE(logs.Lines().empty());

    EXPECT_EQ(UpdateService("https://127.0.0.1:" + std::to_string(stub.port()), "").CheckForUpdate("c", "e", {}),
              false);
    // A service that cannot be reached counts as "no update".
    EXPECT_EQ(UpdateService("https://127.0.0.1:" + std::to_string(zvtest::FreePort()), "").CheckForUpdate("c", "e", {}),
              false);
    // Only verified peers are asked.
    EXPECT_EQ(UpdateService("http://127.0.0.1:" + std::to_string(plain.port()), "").CheckForUpdate("c", "e", {}),
              false);
    // The stub without a CA speaks plain HTTP and could have answered, so the empty list shows
    // that the address was refused before connecting.
    EXPECT_TRUE(plain.Requests().empty());
    EXPECT_TRUE(logs.Has("UpdateService: the service address must be https://host[:port]"));
}

TEST(UpdateService, IdRangeReplies)
{
    // Numbers may also come as strings of digits, and unknown fields are ignored. All three fields
    // must be there, whole and above zero; one bad field rejects the whole reply, so a range is
    // never half filled.
    struct Case {
        std::string reply;
        std::optional<Processor::IdRange> range;
    } cases[] = {
        {R"({"users":5000,"conferences":7000,"groups":9000})", Processor::IdRange{5000, 7000, 9000}},
        {R"({"users":"5000","conferences":"7000","groups":"9000","extra":true})", Processor::IdRange{5000, 7000, 9000}},
        {R"({"users":5000,"conferences":7000})", std::nullopt},
        {R"({"users":5000,"conferences":7000,"groups":1.5})", std::nullopt},
        {R"({"users":5000,"conferences":7000,"groups":"9x"})", std::nullopt},
        {R"({"users":0,"conferences":7000,"groups":9000})", std::nullopt},
        {R"({"users":-5,"conferences":7000,"groups":9000})", std::nullopt},
        {R"([5000,7000,9000])", std::nullopt},
        {"not json", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto range = Processor::ParseIdRange(c.reply);
        // Stops the test when only one side has a value, so the comparisons below can read c.range
        // without checking it again.
        ASSERT_EQ(range.has_value(), c.range.has_value()) << c.reply;
        if (range) {
            EXPECT_EQ(range->users, c.range->users);
            EXPECT_EQ(range->conferences, c.range->conferences);
            EXPECT_EQ(range->groups, c.range->groups);
        }
    }

    zvtest::TestPki pki;
    zvtest::ScopedEnv trust("SSL_CERT_FILE", pki.ca);
    // Valid JSON with "groups" missing: the request succeeds and the reply is rejected by the
    // parser.
    zvtest::HttpOrigin stub({{"/server/range/", {{"body", R"({"users":5000,"conferences":7000})"}}}}, &pki);
    zvtest::LogCapture logs;
    // Only the range address is given, which shows that this call doesn't depend on the update
    // address. Unlike the call with no address at all, this nullopt comes with a log line.
    EXPECT_EQ(UpdateService("", "https://127.0.0.1:" + std::to_string(stub.port())).FetchIdRange(), std::nullopt);
    EXPECT_TRUE(logs.Has("Can't set the id range"));
}
