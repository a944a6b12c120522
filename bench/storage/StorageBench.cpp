// Stored content over loopback, plain HTTP.
//
// Download: one 256 MiB object fetched whole (and by a range) from the front end, which streams it
// from the file through its ranged file body, against a bare Beast file server (http::file_body)
// serving the same file in the same run; both get the same I/O threads and the same client.
// Reported: MiB/s of each and their ratio.
//
// Upload: 50 clients each send a 16 MiB object in 1 MiB chunks at the same time, once to the front
// end, which runs the real upload operations (object store on disk, storage.db on SQLite) on a
// worker pool as the service does, and once to a bare Beast server that appends each chunk to its
// file and syncs it to disk before answering, the least a durable append costs. Reported: MiB/s
// over all, the p50/p99 time of one chunk, and the ratio of the front end's MiB/s to the bare one.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "foundation/Log.h"
#include "Server/Http/Listener.h"
#include "bench/Smoke.h"
#include "foundation/WorkerPool.h"
#include "hub/stores/Databases.h"
#include "hub/content/StoredContentArea.h"
#include "storage/Store.h"
#include "tests/Server/Http/NullProcessor.h"
#include "tests/Server/ServerTestSupport.h"
#include "tests/support/IoThreads.h"
#include "tests/support/TempDir.h"

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
using zvtest::IoThreads;

namespace {

// Smoke mode: a 4 MiB object, two uploads of two chunks.
constexpr int kServerThreads = 4;
const std::uint64_t kObjectSize = bench::Scaled(256ull << 20, 4ull << 20);
const int kUploaders = bench::Scaled(50, 2);
constexpr std::size_t kChunk = 1 << 20;
const int kChunksEach = bench::Scaled(16, 2);
const int kDownloads = bench::Scaled(5, 1);

// The hub's part: downloads open the bench file; uploads run the real stored-content area.
struct BenchHub final : zvtest::NullProcessor {
    std::string file;
    Processor::StoredContentArea* area = nullptr;
    Processor::StoredContent GetStoredContent(std::string_view, std::string_view, std::string_view range) const override
    {
        Processor::StoredContent sc;
        sc.ok = true;
        sc.status = range.empty() ? 200 : 206;
        sc.file_path = file;
        sc.file = std::make_shared<const Processor::OpenFile>(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
        sc.size = kObjectSize;
        sc.offset = range.empty() ? 0 : 1;
        sc.length = kObjectSize - sc.offset;
        if (!range.empty())
            sc.content_range = "bytes 1-" + std::to_string(kObjectSize - 1) + "/" + std::to_string(kObjectSize);
        return sc;
    }
    Processor::StorageUpload StartStoredContentUpload(std::string_view t, std::string_view ct, std::string_view f,
                                                      std::uint64_t size, std::string_view scope,
                                                      std::string_view address) override
    {
        return area->StartUpload(t, ct, f, size, scope, address);
    }
    Processor::StorageUpload AppendStoredContentUpload(std::string_view t, std::string_view id, std::uint64_t off,
                                                       std::string_view chunk, std::string_view address) override
    {
        return area->AppendUpload(t, id, off, chunk, address);
    }
    Processor::StorageUpload CompleteStoredContentUpload(std::string_view t, std::string_view id) override
    {
        return area->CompleteUpload(t, id);
    }
};

// The least a Beast server does to send a file: read the request, answer with http::file_body.
class BareFileSession : public std::enable_shared_from_this<BareFileSession> {
public:
    BareFileSession(tcp::socket s, std::string file) : stream_(std::move(s)), file_(std::move(file)) {}
    void Run() { Read(); }

private:
    void Read()
    {
        req_ = {};
        http::async_read(stream_, buffer_, req_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (!ec)
                self->Answer();
        });
    }
    void Answer()
    {
        res_ = {};
        beast::error_code ec;
        res_.body().open(file_.c_str(), beast::file_mode::scan, ec);
        res_.result(http::status::ok);
        res_.version(11);
        res_.set(http::field::content_type, "application/octet-stream");
        res_.keep_alive(req_.keep_alive());
        res_.prepare_payload();
        http::async_write(stream_, res_, [self = shared_from_this()](beast::error_code e, std::size_t) {
            if (!e)
                self->Read();
        });
    }
    beast::tcp_stream stream_;
    std::string file_;
    beast::flat_buffer buffer_;
    http::request<http::string_body> req_;
    http::response<http::file_body> res_;
};

// Accepts loopback connections on a port of its own and runs a `Session` on each, made from the
// socket and the extra arguments.
template <class Session, class... Args>
class BareServer {
public:
    explicit BareServer(net::io_context& ioc, Args... args)
        : acceptor_(ioc, tcp::endpoint(net::ip::address_v4::loopback(), 0)), args_(std::move(args)...)
    {
        Accept();
    }
    unsigned short port() const { return acceptor_.local_endpoint().port(); }

private:
    void Accept()
    {
        acceptor_.async_accept(net::make_strand(acceptor_.get_executor()), [this](beast::error_code ec, tcp::socket s) {
            if (ec == net::error::operation_aborted)
                return;  // the server is going away
            if (!ec)
                std::apply([&](auto&... a) { std::make_shared<Session>(std::move(s), a...)->Run(); }, args_);
            Accept();
        });
    }
    tcp::acceptor acceptor_;
    std::tuple<Args...> args_;
};

using BareFileServer = BareServer<BareFileSession, std::string>;

// The upload server's files go into one folder; the ids count up.
struct BareUploads {
    std::string dir;
    std::atomic<int> ids{0};
};

// The least a Beast server does for a durable chunked upload: "POST /api/storage/uploads" makes an
// empty file and answers its id, "PUT /api/storage/uploads/<id>" appends the body to that file and
// syncs it before answering, ".../complete" answers at once. The disk work runs on the I/O thread.
class BareUploadSession : public std::enable_shared_from_this<BareUploadSession> {
public:
    BareUploadSession(tcp::socket s, BareUploads* uploads) : stream_(std::move(s)), uploads_(*uploads) {}
    void Run() { Read(); }

private:
    void Read()
    {
        parser_.emplace();
        parser_->body_limit(8u << 20);
        http::async_read(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (!ec)
                self->Answer();
        });
    }
    void Answer()
    {
        const auto& req = parser_->get();
        const std::string target(req.target());
        constexpr std::string_view kPrefix = "/api/storage/uploads/";
        res_ = {};
        res_.version(11);
        res_.keep_alive(req.keep_alive());
        res_.set(http::field::content_type, "application/json");
        res_.result(http::status::ok);
        if (req.method() == http::verb::post && target == "/api/storage/uploads") {
            char id[40];
            std::snprintf(id, sizeof id, "00000000-0000-0000-0000-%012d", ++uploads_.ids);
            ::close(::open((uploads_.dir + "/" + id).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
            res_.body() = std::string("{\"ok\":true,\"upload_id\":\"") + id + "\"}";
        } else if (req.method() == http::verb::put && target.rfind(kPrefix, 0) == 0) {
            const std::string path = uploads_.dir + "/" + target.substr(kPrefix.size());
            const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
            const std::string& body = req.body();
            const bool ok = fd >= 0 && ::write(fd, body.data(), body.size()) == static_cast<ssize_t>(body.size()) &&
                            ::fdatasync(fd) == 0;
            if (fd >= 0)
                ::close(fd);
            if (!ok)
                res_.result(http::status::internal_server_error);
            res_.body() = "{\"ok\":true}";
        } else {
            res_.body() = "{\"ok\":true}";
        }
        res_.prepare_payload();
        http::async_write(stream_, res_, [self = shared_from_this()](beast::error_code e, std::size_t) {
            if (!e)
                self->Read();
        });
    }
    beast::tcp_stream stream_;
    BareUploads& uploads_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    http::response<http::string_body> res_;
};

using BareUploadServer = BareServer<BareUploadSession, BareUploads*>;

// A blocking HTTP/1.1 client on one keep-alive connection.
class Client {
public:
    explicit Client(unsigned short port) : conn_(port)
    {
        if (!conn_.connected())
            std::perror("connect");
    }

    // Sends the request and reads the answer; the status, and the body's size (kept in `body`
    // only when `keep` is set).
    int Request(const std::string& head, const std::string& body, std::uint64_t& got, std::string* keep = nullptr)
    {
        conn_.Send(head);
        conn_.Send(body);
        std::string in;
        std::size_t end;
        while ((end = in.find("\r\n\r\n")) == std::string::npos)
            if (!Recv(in))
                return -1;
        const int status = std::stoi(in.substr(9, 3));
        const auto cl = in.find("Content-Length: ");
        const std::uint64_t length = cl < end ? std::stoull(in.substr(cl + 16)) : 0;
        got = in.size() - end - 4;
        if (keep)
            *keep = in.substr(end + 4);
        static thread_local std::vector<char> buf(1 << 20);
        while (got < length) {
            const ssize_t n = ::recv(conn_.fd(), buf.data(), std::min<std::uint64_t>(buf.size(), length - got), 0);
            if (n <= 0)
                return -1;
            if (keep)
                keep->append(buf.data(), static_cast<std::size_t>(n));
            got += static_cast<std::uint64_t>(n);
        }
        return status;
    }

private:
    bool Recv(std::string& in)
    {
        char buf[65536];
        const ssize_t n = ::recv(conn_.fd(), buf, sizeof buf, 0);
        if (n <= 0)
            return false;
        in.append(buf, static_cast<std::size_t>(n));
        return true;
    }
    zvtest::Conn conn_;
};

int g_download_failures = 0;

double DownloadMiBs(unsigned short port, const std::string& extra)
{
    Client c(port);
    std::uint64_t got = 0;
    const auto t0 = Clock::now();
    const int status = c.Request("GET /api/storage/blobs/b HTTP/1.1\r\nHost: b\r\n" + extra + "\r\n", "", got);
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    if ((status != 200 && status != 206) || got < kObjectSize - 1) {
        ++g_download_failures;
        std::fprintf(stderr, "download failed: %d, %llu bytes\n", status, static_cast<unsigned long long>(got));
    }
    return static_cast<double>(got) / (1 << 20) / s;
}

std::string JsonField(const std::string& json, const std::string& name)
{
    const auto at = json.find("\"" + name + "\":\"");
    return at == std::string::npos ? "" : json.substr(at + name.size() + 4, 36);
}

struct UploadFigures {
    double mibs = 0;
    double p50 = 0, p99 = 0;  // ms per chunk
    int failures = 0;
};

// 50 clients at once, each: start an upload, send its chunks in order, complete it.
UploadFigures UploadRound(unsigned short port)
{
    const std::string chunk(kChunk, 'u');
    std::vector<std::vector<double>> latencies(kUploaders);
    std::atomic<int> failures{0};
    const auto t0 = Clock::now();
    std::vector<std::thread> threads;
    for (int u = 0; u < kUploaders; ++u)
        threads.emplace_back([&, u] {
            Client c(port);
            std::uint64_t got = 0;
            std::string answer;
            const std::string auth = "Host: b\r\nAuthorization: Bearer t\r\n";
            c.Request("POST /api/storage/uploads HTTP/1.1\r\n" + auth + "X-Upload-Size: " +
                          std::to_string(kChunk * kChunksEach) + "\r\nContent-Length: 0\r\n\r\n",
                      "", got, &answer);
            const std::string id = JsonField(answer, "upload_id");
            for (int i = 0; i < kChunksEach; ++i) {
                const auto c0 = Clock::now();
                const int status = c.Request("PUT /api/storage/uploads/" + id + " HTTP/1.1\r\n" + auth +
                                                 "X-Upload-Offset: " + std::to_string(i * kChunk) +
                                                 "\r\nContent-Length: " + std::to_string(kChunk) + "\r\n\r\n",
                                             chunk, got);
                latencies[u].push_back(std::chrono::duration<double, std::milli>(Clock::now() - c0).count());
                if (status != 200)
                    ++failures;
            }
            if (c.Request("POST /api/storage/uploads/" + id + "/complete HTTP/1.1\r\n" + auth +
                              "Content-Length: 0\r\n\r\n",
                          "", got) != 200)
                ++failures;
        });
    for (auto& t : threads)
        t.join();
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    std::vector<double> all;
    for (auto& v : latencies)
        all.insert(all.end(), v.begin(), v.end());
    std::sort(all.begin(), all.end());
    UploadFigures f;
    f.mibs = kUploaders * kChunksEach * (static_cast<double>(kChunk) / (1 << 20)) / s;
    f.p50 = all[all.size() / 2];
    f.p99 = all[all.size() * 99 / 100];
    f.failures = failures.load();
    return f;
}

}  // namespace

int main(int argc, char** argv)
{
    bench::TakeSmokeFlag(argc, argv);
    zvtest::TempDir dir;
    const std::string file = (dir / "object").string();
    std::filesystem::resize_file(
        (zvtest::WriteFile(dir / "object", std::string(4096, 'x')), std::filesystem::path(file)), kObjectSize);
    {
        // Real bytes on disk, read once so both servers start from the page cache.
        std::string block(1 << 20, 'z');
        FILE* f = std::fopen(file.c_str(), "r+b");
        for (std::uint64_t i = 0; i < kObjectSize; i += block.size())
            std::fwrite(block.data(), 1, block.size(), f);
        std::fclose(f);
    }

    // Every client of the bench is the same user, with all its uploads open at once.
    setenv("ZV_STORAGE_MAX_OPEN_UPLOADS_PER_USER", std::to_string(kUploaders).c_str(), 1);
    Storage::Store store;
    store.Open({"fs", (dir / "objects").string()}, nullptr);
    Processor::EnsureStorageDatabase((dir / "storage.db").string());
    Processor::StoredContentArea area(
        store, {[](std::string_view, std::int64_t& id, std::uint32_t& g) {
                    id = 1;
                    g = 0;
                    return true;
                },
                nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
        Common::SystemLog(), Common::ErrorLog());
    area.SetDatabases((dir / "storage.db").string(), "");

    BenchHub hub;
    hub.file = file;
    hub.area = &area;
    IoThreads front_io(kServerThreads), bare_io(kServerThreads);
    // The service's worker pool: 4 threads, 256 waiting jobs.
    Common::WorkerPool workers(4, 256);
    front_settings settings;
    settings.workers = &workers;
    net::ssl::context ssl(net::ssl::context::sslv23_server);
    auto l = std::make_shared<listener>(front_io.ioc(), ssl, tcp::endpoint(net::ip::address_v4::loopback(), 0), hub,
                                        std::move(settings));
    const unsigned short front_port = l->local_endpoint().port();
    l->do_accept();
    BareFileServer bare(bare_io.ioc(), file);

    std::vector<double> front, ranged, base;
    DownloadMiBs(bare.port(), "");
    for (int i = 0; i < kDownloads; ++i) {
        base.push_back(DownloadMiBs(bare.port(), ""));
        front.push_back(DownloadMiBs(front_port, "Authorization: Bearer t\r\n"));
        ranged.push_back(DownloadMiBs(front_port, "Authorization: Bearer t\r\nRange: bytes=1-\r\n"));
    }
    const auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    std::printf("download %llu MiB: bare Beast file server %.0f MiB/s, front end %.0f MiB/s (%.0f%%), ranged %.0f "
                "MiB/s (%.0f%%)\n",
                static_cast<unsigned long long>(kObjectSize >> 20), median(base), median(front),
                100 * median(front) / median(base), median(ranged), 100 * median(ranged) / median(base));

    BareUploads uploads{(dir / "bare-uploads").string()};
    std::filesystem::create_directories(uploads.dir);
    BareUploadServer bare_upload(bare_io.ioc(), &uploads);
    const UploadFigures b = UploadRound(bare_upload.port());
    std::filesystem::remove_all(dir / "bare-uploads");
    const UploadFigures f = UploadRound(front_port);
    std::printf("upload: %d clients x %d chunks of 1 MiB: bare Beast append+sync %.0f MiB/s (chunk p50 %.1f ms, "
                "p99 %.1f ms), front end %.0f MiB/s (chunk p50 %.1f ms, p99 %.1f ms) = %.0f%%, failures %d\n",
                kUploaders, kChunksEach, b.mibs, b.p50, b.p99, f.mibs, f.p50, f.p99, 100 * f.mibs / b.mibs,
                b.failures + f.failures);
    // No thread may run a handler of a server while the servers go.
    front_io.Stop();
    bare_io.Stop();
    return b.failures + f.failures + g_download_failures == 0 ? 0 : 1;
}
