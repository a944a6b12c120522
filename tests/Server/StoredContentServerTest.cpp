// Stored content through the real server, driven by curl and inspected with sqlite3: uploads,
// ranged downloads, file names, the read rules, racing appends, large downloads and the start-up
// collection.
#include <gtest/gtest.h>

#include <array>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <random>
#include <sstream>
#include <thread>
#include <tuple>


#include <nlohmann/json.hpp>

#include "foundation/Db.h"
#include "tests/Server/StorageHttp.h"
#include "tests/hub/MainDbFixture.h"
#include "tests/support/Peers.h"
#include "tests/support/SmallDisk.h"
#include "tests/support/WaitFor.h"

namespace {

constexpr const char* kSecret = "stored-content-secret-5c1a";

using Answer = zvtest::CurlAnswer;
using zvtest::Bearer;
using zvtest::Field;

class StoredContentServer : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(zvtest::MakeCurrentMainDb(Main()));
        // 1 owner, 2 direct partner, 3 conference member, 4 recording right, 5 stranger, 6 other
        // conference's member.
        const std::pair<int, unsigned> users[] = {{1, 0}, {2, 0}, {3, 0}, {4, 1u << 23}, {5, 0}, {6, 0}};
        for (const auto& [id, grants] : users)
            MainSql("insert into clients (id, login, password, name, number, type, grants, time_limit, "
                    "creation_time) values (" + std::to_string(id) + ", 'u" + std::to_string(id) + "', '', 'U', " +
                    std::to_string(100 + id) + ", 1, " + std::to_string(grants) + ", 0, 0)");
        MainSql("insert into conferences (id, tag, name, descr, founder_id, type, grants, creation_time) values "
                "(1, 'team', 'Team', '', 1, 0, 0, 0), (2, 'other', 'Other', '', 1, 0, 0, 0)");
        MainSql("insert into conference_clients (conference_id, client_id, rank, grants) values (1, 3, 0, 0), "
                "(2, 6, 0, 0)");
        server.ini()["Auth"]["JwtSecret"] = kSecret;
        server.ini()["Storage"]["MaxChunkSize"] = "65536";
        server.ini()["Storage"]["MaxObjectSize"] = "1048576";
    }
    void Start() { ASSERT_TRUE(server.Start()) << server.Log(); }

    std::string Main() const { return (server.dir() / "db" / "main.db").string(); }
    std::string StorageDb() const { return (server.dir() / "db" / "storage.db").string(); }
    std::string MainSql(const std::string& sql) { return zvtest::Sqlite(Main(), sql); }
    std::string StoreSql(const std::string& sql) { return zvtest::Sqlite(StorageDb(), sql); }
    std::string Url(const std::string& path) const { return http.Url(path); }

    std::string Token(int user, const std::string& jti = "")
    {
        std::string& cached = tokens_[std::to_string(user) + "/" + jti];
        if (cached.empty())
            cached = Sign(user, jti);
        return cached;
    }
    static std::string Sign(int user, const std::string& jti)
    {
        const long now = static_cast<long>(std::time(nullptr));
        const std::string payload = R"({"iss":"Zentrovia","typ":"access","aud":"zentrovia","jti":")" +
                                    (jti.empty() ? "j" + std::to_string(user) : jti) + R"(","sub":)" +
                                    std::to_string(user) + R"(,"login":"u)" + std::to_string(user) +
                                    R"(","name":"U","grants":0,"scope":["api","blob"],"iat":)" +
                                    std::to_string(now) + R"(,"exp":)" + std::to_string(now + 3600) + "}";
        const auto r = zvtest::Run({"python3", (zvtest::SourceDir() / "tests/Server/jwt_tool.py").string(), "sign", kSecret,
                            payload});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        return r.out.substr(0, r.out.find('\n'));
    }

    Answer Curl(const std::string& method, const std::string& path, std::vector<std::string> args = {})
    {
        return http.Curl(method, path, std::move(args));
    }
    std::string WriteBody(const std::string& name, const std::string& data) { return http.WriteBody(name, data); }
    // An upload of `data` by the user, in chunks of `chunk` bytes; the blob id.
    std::string Upload(int user, const std::string& data, size_t chunk, const std::string& filename = "f.txt",
                       const std::string& type = "text/plain")
    {
        return http.Upload(Token(user), data, chunk, filename, type);
    }

    // The file of a blob in the object store and its sha256.
    std::filesystem::path ObjectFile(const std::string& id) const
    {
        return server.dir() / "storage" / "blobs" / id.substr(0, 2) / id;
    }
    static std::string Sha256(const std::filesystem::path& file)
    {
        return zvtest::Run({"sha256sum", file.string()}).out.substr(0, 64);
    }
    // The names in a blob's folder.
    std::set<std::string> FolderOf(const std::string& id) const
    {
        std::set<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(ObjectFile(id).parent_path()))
            names.insert(e.path().filename().string());
        return names;
    }
    static std::string RandomBytes(size_t size, unsigned seed)
    {
        std::mt19937 random(seed);
        std::string out(size, '\0');
        for (auto& c : out)
            c = static_cast<char>(random());
        return out;
    }

    zvtest::ServerRun server;
    zvtest::StorageHttp http{server};
    std::map<std::string, std::string> tokens_;
};

TEST_F(StoredContentServer, UploadsWholeAndInChunks)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    const std::string t = Token(1);
    auto a = Curl("POST", "/api/storage/blobs", {"--data-binary", "hello"});
    EXPECT_EQ(a.status, 401);
    a = Curl("POST", "/api/storage/blobs", Bearer(t, {"-H", "Content-Type: text/plain", "--data-binary", "hello"}));
    ASSERT_EQ(a.status, 200) << a.body;
    const std::string whole = Field(a.body, "id");
    EXPECT_EQ(a.body, R"({"ok":true,"id":")" + whole + R"(","url":"/api/storage/blobs/)" + whole + R"("})");
    EXPECT_EQ(Curl("GET", "/api/storage/blobs/" + whole, Bearer(t)).body, "hello");
    // Stores: only the owner, never at an id that is no key (new ids: StoringAtNewIds).
    EXPECT_EQ(Curl("PUT", "/api/storage/blobs/" + whole, Bearer(Token(5), {"--data-binary", "x"})).status, 403);
    EXPECT_EQ(Curl("PUT", "/storage/" + whole, {"--data-binary", "x"}).status, 401);
    for (const std::string id : {"..%2Fx", "a%2F..%2Fb", "a..b"})
        EXPECT_EQ(Curl("PUT", "/api/storage/blobs/" + id, Bearer(t, {"--data-binary", "x"})).status, 400) << id;
    EXPECT_EQ(zvtest::Shell("find " + server.dir().str() + " -name x -o -name b").out, "");
    EXPECT_EQ(Curl("PUT", "/api/storage/blobs/" + whole, Bearer(t, {"--data-binary", "again"})).status, 200);
    EXPECT_EQ(Curl("GET", "/api/storage/blobs/" + whole, Bearer(t)).body, "again");

    // Limits of the [Storage] settings.
    a = Curl("POST", "/api/storage/uploads", Bearer(t, {"-H", "X-Upload-Size: 1048577"}));
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.body, R"({"ok":false,"error":"Object size limit exceeded","offset":0,"max_chunk_size":65536,)"
                      R"("max_object_size":1048576})");
    EXPECT_EQ(Curl("POST", "/api/storage/blobs", Bearer(t, {"--data-binary", WriteBody("big", std::string(1048577, 'b'))}))
                  .body,
              R"({"ok":false,"error":"Object size limit exceeded"})");
    a = Curl("POST", "/api/storage/uploads", Bearer(t, {"-H", "X-Upload-Size: 100000"}));
    const std::string up = Field(a.body, "upload_id");
    a = Curl("PUT", "/api/storage/uploads/" + up,
             Bearer(t, {"-H", "X-Upload-Offset: 0", "--data-binary", WriteBody("c", std::string(65537, 'c'))}));
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(Field(a.body, "error"), "Chunk size limit exceeded");
    a = Curl("PUT", "/api/storage/uploads/" + up,
             Bearer(t, {"-H", "X-Upload-Offset: 0", "--data-binary", WriteBody("c", std::string(65536, 'c'))}));
    EXPECT_EQ(a.status, 200);
    a = Curl("PUT", "/api/storage/uploads/" + up,
             Bearer(t, {"-H", "X-Upload-Offset: 0", "--data-binary", WriteBody("c", std::string(10, 'c'))}));
    EXPECT_EQ(a.status, 409);
    EXPECT_EQ(Field(a.body, "offset"), "65536");
    EXPECT_EQ(Curl("POST", "/api/storage/uploads/" + up + "/complete", Bearer(t)).status, 400);
    EXPECT_EQ(Curl("PUT", "/api/storage/uploads/" + up, Bearer(Token(5), {"--data-binary", "x"})).status, 403);

    const std::string chunked = Upload(1, std::string(200000, 'z'), 65536);
    EXPECT_EQ(StoreSql("select state, size, owner_id from blobs where id = '" + chunked + "'"), "1|200000|1\n");
    EXPECT_EQ(Curl("GET", "/api/storage/blobs/" + chunked, Bearer(t)).body, std::string(200000, 'z'));
    EXPECT_EQ(zvtest::Shell("find " + (server.dir() / "storage").string() + " -type f -name '" + chunked + "'").out,
              (server.dir() / "storage" / "blobs" / chunked.substr(0, 2) / chunked).string() + "\n");
}

// A store at an id that names no object yet creates one owned by the caller; its bytes lie under a
// key the server makes. The store and upload answers' texts are escaped, slashes included.
TEST_F(StoredContentServer, StoringAtNewIdsAndTheUploadAnswersTexts)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    const std::string t = Token(1);
    for (const std::string id : {"new-object", "a%5Cb", "%2Fetc%2Fpasswd", "a%00b"}) {
        const auto a = Curl("PUT", "/api/storage/blobs/" + id, Bearer(t, {"--data-binary", "made:" + id}));
        EXPECT_EQ(a.status, 200) << id << " " << a.body;
        EXPECT_EQ(Field(a.body, "id"), id);
        EXPECT_EQ(a.body, R"({"ok":true,"id":")" + id + R"(","url":"\/api\/storage\/blobs\/)" + id + R"("})");
        EXPECT_EQ(nlohmann::json::parse(a.body)["url"], "/api/storage/blobs/" + id);
        EXPECT_EQ(StoreSql("select owner_id, scope, state from blobs where id = '" + id + "'"), "1|manual|1\n") << id;
        EXPECT_EQ(StoreSql("select object_key like 'blobs/__/%' from blobs where id = '" + id + "'"), "1\n") << id;
        EXPECT_EQ(Curl("GET", "/api/storage/blobs/" + id, Bearer(t)).body, "made:" + id);
        EXPECT_EQ(Curl("GET", "/api/storage/blobs/" + id, Bearer(Token(5))).status, 403);
        EXPECT_EQ(Curl("PUT", "/api/storage/blobs/" + id, Bearer(Token(5), {"--data-binary", "x"})).status, 403);
    }
    EXPECT_EQ(zvtest::Shell("find " + server.dir().str() + " -name new-object -o -name 'a%5Cb' -o -name 'a%00b' -o "
                            "-name passwd").out,
              "");

    const auto start = Curl("POST", "/api/storage/uploads", Bearer(t, {"-H", "X-Upload-Size: 2"}));
    ASSERT_EQ(start.status, 200) << start.body;
    const std::string up = Field(start.body, "upload_id"), blob = Field(start.body, "blob_id");
    EXPECT_EQ(start.body, R"({"ok":true,"upload_id":")" + up + R"(","blob_id":")" + blob +
                              R"(","url":"\/api\/storage\/blobs\/)" + blob +
                              R"(","offset":0,"max_chunk_size":65536,"max_object_size":1048576})");
    EXPECT_EQ(nlohmann::json::parse(start.body)["url"], "/api/storage/blobs/" + blob);
}

TEST_F(StoredContentServer, RangesNamesAndHeaders)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    const std::string t = Token(1);
    const std::string id = Upload(1, "0123456789", 10, "a%22b%C3%A9.pdf", "application/pdf");
    struct Case {
        const char* range;
        int status;
        const char* content_range;
        const char* body;
    } cases[] = {
        {"bytes=0-0", 206, "bytes 0-0/10", "0"},     {"bytes=4-", 206, "bytes 4-9/10", "456789"},
        {"bytes=4-100", 206, "bytes 4-9/10", "456789"}, {"bytes=0-1,5-9", 206, "bytes 0-1/10", "01"},
        {"bytes=-3", 200, "", "0123456789"},         {"bytes=10-", 416, "bytes */10", "Range offset is outside object"},
        {"bytes=50-60", 416, "bytes */10", "Range offset is outside object"},
        {"items=0-1", 200, "", "0123456789"},        {"Bytes=0-1", 200, "", "0123456789"},
        // A range that is not read whole, or is inverted, is no range: the whole object.
        {"bytes=5-2", 200, "", "0123456789"},        {"bytes= 2-3", 200, "", "0123456789"},
        {"bytes=2x-3", 200, "", "0123456789"},       {"bytes=2-3x", 200, "", "0123456789"},
        {"bytes=+2-3", 200, "", "0123456789"},
    };
    for (const auto& c : cases) {
        auto a = Curl("GET", "/api/storage/blobs/" + id, Bearer(t, {"-H", std::string("Range: ") + c.range}));
        EXPECT_EQ(a.status, c.status) << c.range;
        EXPECT_EQ(a.headers["content-range"], c.content_range) << c.range;
        EXPECT_EQ(a.body, c.body) << c.range;
    }
    auto a = Curl("GET", "/api/storage/blobs/" + id, Bearer(t));
    EXPECT_EQ(a.headers["content-disposition"], "inline; filename=\"a_b__.pdf\"; filename*=UTF-8''a%22b%C3%A9.pdf");
    EXPECT_EQ(a.headers["x-content-type-options"], "nosniff");
    EXPECT_EQ(a.headers["content-type"], "application/pdf");
    EXPECT_EQ(a.headers["etag"] + "\n", StoreSql("select etag from blobs where id = '" + id + "'"));
    a = Curl("HEAD", "/api/storage/blobs/" + id, Bearer(t, {"-I"}));
    EXPECT_EQ(a.headers["content-length"], "10");

    a = Curl("POST", "/api/storage/blobs", Bearer(t, {"--data-binary", ""}));
    const std::string empty = Field(a.body, "id");
    a = Curl("GET", "/api/storage/blobs/" + empty, Bearer(t, {"-H", "Range: bytes=0-"}));
    EXPECT_EQ(a.status, 206);
    EXPECT_EQ(a.headers["content-range"], "bytes 0-0/0");
    EXPECT_EQ(a.body, "");

    // Pages and scripts are offered for saving only.
    for (const std::string type : {"text/html", "image/svg+xml", "application/javascript; charset=utf-8", "TEXT/XML"}) {
        const std::string h = Upload(1, "<x/>", 4, "x", type);
        a = Curl("GET", "/api/storage/blobs/" + h, Bearer(t));
        EXPECT_EQ(a.headers["content-disposition"].substr(0, 11), "attachment;") << type;
    }
}

// Upload sizes and chunk offsets are decimal numbers and nothing else.
TEST_F(StoredContentServer, UploadNumbersAreReadWhole)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    const std::string t = Token(1);
    for (const std::string size : {"10abc", "1e3", "-10", "0x10", "10 10", "99999999999999999999999"}) {
        const auto a = Curl("POST", "/api/storage/uploads", Bearer(t, {"-H", "X-Upload-Size: " + size}));
        EXPECT_EQ(a.status, 400) << size;
        EXPECT_EQ(Field(a.body, "error"), "Invalid upload size") << size;
    }
    const auto start = Curl("POST", "/api/storage/uploads", Bearer(t, {"-H", "X-Upload-Size:  10 "}));
    ASSERT_EQ(start.status, 200) << start.body;
    const std::string up = Field(start.body, "upload_id");
    auto a = Curl("PUT", "/api/storage/uploads/" + up, Bearer(t, {"-H", "X-Upload-Offset: 0", "--data-binary", "01234"}));
    ASSERT_EQ(a.status, 200) << a.body;
    for (const std::string offset : {"5abc", "5.0", "+5", "5 5", "18446744073709551621"}) {
        a = Curl("PUT", "/api/storage/uploads/" + up,
                 Bearer(t, {"-H", "X-Upload-Offset: " + offset, "--data-binary", "56789"}));
        EXPECT_EQ(a.status, 400) << offset;
        EXPECT_EQ(Field(a.body, "error"), "Invalid upload offset") << offset;
        EXPECT_EQ(Field(a.body, "offset"), "5") << offset;
    }
    EXPECT_EQ(StoreSql("select received_size from blob_uploads where id = '" + up + "'"), "5\n");
    a = Curl("PUT", "/api/storage/uploads/" + up, Bearer(t, {"-H", "X-Upload-Offset: 5", "--data-binary", "56789"}));
    EXPECT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(Curl("POST", "/api/storage/uploads/" + up + "/complete", Bearer(t)).status, 200);
    EXPECT_EQ(Curl("GET", "/api/storage/blobs/" + Field(start.body, "blob_id"), Bearer(t)).body, "0123456789");
}

// An upload is stored and served as exactly one well-formed media type: a list of types, or
// anything else a browser might read its own way, is plain bytes. Every answer of the stored
// content routes sandboxes what a browser makes of it.
TEST_F(StoredContentServer, ContentTypesAreOneWellFormedType)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    const std::string t = Token(1);
    constexpr const char* kLocked = "default-src 'none'; sandbox";
    struct Case {
        const char* declared;
        const char* served;
        const char* disposition;  // the start of Content-Disposition
        const char* policy;
    } cases[] = {
        {"image/png,text/html", "application/octet-stream", "inline;", kLocked},
        {"text/plain,text/html", "application/octet-stream", "inline;", kLocked},
        {"application/json,text/html;charset=utf-8", "application/octet-stream", "inline;", kLocked},
        {"image/png; x", "application/octet-stream", "inline;", kLocked},
        {"text/html; charset=\"a,b\"", "text/html; charset=\"a,b\"", "attachment;", kLocked},
        {"TEXT/Plain ;Charset=utf-8", "text/plain; charset=utf-8", "inline;", kLocked},
        {"image/png", "image/png", "inline;", "sandbox"},
        {"Image/SVG+xml", "image/svg+xml", "attachment;", kLocked},
    };
    const auto check = [&](const std::string& id, const Case& c, const std::string& how) {
        auto a = Curl("GET", "/api/storage/blobs/" + id, Bearer(t));
        EXPECT_EQ(a.status, 200) << how << " " << c.declared;
        EXPECT_EQ(a.headers["content-type"], c.served) << how << " " << c.declared;
        EXPECT_EQ(a.headers["content-disposition"].substr(0, std::string(c.disposition).size()), c.disposition)
            << how << " " << c.declared;
        EXPECT_EQ(a.headers["content-security-policy"], c.policy) << how << " " << c.declared;
        EXPECT_EQ(a.headers["x-content-type-options"], "nosniff") << how << " " << c.declared;
    };
    const std::string page = "<script>alert(document.cookie)</script>";
    for (const auto& c : cases) {
        const std::string uploaded = Upload(1, page, page.size(), "x.html", c.declared);
        EXPECT_EQ(StoreSql("select content_type from blobs where id = '" + uploaded + "'"), std::string(c.served) + "\n");
        check(uploaded, c, "upload");
        // Whole objects carry no file name: only an active type brings a Content-Disposition.
        const auto created = Curl("POST", "/api/storage/blobs",
                                  Bearer(t, {"-H", std::string("Content-Type: ") + c.declared, "--data-binary", page}));
        ASSERT_EQ(created.status, 200) << created.body;
        auto a = Curl("GET", "/api/storage/blobs/" + Field(created.body, "id"), Bearer(t));
        EXPECT_EQ(a.headers["content-type"], c.served) << c.declared;
        EXPECT_EQ(a.headers["content-security-policy"], c.policy) << c.declared;
        // A row stored before types were checked is served the same way.
        StoreSql("update blobs set content_type = '" + std::string(c.declared) + "' where id = '" + uploaded + "'");
        check(uploaded, c, "old row");
    }
    // Failures, uploads' answers and the missing token's answer are locked down too.
    const auto start = Curl("POST", "/api/storage/uploads", Bearer(t, {"-H", "X-Upload-Size: 1"}));
    for (auto a : {Curl("GET", "/api/storage/blobs/00000000-0000-4000-8000-000000000000", Bearer(t)),
                          Curl("GET", "/storage/" + Field(start.body, "blob_id")), start,
                          Curl("POST", "/api/storage/uploads"), Curl("GET", "/api/storage/uploads/x", Bearer(t))}) {
        EXPECT_EQ(a.headers["content-security-policy"], kLocked) << a.status << " " << a.body;
        EXPECT_EQ(a.headers["x-content-type-options"], "nosniff") << a.status << " " << a.body;
    }
}

TEST_F(StoredContentServer, WhoMayRead)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    const std::string direct = Upload(1, "d", 1), conf = Upload(1, "c", 1), rec = Upload(1, "r", 1),
                      extra = Upload(1, "e", 1), pub = Upload(1, "p", 1);
    StoreSql("update blobs set scope = 'direct:1:2' where id = '" + direct + "'; update blobs set scope = "
             "'conference:team' where id = '" + conf + "'; update blobs set scope = 'recording:team' where id = '" +
             rec + "'; insert into blob_acl (blob_id, scope) values ('" + extra + "', 'conference:other'); "
             "update blobs set visibility = 1 where id = '" + pub + "'");
    // A conference's files are read by its members as messages of the conversation of its founder
    // (user 1) shared them, while the messages stand; a direct chat's file by its two users as a
    // message between them shared it.
    const std::string history = (server.dir() / "db" / "history.db").string();
    zvtest::Sqlite(history, "insert into messages (guid, dt, type, author_id, sender_id, subscriber_id, conference_tag, "
                            "text_value, status, conference_founder) values ('m-0', 1000, 1, 1, 1, 2, '', 'see "
                            "/api/storage/blobs/" + direct + "', 3, 0); insert into message_shares (blob_id, "
                            "message_id) select '" + direct + "', id from messages where guid = 'm-0'");
    for (const auto& [guid, tag, id] : {std::tuple{"m-1", "team", conf}, std::tuple{"m-2", "other", extra}})
        zvtest::Sqlite(history, std::string("insert into messages (guid, dt, type, author_id, sender_id, subscriber_id, "
                                            "conference_tag, text_value, status, conference_founder) values ('") +
                                    guid + "', 1000, 1, 1, 1, 0, '" + tag + "', 'see /api/storage/blobs/" + id +
                                    "', 3, 1); insert into message_shares (blob_id, message_id) select '" + id +
                                    "', id from messages where guid = '" + guid + "'");
    const std::string revoked = Token(2, "revoked-jti");
    MainSql("insert into jwt_revoked (jti, client_id, revoked_at, expires_at) values ('revoked-jti', 2, 0, " +
            std::to_string(std::time(nullptr) + 3600) + ")");
    struct Reader {
        const char* who;
        std::string token;
        int direct, conf, rec, extra, pub;
    } readers[] = {
        {"owner", Token(1), 200, 200, 200, 200, 200},       {"partner", Token(2), 200, 403, 403, 403, 200},
        {"member", Token(3), 403, 200, 403, 403, 200},      {"recording right", Token(4), 403, 403, 200, 403, 200},
        {"other member", Token(6), 403, 403, 403, 200, 200}, {"stranger", Token(5), 403, 403, 403, 403, 200},
        {"no token", "", 401, 401, 401, 401, 200},          {"revoked", revoked, 403, 403, 403, 403, 200},
    };
    for (const auto& r : readers) {
        const std::pair<const std::string*, int> expect[] = {
            {&direct, r.direct}, {&conf, r.conf}, {&rec, r.rec}, {&extra, r.extra}, {&pub, r.pub}};
        for (const auto& [id, status] : expect) {
            const auto a = Curl("GET", "/api/storage/blobs/" + *id, r.token.empty() ? std::vector<std::string>{}
                                                                                  : Bearer(r.token));
            EXPECT_EQ(a.status, status) << r.who << " " << *id;
        }
    }
    // The short form reads anonymously; a query token works on the long form.
    EXPECT_EQ(Curl("GET", "/storage/" + direct, Bearer(Token(1))).status, 401);
    EXPECT_EQ(Curl("GET", "/storage/" + pub).status, 200);
    EXPECT_EQ(Curl("GET", "/api/storage/blobs/" + direct + "?t=" + Token(2)).status, 200);
}

TEST_F(StoredContentServer, ParallelAppendsKeepTheObjectWhole)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    const std::string t = Token(1);
    std::string intended;
    for (int i = 0; i < 8; ++i)
        intended += std::string(65536, static_cast<char>('a' + i));
    const auto start = Curl("POST", "/api/storage/uploads", Bearer(t, {"-H", "X-Upload-Size: 524288"}));
    const std::string up = Field(start.body, "upload_id"), blob = Field(start.body, "blob_id");
    for (int i = 0; i < 8; ++i)
        WriteBody("part" + std::to_string(i), intended.substr(static_cast<size_t>(i) * 65536, 65536));
    // Every round all eight chunks race at the offset the server holds; each client resumes
    // from what a 409 tells it.
    for (int round = 0; round < 8; ++round) {
        const std::string offset =
            StoreSql("select received_size from blob_uploads where id = '" + up + "'");
        const int part = std::stoi(offset) / 65536;
        std::vector<std::thread> threads;
        std::vector<int> statuses(8);
        for (int i = 0; i < 8; ++i)
            threads.emplace_back([&, i] {
                statuses[i] = Curl("PUT", "/api/storage/uploads/" + up,
                                   Bearer(t, {"-H", "X-Upload-Offset: " + std::to_string(part * 65536),
                                              "--data-binary", "@" + (server.dir() / ("part" + std::to_string(part))).string()}))
                                  .status;
            });
        for (auto& th : threads)
            th.join();
        EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 200), 1);
        EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 409), 7);
    }
    EXPECT_EQ(Curl("POST", "/api/storage/uploads/" + up + "/complete", Bearer(t)).status, 200);
    const std::string file = (server.dir() / "storage" / "blobs" / blob.substr(0, 2) / blob).string();
    zvtest::WriteFile(server.dir() / "intended", intended);
    EXPECT_EQ(zvtest::Shell("sha256sum < " + file).out,
              zvtest::Shell("sha256sum < " + (server.dir() / "intended").string()).out);
}

TEST_F(StoredContentServer, ReplacingLeavesADownloadOnTheOldBytes)
{
    server.ini()["Storage"]["MaxChunkSize"] = "4194304";
    server.ini()["Storage"]["MaxObjectSize"] = "33554432";
    ASSERT_NO_FATAL_FAILURE(Start());
    const std::string t = Token(1);
    // Larger than the loopback socket buffers take in, so most of it is read after the
    // replacement.
    const std::string old_bytes = RandomBytes(24 << 20, 1), new_bytes = RandomBytes(1 << 20, 2);
    const std::string id = Upload(1, old_bytes, 4 << 20, "old.bin", "application/octet-stream");
    const auto out = server.dir() / "download";
    zvtest::Process download({"curl", "-s", "--limit-rate", "4M", "-r", "1000-", "-o", out.string(), "-w",
                              "%{http_code}", "-H", "Authorization: Bearer " + t, Url("/api/storage/blobs/" + id)},
                             {}, (server.dir() / "download.status").string());
    while (download.Running() && (!std::filesystem::exists(out) || std::filesystem::file_size(out) == 0))
        std::this_thread::sleep_for(std::chrono::milliseconds(10));

    const auto put = Curl("PUT", "/api/storage/blobs/" + id,
                          Bearer(t, {"--data-binary", WriteBody("new", new_bytes)}));
    EXPECT_EQ(put.status, 200) << put.body;
    EXPECT_TRUE(download.Running()) << "the download ended before the replacement";
    EXPECT_EQ(Curl("GET", "/api/storage/blobs/" + id, Bearer(t)).body, new_bytes);
    ASSERT_EQ(download.Wait(std::chrono::seconds(60)), 0);
    EXPECT_EQ(zvtest::ReadFile(server.dir() / "download.status"), "206");
    EXPECT_TRUE(zvtest::ReadFile(out) == old_bytes.substr(1000)) << "the download is not the old object's bytes";
    EXPECT_EQ(FolderOf(id), (std::set<std::string>{id, id + ".meta"}));
}

TEST_F(StoredContentServer, FailedReplacementKeepsTheOldObject)
{
    server.ini()["Storage"]["MaxObjectSize"] = "8388608";
    // The server may write files of at most 2 MiB below (a stand-in for a full disk); a write past
    // it fails instead of ending the process.
    std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_NO_FATAL_FAILURE(Start());
    const std::string t = Token(1);
    const std::string old_bytes = RandomBytes(1 << 20, 3);
    const auto created = Curl("POST", "/api/storage/blobs", Bearer(t, {"--data-binary", WriteBody("old", old_bytes)}));
    ASSERT_EQ(created.status, 200) << created.body;
    const std::string id = Field(created.body, "id");
    const std::string old_sha = Sha256(ObjectFile(id));
    const std::string pid = std::to_string(server.process().pid());
    ASSERT_EQ(zvtest::Run({"prlimit", "--pid", pid, "--fsize=2097152:unlimited"}).exit_code, 0);

    struct Case {
        const char* what;
        std::vector<std::string> args;  // curl's
        int status;                      // 0: the connection may be cut without an answer
    } cases[] = {
        {"the disk fills up mid-way", {"--data-binary", WriteBody("big", RandomBytes(3 << 20, 4))}, 400},
        {"a body past the request limit, cut off mid-way",
         {"-H", "Transfer-Encoding: chunked", "--data-binary", WriteBody("huge", RandomBytes(9 << 20, 5))}, 0},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv = {"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-X", "PUT",
                                         "-H", "Authorization: Bearer " + t};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        argv.push_back(Url("/api/storage/blobs/" + id));
        const auto r = zvtest::Run(argv);
        if (c.status != 0) {
            EXPECT_EQ(r.out, std::to_string(c.status)) << c.what;
        }
        EXPECT_NE(r.out, "200") << c.what;
        EXPECT_EQ(Sha256(ObjectFile(id)), old_sha) << c.what;
        EXPECT_EQ(FolderOf(id), (std::set<std::string>{id, id + ".meta"})) << c.what;
        const auto got = Curl("GET", "/api/storage/blobs/" + id, Bearer(t));
        EXPECT_EQ(got.status, 200) << c.what;
        EXPECT_TRUE(got.body == old_bytes) << c.what;
    }
    ASSERT_EQ(zvtest::Run({"prlimit", "--pid", pid, "--fsize=unlimited:unlimited"}).exit_code, 0);
    EXPECT_EQ(Curl("PUT", "/api/storage/blobs/" + id, Bearer(t, {"--data-binary", "@" + (server.dir() / "big").string()}))
                  .status,
              200);
    EXPECT_EQ(Sha256(ObjectFile(id)), Sha256(server.dir() / "big"));
}

// Bytes an upload had acknowledged that vanish from the object store are never completed as
// zeros: the next step says so and the upload starts again from 0.
TEST_F(StoredContentServer, UploadWhoseBytesVanishStartsAgain)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    const std::string t = Token(1);
    const std::string data = RandomBytes(3 * 65536, 7);
    struct Case {
        const char* what;
        size_t sent_before;  // chunks acknowledged before the loss
        std::function<void(const std::string& blob)> lose;
    } cases[] = {
        {"the storage root between two chunks", 1,
         [&](const std::string&) { std::filesystem::remove_all(server.dir() / "storage"); }},
        {"the object's file between two chunks", 2,
         [&](const std::string& blob) { std::filesystem::remove(ObjectFile(blob)); }},
        {"the object's bytes between two chunks", 2,
         [&](const std::string& blob) { std::filesystem::resize_file(ObjectFile(blob), 1000); }},
        {"the storage root before completion", 3,
         [&](const std::string&) { std::filesystem::remove_all(server.dir() / "storage"); }},
    };
    const auto put = [&](const std::string& up, size_t chunk) {
        return Curl("PUT", "/api/storage/uploads/" + up,
                    Bearer(t, {"-H", "X-Upload-Offset: " + std::to_string(chunk * 65536), "--data-binary",
                               WriteBody("chunk", data.substr(chunk * 65536, 65536))}));
    };
    for (const auto& c : cases) {
        const auto start = Curl("POST", "/api/storage/uploads",
                                Bearer(t, {"-H", "X-Upload-Size: " + std::to_string(data.size())}));
        ASSERT_EQ(start.status, 200) << start.body;
        const std::string up = Field(start.body, "upload_id"), blob = Field(start.body, "blob_id");
        for (size_t i = 0; i < c.sent_before; ++i)
            ASSERT_EQ(put(up, i).status, 200) << c.what;
        c.lose(blob);
        const auto lost = c.sent_before < 3 ? put(up, c.sent_before)
                                            : Curl("POST", "/api/storage/uploads/" + up + "/complete", Bearer(t));
        EXPECT_EQ(lost.status, 409) << c.what << ": " << lost.body;
        EXPECT_EQ(Field(lost.body, "error"), "Stored upload data is missing") << c.what;
        EXPECT_EQ(Field(lost.body, "offset"), "0") << c.what;
        const auto early = Curl("POST", "/api/storage/uploads/" + up + "/complete", Bearer(t));
        EXPECT_EQ(early.status, 400) << c.what << ": " << early.body;
        EXPECT_EQ(Field(early.body, "error"), "Upload is incomplete") << c.what;
        EXPECT_EQ(Curl("GET", "/api/storage/blobs/" + blob, Bearer(t)).status, 404) << c.what;
        // Sent again from the start, the upload completes whole.
        for (size_t i = 0; i < 3; ++i)
            EXPECT_EQ(put(up, i).status, 200) << c.what;
        const auto done = Curl("POST", "/api/storage/uploads/" + up + "/complete", Bearer(t));
        EXPECT_EQ(done.status, 200) << c.what << ": " << done.body;
        EXPECT_TRUE(Curl("GET", "/api/storage/blobs/" + blob, Bearer(t)).body == data) << c.what;
    }
}

// A chunk that cannot be written or recorded is answered with the offset the upload holds and
// logged once, by its upload id and never with its bytes.
TEST_F(StoredContentServer, FailedChunksAnswerWhatTheUploadHolds)
{
    server.ini()["Storage"]["MaxChunkSize"] = "1048576";
    server.ini()["Storage"]["MaxObjectSize"] = "4194304";
    std::signal(SIGXFSZ, SIG_IGN);  // a write past the file size limit fails instead of ending the server
    ASSERT_NO_FATAL_FAILURE(Start());
    const std::string t = Token(1);
    const std::string pid = std::to_string(server.process().pid());
    const std::string chunk = "chunk-bytes-that-stay-out-of-the-log." + std::string(786432 - 37, 'c');
    std::unique_ptr<db::connection> holder;
    struct Case {
        const char* what;
        std::function<void()> fail, heal;
        const char* error;
        const char* log;
    } cases[] = {
        {"the disk fills up",
         [&] { ASSERT_EQ(zvtest::Run({"prlimit", "--pid", pid, "--fsize=1048576:unlimited"}).exit_code, 0); },
         [&] { ASSERT_EQ(zvtest::Run({"prlimit", "--pid", pid, "--fsize=unlimited:unlimited"}).exit_code, 0); },
         "Can't write object", "Storage upload append failed: can't write the chunk (upload_id: "},
        {"storage.db is locked",
         [&] {
             holder = std::make_unique<db::connection>(db::dbms::sqlite, StorageDb());
             db::query lock(*holder);
             ASSERT_EQ(lock.prepare("begin immediate"), db::result::ok);
             lock.step();
             ASSERT_EQ(lock.last_result(), db::result::done);
         },
         [&] {
             {
                 db::query rollback(*holder);
                 rollback.prepare("rollback");
                 rollback.step();
             }
             holder.reset();
         },
         "Storage database error", "Storage upload append failed: can't record the chunk (upload_id: "},
    };
    for (const auto& c : cases) {
        const auto start = Curl("POST", "/api/storage/uploads", Bearer(t, {"-H", "X-Upload-Size: 1572864"}));
        ASSERT_EQ(start.status, 200) << start.body;
        const std::string up = Field(start.body, "upload_id"), blob = Field(start.body, "blob_id");
        const auto put = [&] (size_t offset) {
            return Curl("PUT", "/api/storage/uploads/" + up,
                        Bearer(t, {"-H", "X-Upload-Offset: " + std::to_string(offset), "--data-binary",
                                   WriteBody("chunk", chunk)}));
        };
        ASSERT_EQ(put(0).status, 200) << c.what;
        ASSERT_NO_FATAL_FAILURE(c.fail());
        const auto failed = put(chunk.size());
        ASSERT_NO_FATAL_FAILURE(c.heal());
        EXPECT_EQ(failed.status, 400) << c.what << ": " << failed.body;
        EXPECT_EQ(Field(failed.body, "error"), c.error) << c.what;
        EXPECT_EQ(Field(failed.body, "offset"), std::to_string(chunk.size())) << c.what;
        EXPECT_TRUE(server.WaitLog(c.log + up));
        const std::string log = server.Log();
        EXPECT_EQ(zvtest::Count(log, c.log + up), 1u) << c.what;
        EXPECT_EQ(zvtest::Count(log, "chunk-bytes-that-stay"), 0u) << c.what;
        EXPECT_EQ(put(chunk.size()).status, 200) << c.what;
        EXPECT_EQ(Curl("POST", "/api/storage/uploads/" + up + "/complete", Bearer(t)).status, 200) << c.what;
        EXPECT_TRUE(Curl("GET", "/api/storage/blobs/" + blob, Bearer(t)).body == chunk + chunk) << c.what;
    }
}

// A user holds a bounded number of unfinished uploads, and nothing new is stored while the disk
// is below its floor of free space.
TEST_F(StoredContentServer, OpenUploadsAndFreeSpaceAreBounded)
{
    server.ini()["Storage"]["MaxOpenUploadsPerUser"] = "3";
    ASSERT_NO_FATAL_FAILURE(Start());
    const auto start = [&](int user) {
        return Curl("POST", "/api/storage/uploads", Bearer(Token(user), {"-H", "X-Upload-Size: 1"}));
    };
    std::vector<std::string> open;
    for (int i = 0; i < 3; ++i) {
        const auto a = start(1);
        ASSERT_EQ(a.status, 200) << a.body;
        open.push_back(Field(a.body, "upload_id"));
    }
    auto a = start(1);
    EXPECT_EQ(a.status, 429);
    EXPECT_EQ(Field(a.body, "error"), "Too many open uploads");
    EXPECT_EQ(StoreSql("select count(*) from blob_uploads where owner_id = 1"), "3\n");
    EXPECT_EQ(start(2).status, 200) << "another user's uploads are their own";
    // A finished upload leaves room for the next one.
    ASSERT_EQ(Curl("PUT", "/api/storage/uploads/" + open[0], Bearer(Token(1), {"--data-binary", "x"})).status, 200);
    ASSERT_EQ(Curl("POST", "/api/storage/uploads/" + open[0] + "/complete", Bearer(Token(1))).status, 200);
    EXPECT_EQ(start(1).status, 200);
    EXPECT_EQ(start(1).status, 429);

    ASSERT_EQ(server.Stop(), 0);
    server.ini()["Storage"]["MinFreeBytes"] = "4611686018427387904";  // more than any disk holds
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_TRUE(server.WaitLog("The service is ready", 2));  // the log holds both runs
    const std::string rows = StoreSql("select count(*) from blobs");
    a = start(2);
    EXPECT_EQ(a.status, 507);
    EXPECT_EQ(Field(a.body, "error"), "Not enough free storage space");
    a = Curl("POST", "/api/storage/blobs", Bearer(Token(2), {"--data-binary", "x"}));
    EXPECT_EQ(a.status, 507);
    EXPECT_EQ(Field(a.body, "error"), "Not enough free storage space");
    EXPECT_EQ(StoreSql("select count(*) from blobs"), rows);
}

constexpr std::uint64_t kMiB = 1048576;
using zvtest::SmallDisk;

// No write of stored content takes the disk below its floor of free space: what an upload
// announces is held for it from its start, so uploads admitted together (also across a restart)
// fit together and leave no room to whole objects beyond it; a chunk that would pass the floor is
// refused with the offset the upload holds.
TEST_F(StoredContentServer, NoWriteTakesTheDiskBelowItsFloor)
{
    if (SmallDisk::RerunFirst(SmallDisk::Kind::tmpfs))
        return;
    const std::filesystem::path disk = server.dir() / "storage";
    // The object store on a disk of its own: 32 MiB of this test's mount namespace.
    const SmallDisk small(disk, 32 * kMiB);
    ASSERT_TRUE(small.mounted());
    const auto free_bytes = [&] { return small.Free(); };
    server.ini()["Storage"]["MinFreeBytes"] = std::to_string(8 * kMiB);  // 24 MiB above it
    server.ini()["Storage"]["MaxChunkSize"] = std::to_string(kMiB);
    server.ini()["Storage"]["MaxObjectSize"] = std::to_string(16 * kMiB);
    ASSERT_NO_FATAL_FAILURE(Start());
    const std::string t = Token(1);
    const auto put = [&](const std::string& up, std::uint64_t offset, const std::string& chunk) {
        return Curl("PUT", "/api/storage/uploads/" + up,
                    Bearer(t, {"-H", "X-Upload-Offset: " + std::to_string(offset), "--data-binary",
                               WriteBody("chunk-" + up + "-" + std::to_string(offset), chunk)}));
    };

    // Six uploads of 10 MiB at once: two fit.
    std::vector<Answer> starts(6);
    {
        std::vector<std::thread> threads;
        for (auto& a : starts)
            threads.emplace_back([&] {
                a = Curl("POST", "/api/storage/uploads",
                         Bearer(t, {"-H", "X-Upload-Size: " + std::to_string(10 * kMiB)}));
            });
        for (auto& th : threads)
            th.join();
    }
    std::vector<std::string> admitted;
    for (const auto& a : starts) {
        if (a.status == 200) {
            admitted.push_back(Field(a.body, "upload_id"));
            continue;
        }
        EXPECT_EQ(a.status, 507) << a.body;
        EXPECT_EQ(Field(a.body, "error"), "Not enough free storage space");
    }
    ASSERT_EQ(admitted.size(), 2u);

    // Whole objects get only what the uploads leave, before and after a restart.
    const auto create = [&](std::uint64_t size) {
        return Curl("POST", "/api/storage/blobs", Bearer(t, {"--data-binary", WriteBody("whole", std::string(size, 'w'))}));
    };
    EXPECT_EQ(create(5 * kMiB).status, 507);
    EXPECT_EQ(create(3 * kMiB).status, 200);
    ASSERT_EQ(server.Stop(), 0);
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_TRUE(server.WaitLog("The service is ready", 2));  // the log holds both runs
    EXPECT_EQ(create(2 * kMiB).status, 507);
    EXPECT_EQ(StoreSql("select count(*) from blobs where state = 1"), "1\n");

    // The admitted uploads fill what they were promised, side by side.
    std::vector<std::string> data = {RandomBytes(10 * kMiB, 1), RandomBytes(10 * kMiB, 2)};
    {
        std::vector<std::thread> threads;
        for (size_t i = 0; i < 2; ++i)
            threads.emplace_back([&, i] {
                for (std::uint64_t off = 0; off < data[i].size(); off += kMiB)
                    EXPECT_EQ(put(admitted[i], off, data[i].substr(off, kMiB)).status, 200);
                EXPECT_EQ(Curl("POST", "/api/storage/uploads/" + admitted[i] + "/complete", Bearer(t)).status, 200);
            });
        for (auto& th : threads)
            th.join();
    }
    EXPECT_GE(free_bytes(), 8 * kMiB);

    // Space taken by others meanwhile: the chunk that would pass the floor is refused, the upload
    // keeps what it holds and goes on once there is room.
    const auto start = Curl("POST", "/api/storage/uploads", Bearer(t, {"-H", "X-Upload-Size: 524288"}));
    ASSERT_EQ(start.status, 200) << start.body;
    const std::string up = Field(start.body, "upload_id"), blob = Field(start.body, "blob_id");
    const std::string half = RandomBytes(262144, 3);
    ASSERT_EQ(put(up, 0, half).status, 200);
    const std::uint64_t filler = free_bytes() - 8 * kMiB - 131072;
    zvtest::WriteFile(disk / "filler", std::string(filler, 'f'));
    auto refused = put(up, 262144, half);
    EXPECT_EQ(refused.status, 507) << refused.body;
    EXPECT_EQ(Field(refused.body, "error"), "Not enough free storage space");
    EXPECT_EQ(Field(refused.body, "offset"), "262144");
    EXPECT_EQ(StoreSql("select received_size from blob_uploads where id = '" + up + "'"), "262144\n");
    EXPECT_GE(free_bytes(), 8 * kMiB);
    std::filesystem::remove(disk / "filler");
    EXPECT_EQ(put(up, 262144, half).status, 200);
    EXPECT_EQ(Curl("POST", "/api/storage/uploads/" + up + "/complete", Bearer(t)).status, 200);
    EXPECT_TRUE(Curl("GET", "/api/storage/blobs/" + blob, Bearer(t)).body == half + half);
    for (size_t i = 0; i < 2; ++i) {
        const std::string id = StoreSql("select blob_id from blob_uploads where id = '" + admitted[i] + "'");
        EXPECT_TRUE(Curl("GET", "/api/storage/blobs/" + id.substr(0, id.size() - 1), Bearer(t)).body == data[i]) << i;
    }
}

// The databases on a disk of their own that fills up while the store's disk has room: a chunk
// whose progress cannot be recorded is answered 507 with the offset the upload holds, and taken
// once there is room again.
TEST_F(StoredContentServer, AChunkTheFullDatabaseDiskCannotRecordIsInsufficientStorage)
{
    if (SmallDisk::RerunFirst(SmallDisk::Kind::tmpfs))
        return;
    const std::filesystem::path db = server.dir() / "db";
    const std::filesystem::path aside = server.dir() / "main.db.aside";
    std::filesystem::rename(Main(), aside);
    SmallDisk disk(db, 8 * kMiB);
    ASSERT_TRUE(disk.mounted());
    std::filesystem::copy_file(aside, Main());
    ASSERT_NO_FATAL_FAILURE(Start());
    const std::string t = Token(1);
    const auto start = Curl("POST", "/api/storage/uploads", Bearer(t, {"-H", "X-Upload-Size: 1000"}));
    ASSERT_EQ(start.status, 200) << start.body;
    const std::string up = Field(start.body, "upload_id"), blob = Field(start.body, "blob_id");
    const auto put = [&](std::uint64_t offset) {
        return Curl("PUT", "/api/storage/uploads/" + up,
                    Bearer(t, {"-H", "X-Upload-Offset: " + std::to_string(offset), "--data-binary", "c"}));
    };
    ASSERT_EQ(put(0).status, 200);

    // The log of the databases grows with each chunk recorded, until the full disk refuses one.
    ASSERT_TRUE(disk.FillTo(0));
    std::uint64_t offset = 1;
    Answer refused;
    for (; offset < 1000; ++offset) {
        refused = put(offset);
        if (refused.status != 200)
            break;
    }
    ASSERT_LT(offset, 1000u) << "no chunk met the full disk";
    EXPECT_EQ(refused.status, 507) << refused.body;
    EXPECT_EQ(Field(refused.body, "error"), "Not enough free storage space");
    EXPECT_EQ(Field(refused.body, "offset"), std::to_string(offset));

    disk.Unfill();
    EXPECT_EQ(put(offset).status, 200);
    ASSERT_EQ(server.Stop(), 0);
    EXPECT_EQ(StoreSql("select received_size from blob_uploads where id = '" + up + "'"),
              std::to_string(offset + 1) + "\n");
}

// The room above the floor is shared as every resource all users share: an office whose users
// all write from one address takes all of it while nobody else wants some; a newcomer from another
// address is then served by taking from the office, whose user holding the most loses the
// reservation of his upload idle the longest, which must reserve again with its next chunk and
// is refused while the office holds its part. Reservations that no bytes follow lapse within the
// idle time. Every refusal names the share that is taken, and the disk is full for nobody.
TEST_F(StoredContentServer, AnOfficeTakesAllTheRoomAloneAndGivesWayToANewcomer)
{
    if (SmallDisk::RerunFirst(SmallDisk::Kind::tmpfs))
        return;
    const SmallDisk small(server.dir() / "storage", 32 * kMiB);
    ASSERT_TRUE(small.mounted());
    MainSql("insert into clients (id, login, password, name, number, type, grants, time_limit, creation_time) values "
            "(7, 'eve', '', 'Eve', 107, 1, 0, 0, 0)");
    // 25 MiB above it, less what the uploads' side files take.
    server.ini()["Storage"]["MinFreeBytes"] = std::to_string(7 * kMiB);
    server.ini()["Storage"]["MaxChunkSize"] = std::to_string(kMiB);
    server.ini()["Storage"]["MaxObjectSize"] = std::to_string(16 * kMiB);
    server.ini()["Storage"]["ReservationIdleSec"] = "30";
    ASSERT_NO_FATAL_FAILURE(Start());
    for (int user = 1; user <= 7; ++user)
        Token(user);  // signed before the clock runs
    const auto start = [&](const std::string& token, std::uint64_t size, const char* from) {
        return Curl("POST", "/api/storage/uploads",
                    Bearer(token, {"-H", "X-Upload-Size: " + std::to_string(size), "--interface", from}));
    };
    const auto put = [&](int user, const std::string& id, std::uint64_t offset, char fill, const char* from) {
        return Curl("PUT", "/api/storage/uploads/" + id,
                    Bearer(Token(user), {"-H", "X-Upload-Offset: " + std::to_string(offset), "--data-binary",
                                         WriteBody("part", std::string(kMiB, fill)), "--interface", from}));
    };
    const std::string address_share = "This address's share of storage space is taken by unfinished uploads";

    // Six accounts of the office take the whole room, one after another.
    std::vector<std::string> office(7);
    for (int user = 1; user <= 6; ++user) {
        const auto a = start(Token(user), 4 * kMiB, "127.0.0.2");
        ASSERT_EQ(a.status, 200) << user << ": " << a.body;
        office[user] = Field(a.body, "upload_id");
    }
    EXPECT_EQ(StoreSql("select count(*), sum(total_size) from blob_uploads where limit_key = '127.0.0.2'"),
              "6|25165824\n");
    const auto more = start(Token(1), 2 * kMiB, "127.0.0.2");
    EXPECT_EQ(more.status, 507);
    EXPECT_EQ(Field(more.body, "error"), "Not enough free storage space") << "the office alone asks for more";

    // Eve, from elsewhere, is served within her part (a seventh of the room: seven users want
    // some): the office's first user's upload gives way.
    const std::string t7 = Token(7);
    const auto eve_up = start(t7, 3 * kMiB, "127.0.0.4");
    ASSERT_EQ(eve_up.status, 200) << eve_up.body << server.Log();
    EXPECT_TRUE(server.WaitLog("Storage reservation given way: the upload reserves again with its next chunk "
                               "(upload_id: " + office[1] + ", owner_id: 1, address: 127.0.0.2, bytes: 4194304)"));
    // That upload reserves again with its next chunk, refused while the office holds its part.
    const auto again = put(1, office[1], 0, 'a', "127.0.0.2");
    EXPECT_EQ(again.status, 507) << again.body;
    EXPECT_EQ(Field(again.body, "error"), address_share);
    EXPECT_EQ(Field(again.body, "offset"), "0");
    EXPECT_TRUE(server.WaitLog("Storage upload chunk refused, no room (share: address, owner_id: 1, address: "
                               "127.0.0.2, size: 4194304, room: "));
    EXPECT_TRUE(server.WaitLog("reserved: 24117248, part: ", 1));
    EXPECT_TRUE(server.WaitLog("held: 20971520)")) << server.Log();
    // The others' uploads go on from their reservations, and Eve's is written whole.
    EXPECT_EQ(put(2, office[2], 0, 'b', "127.0.0.2").status, 200);
    const std::string id = Field(eve_up.body, "upload_id");
    for (std::uint64_t off = 0; off < 3 * kMiB; off += kMiB)
        ASSERT_EQ(put(7, id, off, 'e', "127.0.0.4").status, 200) << off;
    EXPECT_EQ(Curl("POST", "/api/storage/uploads/" + id + "/complete", Bearer(t7)).status, 200);
    EXPECT_GE(small.Free(), 7 * kMiB);

    // Nothing followed the office's announcements: within the idle time they hold nothing, and the
    // upload that gave way goes on, reserving its rest again (the uploads themselves stay open).
    EXPECT_TRUE(zvtest::WaitFor([&] { return put(1, office[1], 0, 'a', "127.0.0.2").status == 200; },
                                std::chrono::seconds(120), std::chrono::seconds(1)))
        << server.Log();
    EXPECT_EQ(StoreSql("select count(*) from blob_uploads where state = 0 and owner_id <= 6"), "6\n");
    EXPECT_GE(small.Free(), 7 * kMiB);
}

// Within an office's address that holds all the room, one user's announcements do not keep a
// colleague's upload out: the colleague, below his part, is served by taking from the user holding
// the most (his uploads idle the longest lose their reservations), as a user elsewhere would be.
TEST_F(StoredContentServer, AColleagueAtTheSameAddressTakesFromTheUserHoldingTheMost)
{
    if (SmallDisk::RerunFirst(SmallDisk::Kind::tmpfs))
        return;
    const SmallDisk small(server.dir() / "storage", 32 * kMiB);
    ASSERT_TRUE(small.mounted());
    // 25 MiB above it, less what the uploads' side files take.
    server.ini()["Storage"]["MinFreeBytes"] = std::to_string(7 * kMiB);
    server.ini()["Storage"]["MaxObjectSize"] = std::to_string(16 * kMiB);
    ASSERT_NO_FATAL_FAILURE(Start());
    const auto start = [&](int user, std::uint64_t size) {
        return Curl("POST", "/api/storage/uploads",
                    Bearer(Token(user), {"-H", "X-Upload-Size: " + std::to_string(size), "--interface", "127.0.0.2"}));
    };
    for (int i = 0; i < 6; ++i) {
        const auto a = start(1, 4 * kMiB);
        ASSERT_EQ(a.status, 200) << i << ": " << a.body;
    }
    const auto bob = start(2, 8 * kMiB);
    EXPECT_EQ(bob.status, 200) << bob.body;
    EXPECT_TRUE(server.WaitLog(", owner_id: 1, address: 127.0.0.2, bytes: 4194304)", 2)) << server.Log();
    EXPECT_EQ(zvtest::Count(server.Log(), "Storage reservation given way"), 2u);
    EXPECT_EQ(StoreSql("select count(*) from blob_uploads where owner_id = 2"), "1\n");
    // Past the part of the two (half each), alice is refused and takes nothing back.
    const auto more = start(1, 4 * kMiB);
    EXPECT_EQ(more.status, 507) << more.body;
    EXPECT_GE(small.Free(), 7 * kMiB);
}

// An unfinished upload's reservation is stored with the address it came from, and counted under
// it again when the server starts after a kill -9: the address does not get its part again on top
// of what it held. Rows an older release wrote, without an address, load as before.
TEST_F(StoredContentServer, AReservationKeepsItsAddressAcrossAKill)
{
    if (SmallDisk::RerunFirst(SmallDisk::Kind::tmpfs))
        return;
    const SmallDisk small(server.dir() / "storage", 32 * kMiB);
    ASSERT_TRUE(small.mounted());
    // 25 MiB above it, less what the uploads' side files take.
    server.ini()["Storage"]["MinFreeBytes"] = std::to_string(7 * kMiB);
    server.ini()["Storage"]["MaxObjectSize"] = std::to_string(16 * kMiB);
    ASSERT_NO_FATAL_FAILURE(Start());
    for (int user = 1; user <= 6; ++user)
        Token(user);
    const auto start = [&](int user, std::uint64_t size, const char* from) {
        return Curl("POST", "/api/storage/uploads",
                    Bearer(Token(user), {"-H", "X-Upload-Size: " + std::to_string(size), "--interface", from}));
    };
    for (int user = 1; user <= 3; ++user)
        ASSERT_EQ(start(user, 4 * kMiB, "127.0.0.2").status, 200) << user;
    ASSERT_EQ(start(6, kMiB, "127.0.0.6").status, 200);
    // As an older release left it: no address.
    StoreSql("update blob_uploads set limit_key = '' where owner_id = 6");
    server.process().Signal(SIGKILL);
    server.process().Wait(std::chrono::seconds(10));
    std::filesystem::rename(server.log_path(), server.log_path() + ".1");
    ASSERT_NO_FATAL_FAILURE(Start());

    // 12 MiB of the office's and 1 MiB of nobody's are held again: a newcomer fills the room...
    const auto newcomer = start(4, 11 * kMiB, "127.0.0.3");
    ASSERT_EQ(newcomer.status, 200) << newcomer.body;
    // ...and the office, past its part of it (25 MiB shared by the office, nobody and the
    // newcomer), is refused.
    const auto office = start(5, 4 * kMiB, "127.0.0.2");
    EXPECT_EQ(office.status, 507) << office.body;
    EXPECT_EQ(Field(office.body, "error"), "This address's share of storage space is taken by unfinished uploads");
    EXPECT_TRUE(server.WaitLog("Storage upload start refused, no room (share: address, owner_id: 5, address: "
                               "127.0.0.2, size: 4194304, room: "));
    EXPECT_TRUE(server.WaitLog("reserved: 25165824, part: 87", 1));  // a third of the room: 8.3 MiB, less a little
    EXPECT_TRUE(server.WaitLog("held: 12582912)")) << server.Log();
}

// Behind a trusted reverse proxy (a real nginx) the stored-content routes count each client by
// the address the proxy forwards, as the other routes do: five free accounts of one client that
// announce all the room and write nothing make nobody else behind the proxy wait; a small object
// and an upload start of other clients are served, by taking from the client that holds the most.
TEST_F(StoredContentServer, BehindAReverseProxyEachClientHoldsItsOwnPart)
{
    if (SmallDisk::RerunFirst(SmallDisk::Kind::tmpfs))
        return;
    const SmallDisk small(server.dir() / "storage", 32 * kMiB);
    ASSERT_TRUE(small.mounted());
    MainSql("insert into clients (id, login, password, name, number, type, grants, time_limit, creation_time) values "
            "(7, 'eve', '', 'Eve', 107, 1, 0, 0, 0)");
    server.ini()["Storage"]["MinFreeBytes"] = std::to_string(7 * kMiB);  // 25 MiB above it
    server.ini()["Storage"]["MaxObjectSize"] = std::to_string(16 * kMiB);
    server.ini()["Network"]["TrustedProxies"] = "127.0.0.9";
    ASSERT_NO_FATAL_FAILURE(Start());
    const zvtest::NginxProxy proxy(server.port(), "127.0.0.9");
    const auto via = [&](const char* from, const std::string& method, const std::string& target,
                         std::vector<std::string> args) {
        std::vector<std::string> argv = {"curl", "-s", "-i", "--interface", from, "-X", method};
        argv.insert(argv.end(), args.begin(), args.end());
        argv.push_back("http://127.0.0.1:" + std::to_string(proxy.port()) + target);
        return zvtest::ParseCurlAnswer(zvtest::Run(argv).out);
    };
    const auto start = [&](int user, std::uint64_t size, const char* from) {
        return via(from, "POST", "/api/storage/uploads",
                   Bearer(Token(user), {"-H", "X-Upload-Size: " + std::to_string(size)}));
    };

    // Five free accounts of one client announce all the room, and write nothing.
    for (int user = 1; user <= 5; ++user)
        ASSERT_EQ(start(user, 4 * kMiB, "127.0.0.2").status, 200) << user << server.Log();
    ASSERT_EQ(start(1, 4 * kMiB, "127.0.0.2").status, 200);
    const auto full = start(2, 2 * kMiB, "127.0.0.2");
    EXPECT_EQ(full.status, 507) << full.body;
    EXPECT_EQ(StoreSql("select limit_key, count(*) from blob_uploads group by limit_key"), "127.0.0.2|6\n");

    // Other clients of the proxy: a 5-byte object and a 1 MiB upload start are served.
    const auto object = via("127.0.0.3", "POST", "/api/storage/blobs", Bearer(Token(6), {"--data-binary", "12345"}));
    EXPECT_EQ(object.status, 200) << object.body << server.Log();
    const auto upload = start(7, kMiB, "127.0.0.4");
    EXPECT_EQ(upload.status, 200) << upload.body;
    EXPECT_TRUE(server.WaitLog("Storage reservation given way: the upload reserves again with its next chunk"));
    EXPECT_NE(server.Log().find(", address: 127.0.0.2, bytes: 4194304)"), std::string::npos) << server.Log();
    EXPECT_EQ(server.Log().find("address: 127.0.0.9"), std::string::npos) << "the proxy is nobody's address";
    EXPECT_EQ(StoreSql("select count(*) from blob_uploads where limit_key = '127.0.0.4'"), "1\n");
    EXPECT_GE(small.Free(), 7 * kMiB);
}

TEST_F(StoredContentServer, LargeDownloadsStreamFromTheFile)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    const std::string t = Token(1);
    const std::string id = Field(Curl("POST", "/api/storage/blobs", Bearer(t, {"--data-binary", "x"})).body, "id");
    const std::string file = (server.dir() / "storage" / "blobs" / id.substr(0, 2) / id).string();
    ASSERT_EQ(zvtest::Shell("truncate -s 1G " + file).exit_code, 0);
    const auto rss = [&] {
        std::ifstream status("/proc/" + std::to_string(server.process().pid()) + "/status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind("VmRSS:", 0) == 0)
                return std::stol(line.substr(6));
        return 0L;
    };
    const long before = rss();
    const auto r = zvtest::Run({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code} %{size_download}", "-H",
                        "Authorization: Bearer " + t, Url("/api/storage/blobs/" + id)},
                       {}, std::chrono::seconds(120));
    EXPECT_EQ(r.out, "200 1073741824");
    const long grown = rss() - before;
    EXPECT_LT(grown, 16 * 1024) << "kB";
}

TEST_F(StoredContentServer, StartCollectsAbandonedUploads)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    const std::string t = Token(1);
    const std::string orphan = Upload(1, "o", 1), kept = Upload(1, "k", 1);
    const std::string pending = Field(Curl("POST", "/api/storage/uploads", Bearer(t, {"-H", "X-Upload-Size: 5"})).body,
                                      "blob_id");
    ASSERT_EQ(server.Stop(), 0);
    // Replacements a crash cut short leave their new files beside the object.
    const auto folder = ObjectFile(kept).parent_path();
    for (const std::string& name : {kept + "..new-0123456789abcdef", kept + ".meta..new-00000000000000ff"})
        zvtest::WriteFile(folder / name, "partial");
    const std::string old = std::to_string(std::time(nullptr) - 2 * 86400);
    StoreSql("update blobs set updated_at = " + old + " where id in ('" + orphan + "', '" + pending + "'); "
             "update blob_uploads set updated_at = " + old);
    ASSERT_NO_FATAL_FAILURE(Start());
    EXPECT_TRUE(server.WaitLog("Storage GC completed (pending: 1, orphan: 1, removed_objects: 2"));
    EXPECT_TRUE(server.WaitLog("Storage GC removed unfinished object writes (count: 2)"));
    ASSERT_TRUE(server.WaitLog("The service is ready", 2));  // the log holds both runs
    EXPECT_EQ(FolderOf(kept), (std::set<std::string>{kept, kept + ".meta"}));
    EXPECT_EQ(Curl("GET", "/api/storage/blobs/" + kept, Bearer(t)).body, "k");
    EXPECT_EQ(StoreSql("select id from blobs order by id"), kept + "\n");
    EXPECT_FALSE(std::filesystem::exists(server.dir() / "storage" / "blobs" / orphan.substr(0, 2) / orphan));
    EXPECT_FALSE(std::filesystem::exists(server.dir() / "storage" / "blobs" / pending.substr(0, 2) / pending));
}

}  // namespace
