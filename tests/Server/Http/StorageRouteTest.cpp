// The router's stored-content routes: what they hand the hub, and how they answer with its
// results (JSON, statuses, byte ranges streamed from the object's file, file names).
#include <gtest/gtest.h>

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/verb.hpp>

#include "Server/Http/Router.h"
#include "Server/Http/RouterStorage.h"
#include "tests/Server/Http/NullProcessor.h"
#include "tests/support/TempDir.h"

namespace http = boost::beast::http;

namespace {

// Stands in for the hub behind the router. Each storage operation appends one line of text to
// `calls` and returns a value the test has preset. A test therefore fills `stored`, `upload` or
// the `create_` fields first, then sends a request through `Route`, and finally compares
// `calls.back()` with what the router should have passed on and the captured answer with what it
// should have made of the result.
struct StorageHub : zvtest::NullProcessor {
    // Mutable because `GetStoredContent` is const and still has to record its call.
    mutable std::vector<std::string> calls;
    StoredContent stored;
    StorageUpload upload;
    // `CreateStoredContent` and `StoreContent` share this result and `create_error`. The two are
    // independent, so a failing case has to set both.
    bool create_ok = true;
    Processor::StorageError create_error;

    StoredContent GetStoredContent(std::string_view token, std::string_view id, std::string_view range) const override
    {
        calls.push_back("get token=" + std::string(token) + " id=" + std::string(id) + " range=" + std::string(range));
        return stored;
    }
    // The id is filled in even when `create_ok` is false, so a failing case also shows that the
    // router leaves it out of the error answer.
    bool CreateStoredContent(std::string_view token, std::string_view data, std::string_view type, std::string& id,
                             Processor::StorageError& error, std::string_view) override
    {
        calls.push_back("create token=" + std::string(token) + " data=" + std::string(data) + " type=" +
                        std::string(type));
        id = "new-id";
        error = create_error;
        return create_ok;
    }
    // Data and type are left unnamed and out of the record, so the store cases check only the
    // token and the id.
    bool StoreContent(std::string_view token, std::string_view id, std::string_view, std::string_view,
                      Processor::StorageError& error, std::string_view) override
    {
        calls.push_back("store token=" + std::string(token) + " id=" + std::string(id));
        error = create_error;
        return create_ok;
    }
    // The size arrives already parsed and is recorded in decimal, which lets a test see exactly
    // what number the router made of the header text.
    StorageUpload StartStoredContentUpload(std::string_view token, std::string_view type, std::string_view name,
                                           std::uint64_t size, std::string_view scope, std::string_view) override
    {
        calls.push_back("start token=" + std::string(token) + " type=" + std::string(type) + " name=" +
                        std::string(name) + " size=" + std::to_string(size) + " scope=" + std::string(scope));
        return upload;
    }
    // The token is not recorded here or on completion. Start, append and complete all return the
    // same `upload`, so it must be set before the request whose answer depends on it.
    StorageUpload AppendStoredContentUpload(std::string_view, std::string_view id, std::uint64_t offset,
                                            std::string_view chunk, std::string_view) override
    {
        calls.push_back("append id=" + std::string(id) + " offset=" + std::to_string(offset) + " chunk=" +
                        std::string(chunk));
        return upload;
    }
    StorageUpload CompleteStoredContentUpload(std::string_view, std::string_view id) override
    {
        calls.push_back("complete id=" + std::string(id));
        return upload;
    }
};

// Keeps the router's answers instead of sending them. The vector an answer lands in tells which
// kind of body the router chose: text held in memory, or a range read from a file.
struct Capture final : response_queue {
    std::vector<string_response> strings;
    std::vector<file_response> files;
    void operator()(string_response&& r) override { strings.push_back(std::move(r)); }
    void operator()(file_response&& r) override { files.push_back(std::move(r)); }
};

// Runs one request through `handle_request` without a socket. The target goes in as it would stand
// on the request line, so percent escapes and queries are left for the router to take apart.
Capture Route(StorageHub& hub, http::verb method, const std::string& target,
              const std::map<std::string, std::string>& headers = {}, const std::string& body = {})
{
    http_request req{method, target, 11};
    for (const auto& [k, v] : headers)
        req.set(k, v);
    req.body() = body;
    // Has to follow the body assignment, because Beast derives the length headers from the body as
    // it is at this moment.
    req.prepare_payload();
    Capture q;
    front_settings settings;
    handle_request(hub, std::move(req), q, request_context{settings, "", ""});
    // One request must give one answer, in either vector. This is EXPECT because the ASSERT macros
    // return without a value and do not compile in a function that returns a `Capture`.
    EXPECT_EQ(q.strings.size() + q.files.size(), 1u);
    return q;
}

// Everything a file answer would send as its body.
std::string Drain(file_response& res)
{
    // Drives the body writer the way Beast's serializer does: `init` once, then `get` until it
    // yields nothing or its flag says that no more follows.
    ranged_file_body::writer w(res, res.body());
    boost::beast::error_code ec;
    w.init(ec);
    std::string out;
    while (auto chunk = w.get(ec)) {
        // Each piece is copied out before the next `get`, since a writer may reuse its buffer from
        // then on.
        out += boost::beast::buffers_to_string(chunk->first);
        if (!chunk->second)
            break;
    }
    EXPECT_FALSE(ec) << ec.message();
    return out;
}

}  // namespace

TEST(StorageRoutes, WritesNeedAToken)
{
    StorageHub hub;
    for (const auto& [method, target] : std::vector<std::pair<http::verb, std::string>>{
             {http::verb::post, "/api/storage/uploads"},
             {http::verb::put, "/api/storage/uploads/U"},
             {http::verb::get, "/api/storage/uploads/U"},
             {http::verb::post, "/api/storage/blobs"},
             {http::verb::put, "/api/storage/blobs/B"},
             {http::verb::put, "/storage/B"}}) {
        SCOPED_TRACE(target);
        // No Authorization header, cookie or query token is sent. The list includes a GET on an
        // upload, which needs a token just as the writes do.
        auto q = Route(hub, method, target);
        ASSERT_EQ(q.strings.size(), 1u);
        EXPECT_EQ(q.strings[0].result_int(), 401u);
        EXPECT_EQ(q.strings[0].body(), R"({"ok":false,"error":"Unauthorized"})");
        EXPECT_EQ(q.strings[0][http::field::content_type], "application/json; charset=utf-8");
    }
    // An empty record shows that the router refused by itself, without asking the hub.
    EXPECT_TRUE(hub.calls.empty());
}

TEST(StorageRoutes, Uploads)
{
    StorageHub hub;
    // A successful start at offset 0, with limits of 4 MiB for a chunk and 1 GiB for an object.
    hub.upload = {true, "U1", "B1", 0, 4194304, 1073741824, Processor::StorageFailure::None, ""};
    auto q = Route(hub, http::verb::post, "/api/storage/uploads",
                   {{"Authorization", "Bearer T"},
                    {"Content-Type", "image/png"},
                    {"X-Upload-Filename", "a%20b.png"},
                    {"X-Upload-Size", " 1234 "},
                    {"X-Upload-Scope", "manual"}});
    // The router drops the "Bearer " prefix, decodes the file name's %20 to a space and trims the
    // blanks around 1234 before it calls the hub.
    EXPECT_EQ(hub.calls.back(), "start token=T type=image/png name=a b.png size=1234 scope=manual");
    EXPECT_EQ(q.strings[0].result_int(), 200u);
    EXPECT_EQ(q.strings[0].body(), R"({"ok":true,"upload_id":"U1","blob_id":"B1","url":"\/api\/storage\/blobs\/B1",)"
                                   R"("offset":0,"max_chunk_size":4194304,"max_object_size":1073741824})");

    // The client sends offset 3 while the hub stands at 5. The 409 carries that 5 and both limits,
    // so the client can tell where to go on; the ids are left out.
    hub.upload = {false, "", "", 5, 10, 20, Processor::StorageFailure::OffsetMismatch, "Unexpected chunk offset"};
    q = Route(hub, http::verb::put, "/api/storage/uploads/U1", {{"Cookie", "t=C"}, {"X-Upload-Offset", "3"}}, "xyz");
    EXPECT_EQ(hub.calls.back(), "append id=U1 offset=3 chunk=xyz");
    EXPECT_EQ(q.strings[0].result_int(), 409u);
    EXPECT_EQ(q.strings[0].body(),
              R"({"ok":false,"error":"Unexpected chunk offset","offset":5,"max_chunk_size":10,"max_object_size":20})");

    hub.upload.error = "Forbidden";
    hub.upload.failure = Processor::StorageFailure::Forbidden;
    q = Route(hub, http::verb::post, "/api/storage/uploads/U1/complete", {{"Cookie", "t=C"}});
    EXPECT_EQ(hub.calls.back(), "complete id=U1");
    EXPECT_EQ(q.strings[0].result_int(), 403u);
    // PUT to ".../complete" appends to an upload of that name; "//complete" is no completion.
    Route(hub, http::verb::put, "/api/storage/uploads/U1/complete", {{"Cookie", "t=C"}});
    // Without an X-Upload-Offset header the offset is read as 0.
    EXPECT_EQ(hub.calls.back(), "append id=U1/complete offset=0 chunk=");
    q = Route(hub, http::verb::post, "/api/storage/uploads//complete", {{"Cookie", "t=C"}});
    EXPECT_EQ(q.strings[0].result_int(), 400u);
    EXPECT_EQ(q.strings[0].body(), "Unknown upload operation");
    // Start turns only "Unauthorized" into its own status.
    hub.upload.error = "Forbidden";
    hub.upload.failure = Processor::StorageFailure::Forbidden;
    // The same Forbidden that gave 403 on completion gives 400 here.
    q = Route(hub, http::verb::post, "/api/storage/uploads", {{"Cookie", "t=C"}});
    EXPECT_EQ(q.strings[0].result_int(), 400u);

    // Sizes and offsets are decimal numbers and nothing else; the hub refuses what is not.
    const std::string unreadable = std::to_string(Processor::kUnreadableUploadNumber);
    // Pairs of header text and the number the hub must see. Blanks around the digits and leading
    // zeros are accepted, so "\t007 " reads as 7, and empty text reads as 0. The largest 64-bit
    // value counts as unreadable, while the one just below it is still a number.
    for (const auto& [text, read] : std::vector<std::pair<std::string, std::string>>{
             {"", "0"}, {"7", "7"}, {"\t007 ", "7"}, {"5abc", unreadable}, {"-1", unreadable}, {"0x5", unreadable},
             {"5 5", unreadable}, {"18446744073709551615", unreadable}, {"18446744073709551614", "18446744073709551614"}}) {
        // Each text goes through the offset header and then the size header, so both must follow
        // the same reading rules.
        Route(hub, http::verb::put, "/api/storage/uploads/U1", {{"Cookie", "t=C"}, {"X-Upload-Offset", text}}, "x");
        EXPECT_EQ(hub.calls.back(), "append id=U1 offset=" + read + " chunk=x") << text;
        Route(hub, http::verb::post, "/api/storage/uploads", {{"Cookie", "t=C"}, {"X-Upload-Size", text}});
        EXPECT_EQ(hub.calls.back(), "start token=C type= name= size=" + read + " scope=") << text;
    }
    // Lost bytes send the client back to the offset given, like a wrong offset; full stores and
    // too many open uploads have statuses of their own.
    using Processor::StorageFailure;
    // One failure with the status expected from each of the three operations, as the same failure
    // may be answered differently: DataMissing is 400 at start but 409 on append and complete.
    struct Case {
        StorageFailure failure;
        unsigned start, append, complete;
    } cases[] = {{StorageFailure::DataMissing, 400, 409, 409},
                 {StorageFailure::LimitReached, 429, 429, 429},
                 {StorageFailure::NoSpace, 507, 507, 507}};
    for (const auto& c : cases) {
        // The error text is the same in every round, so the differing statuses can only come from
        // the failure value.
        hub.upload = {false, "U1", "B1", 0, 10, 20, c.failure, "failed"};
        EXPECT_EQ(Route(hub, http::verb::post, "/api/storage/uploads", {{"Cookie", "t=C"}}).strings[0].result_int(),
                  c.start);
        EXPECT_EQ(Route(hub, http::verb::put, "/api/storage/uploads/U1", {{"Cookie", "t=C"}}, "x")
                      .strings[0]
                      .result_int(),
                  c.append);
        EXPECT_EQ(Route(hub, http::verb::post, "/api/storage/uploads/U1/complete", {{"Cookie", "t=C"}})
                      .strings[0]
                      .result_int(),
                  c.complete);
    }
}

TEST(StorageRoutes, CreateAndStore)
{
    StorageHub hub;
    auto q = Route(hub, http::verb::post, "/api/storage/blobs", {{"Cookie", "t=C"}, {"Content-Type", "a/b"}}, "DATA");
    EXPECT_EQ(hub.calls.back(), "create token=C data=DATA type=a/b");
    EXPECT_EQ(q.strings[0].body(), R"({"ok":true,"id":"new-id","url":"/api/storage/blobs/new-id"})");
    // The store route escapes its texts whole, the url's slashes included; create writes the id
    // it was given by the hub as it is.
    q = Route(hub, http::verb::put, "/storage/my\"id?x=1", {{"Authorization", "Bearer T"}});
    // The query is cut off before the id is taken. The quote reaches the hub as it is and is
    // escaped only in the JSON answer.
    EXPECT_EQ(hub.calls.back(), "store token=T id=my\"id");
    EXPECT_EQ(q.strings[0].body(), R"({"ok":true,"id":"my\"id","url":"\/api\/storage\/blobs\/my\"id"})");
    // A POST with something after "blobs/" stores under that id, slashes included, whereas a POST
    // to the bare path above let the hub choose the id.
    q = Route(hub, http::verb::post, "/api/storage/blobs/a/b.txt", {{"Authorization", "Bearer T"}});
    EXPECT_EQ(hub.calls.back(), "store token=T id=a/b.txt");
    EXPECT_EQ(q.strings[0].body(), R"({"ok":true,"id":"a\/b.txt","url":"\/api\/storage\/blobs\/a\/b.txt"})");
    hub.create_ok = false;
    hub.create_error = {Processor::StorageFailure::Unauthorized, "Unauthorized"};
    q = Route(hub, http::verb::post, "/api/storage/blobs", {{"Cookie", "t=C"}});
    EXPECT_EQ(q.strings[0].result_int(), 401u);
    hub.create_error = {Processor::StorageFailure::Invalid, "Storage is not initialized"};
    q = Route(hub, http::verb::put, "/api/storage/blobs/B", {{"Cookie", "t=C"}});
    EXPECT_EQ(q.strings[0].result_int(), 400u);
    EXPECT_EQ(q.strings[0].body(), R"({"ok":false,"error":"Storage is not initialized"})");
    hub.create_error = {Processor::StorageFailure::NoSpace, "Not enough free storage space"};
    // A full store gives 507 on both the create and the store route.
    EXPECT_EQ(Route(hub, http::verb::post, "/api/storage/blobs", {{"Cookie", "t=C"}}).strings[0].result_int(), 507u);
    EXPECT_EQ(Route(hub, http::verb::put, "/storage/B", {{"Cookie", "t=C"}}).strings[0].result_int(), 507u);
}

TEST(StorageRoutes, ReadsAndTheirTokens)
{
    StorageHub hub;
    hub.stored.status = 404;
    hub.stored.error = "Not found";
    Route(hub, http::verb::get, "/api/storage/blobs/B?t=Q%20T", {{"Range", "bytes=1-2"}});
    // The `t` query value is percent-decoded, while the Range text is handed on unparsed for the
    // hub to interpret.
    EXPECT_EQ(hub.calls.back(), "get token=Q T id=B range=bytes=1-2");
    Route(hub, http::verb::get, "/api/storage/blobs/B?t=Q", {{"Authorization", "Bearer H"}});
    // When both are present, the Authorization header wins over the query token.
    EXPECT_EQ(hub.calls.back(), "get token=H id=B range=");
    // The short form never passes a token: only what anyone may read is served.
    auto q = Route(hub, http::verb::patch, "/storage/B?t=Q", {{"Authorization", "Bearer H"}});
    EXPECT_EQ(hub.calls.back(), "get token= id=B range=");
    EXPECT_EQ(q.strings[0].result_int(), 404u);
    EXPECT_EQ(q.strings[0].body(), "Not found");
    // The short form lets other origins embed the content; the "/api/storage/blobs" route answers
    // "same-origin", as the file cases below check.
    EXPECT_EQ(q.strings[0]["Cross-Origin-Resource-Policy"], "cross-origin");
    EXPECT_EQ(q.strings[0][http::field::accept_ranges], "bytes");
}

TEST(StorageRoutes, MemoryAndFileAnswers)
{
    zvtest::TempDir dir;
    // Each digit equals its own offset, so a drained body shows directly which range was read.
    zvtest::WriteFile(dir / "obj", "0123456789");
    StorageHub hub;
    // A partial result: 4 bytes from offset 2 of a 10-byte object. That is bytes 2-5, hence a
    // Content-Length of 4 and the body "2345".
    hub.stored = {true, 206, "", "text/plain", "private, max-age=300", "\"e1\"", "bytes 2-5/10",
                  "a\"b\xC3\xA9.pdf", (dir / "obj").string(), 2, 4, 10, "", {}};
    auto q = Route(hub, http::verb::get, "/api/storage/blobs/B", {{"Cookie", "t=C"}});
    ASSERT_EQ(q.files.size(), 1u);
    // Refers into `q`, so it must not be used once `q` is assigned the next answer; the later
    // cases index `q.files` anew.
    auto& res = q.files[0];
    EXPECT_EQ(res.result_int(), 206u);
    EXPECT_EQ(res[http::field::content_length], "4");
    EXPECT_EQ(res[http::field::content_range], "bytes 2-5/10");
    EXPECT_EQ(res[http::field::etag], "\"e1\"");
    // The plain name replaces the quote and each of the two bytes of the accented letter with an
    // underscore, while `filename*` keeps the exact name in percent-encoded UTF-8.
    EXPECT_EQ(res[http::field::content_disposition], "inline; filename=\"a_b__.pdf\"; filename*=UTF-8''a%22b%C3%A9.pdf");
    EXPECT_EQ(Drain(res), "2345");

    // HEAD: the headers of the GET answer, the object's size as length, no body.
    q = Route(hub, http::verb::head, "/api/storage/blobs/B", {{"Cookie", "t=C"}});
    // The hub's result still describes the 4-byte range, yet HEAD reports the full 10.
    EXPECT_EQ(q.files[0][http::field::content_length], "10");
    EXPECT_EQ(Drain(q.files[0]), "");

    // A file that went away: 404, empty.
    hub.stored.file_path = (dir / "gone").string();
    // The hub still reports 206 and only the path has changed, so the 404 arises when the router
    // turns to the file. The answer remains a file response, now of length 0.
    q = Route(hub, http::verb::get, "/api/storage/blobs/B", {{"Cookie", "t=C"}});
    EXPECT_EQ(q.files[0].result_int(), 404u);
    EXPECT_EQ(q.files[0][http::field::content_length], "0");
    EXPECT_EQ(q.files[0]["Cross-Origin-Resource-Policy"], "same-origin");

    // Bytes held in memory, no file name: no Content-Disposition.
    hub.stored = {true, 200, "MEM", "a/b", "c", "", "", "", "", 0, 3, 3, "", {}};
    // With no file path, the answer comes from the bytes in the result and lands in `strings`.
    q = Route(hub, http::verb::get, "/storage/B");
    ASSERT_EQ(q.strings.size(), 1u);
    EXPECT_EQ(q.strings[0].body(), "MEM");
    EXPECT_EQ(q.strings[0].count(http::field::content_disposition), 0u);

    // An unsatisfiable range: the hub's 416 with its text and Content-Range.
    hub.stored = {false, 416, "", "application/octet-stream", "private, max-age=300", "", "bytes */10", "", "", 0,
                  0, 10, "Range offset is outside object", {}};
    q = Route(hub, http::verb::get, "/storage/B", {{"Range", "bytes=20-"}});
    EXPECT_EQ(q.strings[0].result_int(), 416u);
    EXPECT_EQ(q.strings[0].body(), "Range offset is outside object");
    // The asterisk stands in place of a range, and the 10 tells the client the size it must stay
    // within.
    EXPECT_EQ(q.strings[0][http::field::content_range], "bytes */10");
}

TEST(StorageRoutes, FileNames)
{
    EXPECT_EQ(storage_filename_ascii("a\"b\xC3\xA9.pdf"), "a_b__.pdf");
    // A backslash or a control character such as a tab would upset the quoted header value, so
    // each becomes an underscore.
    EXPECT_EQ(storage_filename_ascii("x\\y\tz"), "x_y_z");
    EXPECT_EQ(storage_filename_rfc5987("a\"b\xC3\xA9.pdf"), "a%22b%C3%A9.pdf");
    // RFC 5987 allows these punctuation marks unescaped; of this text only the space has to be
    // encoded.
    EXPECT_EQ(storage_filename_rfc5987("A z!#$&+-.^_`|~"), "A%20z!#$&+-.^_`|~");
}
