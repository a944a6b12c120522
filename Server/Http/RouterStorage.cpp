// Stored-content routes: chunked uploads, whole-object creation, reading with byte ranges
// (streamed from the object's file) and storing under an id.
#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/verb.hpp>

#include "seam/IProcessor.h"
#include "Server/Http/RouterStorage.h"
#include "seam/StorageUpload.h"
#include "seam/StoredContent.h"
#include "foundation/MediaType.h"
#include "foundation/Screen.h"
#include "foundation/Text.h"

namespace http = boost::beast::http;
namespace beast = boost::beast;

namespace {

constexpr const char* kJson = "application/json; charset=utf-8";

// An absent header and an empty one both come back as an empty view. The view points into req, so
// it is good only while the request's fields stay unchanged.
std::string_view header(const http_request& req, std::string_view name)
{
    const auto it = req.find(beast::string_view(name.data(), name.size()));
    if (it == req.end())
        return {};
    return std::string_view(it->value().data(), it->value().size());
}

std::string_view header(const http_request& req, http::field f)
{
    const auto it = req.find(f);
    if (it == req.end())
        return {};
    return std::string_view(it->value().data(), it->value().size());
}

// The upload operations; each later one can fail in more ways that have a status of their own.
enum class upload_operation { start, complete, append };

// Maps the hub's result to a status by failure and by operation. An OffsetMismatch is a 409 when
// appending but falls through to 400 when completing; DataMissing is a 409 for both and a 400 on
// start. A failure not named here also ends as 400, so a new one needs its own line to be told
// apart.
http::status upload_status(const Processor::StorageUpload& up, upload_operation op)
{
    if (up.ok)
        return http::status::ok;
    using Processor::StorageFailure;
    if (up.failure == StorageFailure::Unauthorized)
        return http::status::unauthorized;
    if (up.failure == StorageFailure::LimitReached)
        return http::status::too_many_requests;
    if (up.failure == StorageFailure::NoSpace)
        return http::status::insufficient_storage;
    // The bytes received are gone: like a wrong offset, the answer names where to resume (0).
    if (op != upload_operation::start && up.failure == StorageFailure::DataMissing)
        return http::status::conflict;
    if (op != upload_operation::start && up.failure == StorageFailure::Forbidden)
        return http::status::forbidden;
    if (op == upload_operation::append && up.failure == StorageFailure::OffsetMismatch)
        return http::status::conflict;
    return http::status::bad_request;
}

// Stored objects share the web client's origin: whatever a browser shows of them runs in a
// sandbox without scripts. Images, audio, video and PDF shown inline keep what their viewers
// need; everything else may load nothing at all.
constexpr const char* kSandboxPolicy = "sandbox";
constexpr const char* kLockedPolicy = "default-src 'none'; sandbox";

// Uses set, so a later call replaces the policy of an earlier one. The nosniff header holds the
// browser to the declared type, on which the choice between showing and saving is based.
void set_storage_policy(http::fields& f, const char* policy = kLockedPolicy)
{
    f.set("Content-Security-Policy", policy);
    f.set("X-Content-Type-Options", "nosniff");
}

// Expects the bare type without parameters. SVG passes this test as "image/", so the caller has to
// rule out active types first.
bool has_own_viewer(std::string_view essence)
{
    return essence.substr(0, 6) == "image/" || essence.substr(0, 6) == "audio/" || essence.substr(0, 6) == "video/" ||
           essence == "application/pdf";
}

void set_stored_headers(http::fields& f, const Processor::StoredContent& sc)
{
    const std::string type = Common::CanonicalMediaType(sc.content_type);
    // Only a successful read can be active; an error answer gets the locked policy below through
    // the same sc.ok test.
    const bool active = sc.ok && storage_type_is_active(type);
    f.set(http::field::server, kServerName);
    f.set(http::field::content_type, type);
    f.set(http::field::cache_control, sc.cache_control);
    f.set(http::field::accept_ranges, "bytes");
    // For a successful read, "image/png" gets the plain sandbox and may be shown inline,
    // "text/plain" is inline but locked, and "image/svg+xml" is locked and offered as an
    // attachment.
    set_storage_policy(f, sc.ok && !active && has_own_viewer(Common::MediaTypeEssence(type)) ? kSandboxPolicy
                                                                                              : kLockedPolicy);
    if (!sc.etag.empty())
        f.set(http::field::etag, sc.etag);
    if (!sc.content_range.empty())
        f.set(http::field::content_range, sc.content_range);
    // What a browser would run as a page or a script is only ever offered for saving.
    if (!sc.filename.empty()) {
        std::string cd = active ? "attachment" : "inline";
        // The name is sent twice: plain ASCII for clients that know only filename, and the exact
        // UTF-8 bytes in filename*, which newer clients prefer. The name a"b.txt becomes "a_b.txt"
        // in the first and a%22b.txt in the second.
        cd += "; filename=\"";
        cd += storage_filename_ascii(sc.filename);
        cd += "\"; filename*=UTF-8''";
        cd += storage_filename_rfc5987(sc.filename);
        f.set(http::field::content_disposition, cd);
    } else if (active) {
        f.set(http::field::content_disposition, "attachment");
    }
}

std::uint64_t head_length(const Processor::StoredContent& sc)
{
    return sc.ok && sc.size != 0 ? sc.size : 0;
}

}  // namespace

// Beast calls this repeatedly while it writes the body. An empty result with ec clear means the
// end, and the bool in the pair says whether to call again. The returned buffer points at buf_,
// which the next call overwrites, so it must have been written out by then.
boost::optional<std::pair<ranged_file_body::writer::const_buffers_type, bool>> ranged_file_body::writer::get(
    beast::error_code& ec)
{
    ec = {};
    if (body_.remaining == 0)
        return boost::none;
    // Reported as an error instead of as the end, because bytes are still owed to the client at
    // this point.
    if (!body_.file.is_open()) {
        ec = beast::error_code(EBADF, beast::system_category());
        return boost::none;
    }
    // The cast is made only once remaining is known to be smaller than the buffer, so it cannot
    // cut off high bits. Bounding by remaining also stops a range at its end when the file goes
    // on.
    const size_t want = body_.remaining < sizeof(buf_) ? static_cast<size_t>(body_.remaining) : sizeof(buf_);
    size_t got = 0;
    // A read may deliver fewer bytes than asked or be interrupted by a signal, so it is repeated
    // until the buffer is full, the file ends or a real error occurs.
    while (got < want) {
        const ssize_t n = ::read(body_.file.native_handle(), buf_ + got, want - got);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            ec = beast::error_code(errno, beast::system_category());
            return boost::none;
        }
        if (n == 0)
            break;
        got += static_cast<size_t>(n);
    }
    // The file ended before the announced length. Content-Length already promised more, so the
    // write has to fail instead of finishing quietly. If some bytes were read first, they are sent
    // and the following call arrives here.
    if (got == 0) {
        ec = http::error::short_read;
        return boost::none;
    }
    // Counts what was read, not what was wanted. Since got is at most want, and want at most
    // remaining, the subtraction cannot wrap.
    body_.remaining -= got;
    return std::make_pair(const_buffers_type(buf_, got), body_.remaining > 0);
}

// Reads a decimal header value. Empty or blank text is 0, so an absent header counts as 0; a sign,
// an inner space or any other character gives kUnreadableUploadNumber, which the hub receives in
// place of a number.
std::uint64_t storage_header_number(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    std::uint64_t v = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return Processor::kUnreadableUploadNumber;
        const auto d = static_cast<std::uint64_t>(c - '0');
        // Checks before multiplying, so v neither overflows nor reaches the marker value itself.
        // Were the marker 100, v = 9 with d = 9 passes (90 / 10 is 9) and gives 99, while v = 10
        // with d = 0 is refused (99 / 10 is 9).
        if (v > (Processor::kUnreadableUploadNumber - 1 - d) / 10)
            return Processor::kUnreadableUploadNumber;
        v = v * 10 + d;
    }
    return v;
}

bool storage_type_is_active(std::string_view content_type)
{
    // Kept in a named local because type is only a view. Canonicalizing first lets the list below
    // hold one spelling of each type.
    const std::string canonical = Common::CanonicalMediaType(content_type);
    const std::string_view type = Common::MediaTypeEssence(canonical);
    static constexpr std::string_view kActive[] = {
        "text/html",       "application/xhtml+xml", "image/svg+xml",          "text/xml",
        "application/xml", "text/javascript",       "application/javascript", "application/x-javascript",
        "text/ecmascript", "application/ecmascript", "text/xsl",              "application/xslt+xml",
    };
    constexpr std::string_view kXmlSuffix = "+xml";
    // Catches XML-based types that the list does not name, such as "application/rss+xml". The size
    // test demands something in front of the suffix.
    if (type.size() > kXmlSuffix.size() && type.substr(type.size() - kXmlSuffix.size()) == kXmlSuffix)
        return true;
    return std::find(std::begin(kActive), std::end(kActive), type) != std::end(kActive);
}

// Works byte by byte and keeps the length, so a two-byte UTF-8 letter becomes two underscores.
// Quotes and backslashes would end or alter the quoted string in the header, and control
// characters could break the header line.
std::string storage_filename_ascii(std::string_view name)
{
    std::string out(name);
    for (auto& c : out) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u > 0x7E || c == '\\' || c == '"')
            c = '_';
    }
    return out;
}

std::string storage_filename_rfc5987(std::string_view name)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    // The punctuation RFC 5987 allows unescaped. The quote, '*' and '%' are absent because they
    // have a meaning in the encoded form, so they are escaped.
    static constexpr std::string_view kKeep = "!#$&+-.^_`|~";
    std::string out;
    // A byte grows to three characters at most, so the loop needs no further allocation.
    out.reserve(name.size() * 3);
    for (const char c : name) {
        // Unsigned, so that bytes above 0x7F give an index from 0 to 15. The byte 0xC3 is written
        // as "%C3", from index 12 and then 3.
        const auto u = static_cast<unsigned char>(c);
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            kKeep.find(c) != std::string_view::npos) {
            out += c;
        } else {
            out += '%';
            out += kHex[u >> 4];
            out += kHex[u & 0xF];
        }
    }
    return out;
}

std::string storage_upload_json(const Processor::StorageUpload& up)
{
    std::string out;
    if (up.ok) {
        out = "{\"ok\":true";
        if (!up.upload_id.empty()) {
            out += ",\"upload_id\":\"";
            Common::JSON::ScreenTo(out, up.upload_id);
            out += '"';
        }
        if (!up.blob_id.empty()) {
            out += ",\"blob_id\":\"";
            Common::JSON::ScreenTo(out, up.blob_id);
            out += "\",\"url\":\"";
            Common::JSON::ScreenTo(out, "/api/storage/blobs/" + up.blob_id);
            out += '"';
        }
    } else {
        out = "{\"ok\":false,\"error\":\"";
        Common::JSON::ScreenTo(out, up.error);
        out += '"';
    }
    // The offset and limits follow in both cases, so a client that was refused can see where to
    // resume and how large a chunk may be. An id that is empty is left out instead of being sent
    // as "".
    out += ",\"offset\":" + std::to_string(up.offset);
    out += ",\"max_chunk_size\":" + std::to_string(up.max_chunk_size);
    out += ",\"max_object_size\":" + std::to_string(up.max_object_size);
    out += '}';
    return out;
}

string_response stored_value(const Processor::StoredContent& sc, const http_request& req, const request_context& ctx)
{
    string_response res;
    res.result(static_cast<unsigned>(sc.status));
    res.version(req.version());
    res.keep_alive(req.keep_alive());
    set_stored_headers(res, sc);
    // Stored objects may be embedded by pages of other origins, unlike the answers from
    // make_value, which use "same-origin".
    set_cross_origin(res, req, ctx, "cross-origin");
    if (req.method() == http::verb::head) {
        // The body stays empty and the length is set by hand, so the client learns the object's
        // size without receiving it.
        res.content_length(head_length(sc));
    } else {
        res.body() = sc.ok ? sc.body : sc.error;
        res.content_length(res.body().size());
    }
    return res;
}

file_response stored_file_value(const Processor::StoredContent& sc, const http_request& req,
                                const request_context& ctx)
{
    file_response res;
    res.version(req.version());
    res.keep_alive(req.keep_alive());
    beast::error_code ec;
    auto& body = res.body();
    // An open file from the hub is preferred to the path: the path could be removed or replaced
    // since the lookup, while the descriptor still refers to the file the headers describe.
    if (sc.file) {
        // A descriptor of its own on the file the hub described; the hub's goes with its answer.
        const int fd = ::fcntl(sc.file->fd(), F_DUPFD_CLOEXEC, 0);
        // The failure goes into ec so that both ways of opening, and the seek after them, share
        // the one error answer below. The close-on-exec flag keeps the copy out of programs the
        // process may start.
        if (fd < 0) {
            ec = beast::error_code(errno, beast::system_category());
        } else {
            ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
            // From here the body's file object owns the descriptor and closes it when the response
            // is destroyed.
            body.file.native_handle(fd);
        }
    } else {
        body.file.open(sc.file_path.c_str(), beast::file_mode::scan, ec);
    }
    if (!ec && sc.offset != 0)
        body.file.seek(sc.offset, ec);
    // Tested before any header of the object is set, so the 404 carries no ETag, range or file
    // name of something that could not be opened. Closing reuses ec, which is no longer needed
    // once this branch is taken.
    if (ec) {
        body.file.close(ec);
        res.result(http::status::not_found);
        res.set(http::field::server, kServerName);
        res.set(http::field::content_type, "text/plain; charset=utf-8");
        res.set(http::field::cache_control, "max-age=0");
        set_storage_policy(res);
        set_cross_origin(res, req, ctx, "same-origin");
        res.content_length(0);
        return res;
    }
    res.result(static_cast<unsigned>(sc.status));
    set_stored_headers(res, sc);
    set_cross_origin(res, req, ctx, "cross-origin");
    // Nothing will be read, so the descriptor is released now instead of waiting in the queue, and
    // a remaining count of 0 makes the writer end at once.
    if (req.method() == http::verb::head) {
        body.file.close(ec);
        body.remaining = 0;
        res.content_length(head_length(sc));
    } else {
        // The file already stands at sc.offset: offset 100 with length 50 sends bytes 100 to 149.
        // The writer's count and Content-Length must be the same number, or the client would wait
        // for bytes or misread the next response.
        body.remaining = sc.length;
        res.content_length(sc.length);
    }
    return res;
}

void handle_storage_request(Processor::IProcessor& hub, http_request&& req, response_queue& queue,
                            const request_context& ctx, storage_route which)
{
    const bool head = req.method() == http::verb::head;
    auto send = [&](string_response&& res) {
        // The builders have already set Content-Length, so clearing the body here leaves the
        // header as a GET would show it.
        if (head)
            res.body().clear();
        set_storage_policy(res);
        queue(std::move(res));
    };
    auto json = [&](std::string body, http::status status) { send(value(body, status, kJson, req, ctx)); };
    auto unauthorized = [&] { json(R"({"ok":false,"error":"Unauthorized"})", http::status::unauthorized); };
    // A write needs a token, and takes the token cookie only from the server's own pages (a read
    // takes it from anywhere). True when the write was answered with its refusal.
    const request_token carried = get_request_token(req, ctx);
    const std::string& token = carried.token;
    // When this returns true a response is already in the queue, so the caller must return at once
    // or the request would be answered twice. Only the presence of a token is checked here; the
    // hub can still answer Unauthorized.
    auto write_refused = [&] {
        if (carried.foreign_origin)
            json(R"({"ok":false,"error":"Forbidden origin"})", http::status::forbidden);
        else if (token.empty())
            unauthorized();
        else
            return false;
        return true;
    };

    std::string_view route(req.target().data(), req.target().size());
    if (!route.empty() && route.back() == '/')
        route.remove_suffix(1);
    const std::string_view content_type = header(req, http::field::content_type);

    if (which == storage_route::upload_start) {
        if (write_refused())
            return;
        // The file name arrives percent-encoded, since header values do not carry other characters
        // reliably. The declared size is passed on even when it is 0 or the unreadable marker, and
        // the hub decides what to do with it.
        const Processor::StorageUpload up = hub.StartStoredContentUpload(
            token, content_type, Common::URLDecode(header(req, "X-Upload-Filename")),
            storage_header_number(header(req, "X-Upload-Size")), header(req, "X-Upload-Scope"), ctx.client_address);
        return json(storage_upload_json(up), upload_status(up, upload_operation::start));
    }
    if (which == storage_route::upload_step) {
        if (write_refused())
            return;
        // The prefix is cut by its length without being compared, so this route may be chosen only
        // for paths that begin with it. "/api/storage/uploads/ab12?x=1" leaves "ab12".
        std::string_view id = route.substr(std::string_view("/api/storage/uploads/").size());
        id = id.substr(0, id.find('?'));
        constexpr std::string_view kComplete = "/complete";
        // "/complete" has 9 characters, so 10 demands an id of at least one. A POST for
        // "ab12/complete" completes "ab12".
        if (id.size() >= 10 && id.substr(id.size() - kComplete.size()) == kComplete &&
            req.method() == http::verb::post) {
            const Processor::StorageUpload up =
                hub.CompleteStoredContentUpload(token, id.substr(0, id.size() - kComplete.size()));
            return json(storage_upload_json(up), upload_status(up, upload_operation::complete));
        }
        // Completion was handled above, so PUT is the one method left that has a meaning; a POST
        // without "/complete" ends here too.
        if (req.method() != http::verb::put)
            return send(bad_request("Unknown upload operation", req));
        // An absent X-Upload-Offset is sent as 0. If the hub reports a mismatch, the 409 answer
        // carries the offset it gave, from which the client can continue.
        const Processor::StorageUpload up =
            hub.AppendStoredContentUpload(token, id, storage_header_number(header(req, "X-Upload-Offset")), req.body(),
                                          ctx.client_address);
        return json(storage_upload_json(up), upload_status(up, upload_operation::append));
    }
    // The store route's texts are escaped like every other text of these answers; the id that the
    // hub made on create is written as it is.
    auto object_answer = [&](bool ok, std::string_view id, bool escape, const Processor::StorageError& error) {
        std::string out;
        if (ok) {
            const auto text = [&](std::string_view t) {
                if (escape)
                    Common::JSON::ScreenTo(out, t);
                else
                    out += t;
            };
            out = "{\"ok\":true,\"id\":\"";
            text(id);
            out += "\",\"url\":\"";
            text("/api/storage/blobs/");
            text(id);
            out += "\"}";
            // The second argument picks the overload: a content type here means status 200 with an
            // explicit Cache-Control, where the json helper passes a status.
            return send(value(out, kJson, "max-age=0", req, ctx));
        }
        out = "{\"ok\":false,\"error\":\"";
        Common::JSON::ScreenTo(out, error.text);
        out += "\"}";
        using Processor::StorageFailure;
        json(std::move(out), error.failure == StorageFailure::Unauthorized ? http::status::unauthorized
                             : error.failure == StorageFailure::Forbidden  ? http::status::forbidden
                             : error.failure == StorageFailure::NotFound   ? http::status::not_found
                             : error.failure == StorageFailure::NoSpace    ? http::status::insufficient_storage
                                                                           : http::status::bad_request);
    };
    if (which == storage_route::object_create) {
        if (write_refused())
            return;
        std::string id;
        Processor::StorageError error;
        // The hub fills id on success and error on failure. Both are locals that outlive the call
        // below, which takes the id as a view.
        const bool ok = hub.CreateStoredContent(token, req.body(), content_type, id, error, ctx.client_address);
        return object_answer(ok, id, false, error);
    }

    // One object under "/api/storage/blobs/<id>" or "/storage/<id>".
    constexpr std::string_view kApiPrefix = "/api/storage/blobs/";
    const bool api = route.substr(0, kApiPrefix.size()) == kApiPrefix;
    // A path without the API prefix is taken to begin with "/storage/", without a check, so the
    // caller must route nothing else here. Which prefix matched also decides below whether a token
    // is used.
    std::string_view id = route.substr(api ? kApiPrefix.size() : std::string_view("/storage/").size());
    id = id.substr(0, id.find('?'));
    if (req.method() == http::verb::post || req.method() == http::verb::put) {
        if (write_refused())
            return;
        Processor::StorageError error;
        const bool ok = hub.StoreContent(token, id, req.body(), content_type, error, ctx.client_address);
        return object_answer(ok, id, true, error);
    }
    // Reads through "/storage/" pass an empty token even if the request carried one. On the API
    // path the header or cookie comes first, and the query parameter serves links that can set
    // neither. A foreign origin is not refused for reads.
    std::string read_token;
    if (api)
        read_token = token.empty() ? get_query_token(route) : token;
    const Processor::StoredContent sc = hub.GetStoredContent(read_token, id, header(req, http::field::range));
    // The path, not sc.file, selects streaming, so an open file without a path would be answered
    // from sc.body. Failed reads take the string response, which carries the error text.
    if (sc.ok && !sc.file_path.empty())
        return queue(stored_file_value(sc, req, ctx));
    // Both read answers bypass the send helper, which would replace the policy chosen for the
    // object's type with the locked one. They deal with HEAD themselves.
    queue(stored_value(sc, req, ctx));
}
