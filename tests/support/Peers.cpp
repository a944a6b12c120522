/*
 * Starts helper servers as child processes for network tests and makes the certificates they
 * present. A constructor picks or learns a loopback port, writes its settings into a temporary
 * folder, starts the program and returns only once it is ready, throwing with the program's log
 * otherwise. The Python peers append JSON lines to a file in that folder, and the accessors read
 * the whole file again on each call, so results grow while a test runs. In the peer classes the
 * process member is declared last, so it is destroyed first and the peer stops while its folder
 * still exists, also when a constructor throws after the start.
 */
#include "tests/support/Peers.h"

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <unistd.h>

namespace zvtest {

namespace {

std::string Script(const std::string& name)
{
    return (SourceDir() / "tests/notify" / name).string();
}

// Turns a failed run into an exception carrying its standard error. A run that timed out or was
// killed has exit code -1 and fails here too; a program that could not be executed gives 127.
void Must(const RunResult& r, const std::string& what)
{
    if (r.exit_code != 0)
        throw std::runtime_error(what + " failed: " + r.err);
}

// For peers that choose their own port and write it as text into the ready file: "40123" becomes
// 40123. Text that does not begin with a number makes std::stoi throw.
int WaitForPortFile(const std::filesystem::path& p, Process& process, const std::filesystem::path& log)
{
    const std::string text = WaitForFile(p, 20s);
    // Running() prints as 1 or 0: 1 means the peer is alive but wrote nothing within 20 s, 0 that
    // it has already exited, in which case the log is the place to look.
    if (text.empty())
        throw std::runtime_error("peer did not start (running: " + std::to_string(process.Running()) +
                                 "): " + ReadFile(log));
    return std::stoi(text);
}

}  // namespace

// Remembers the old value before changing it. A variable that was set but empty is kept as an
// empty string, distinct from one that was not set. The change is process-wide and inherited by
// children started meanwhile; objects for the same name must end in reverse order to restore the
// first value.
ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name))
{
    // Copied into a string at once, since the pointer from getenv may no longer be valid after the
    // setenv or unsetenv below.
    if (const char* v = std::getenv(name_.c_str()))
        old_ = v;
    if (value)
        setenv(name_.c_str(), value->c_str(), 1);
    else
        unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv()
{
    if (old_)
        setenv(name_.c_str(), old_->c_str(), 1);
    else
        unsetenv(name_.c_str());
}

// Six openssl runs: one for the CA, two for each of the two issued certificates, one for the
// self-signed one. The first that fails throws, so a constructed object has all its files.
TestPki::TestPki()
{
    const std::string d = dir.str();
    // With -nodes the keys are written unencrypted, so openssl asks for no passphrase; Run gives
    // it an empty stdin.
    const std::vector<std::string> ec = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
    auto req = [&](std::vector<std::string> args) {
        std::vector<std::string> argv = {"openssl", "req"};
        argv.insert(argv.end(), ec.begin(), ec.end());
        argv.insert(argv.end(), args.begin(), args.end());
        Must(Run(argv), "openssl req");
    };
    // The CA comes first: issue() signs with ca.pem and ca.key, so both must exist before it is
    // called.
    ca = d + "/ca.pem";
    req({"-x509", "-keyout", d + "/ca.key", "-out", ca, "-days", "2", "-subj", "/CN=Outbound Test CA", "-addext",
         "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
    // Makes a key and a signing request, then has the CA sign it. The paths are returned through
    // `c` and `k`; for "localhost" they end in localhost.pem and localhost.key.
    auto issue = [&](const std::string& name, const std::string& san, std::string& c, std::string& k) {
        k = d + "/" + name + ".key";
        c = d + "/" + name + ".pem";
        req({"-keyout", k, "-out", d + "/" + name + ".csr", "-subj", "/CN=" + name});
        // The names go into an extension file for the signing step, because openssl x509 -req does
        // not take them from the request by default.
        WriteFile(d + "/" + name + ".ext",
                  "subjectAltName=" + san + "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
        Must(Run({"openssl", "x509", "-req", "-in", d + "/" + name + ".csr", "-CA", ca, "-CAkey", d + "/ca.key",
                  "-CAcreateserial", "-out", c, "-days", "2", "-extfile", d + "/" + name + ".ext"}),
             "openssl x509");
    };
    issue("localhost", "DNS:localhost,IP:127.0.0.1", cert, key);
    issue("other", "DNS:other.invalid", other_cert, other_key);
    self_cert = d + "/self.pem";
    self_key = d + "/self.key";
    // With -x509, req signs with the new key itself, so trusting ca.pem does not make this
    // certificate valid although its names match.
    req({"-x509", "-keyout", self_key, "-out", self_cert, "-days", "2", "-subj", "/CN=localhost", "-addext",
         "subjectAltName=DNS:localhost,IP:127.0.0.1"});
}

// Polls every 20 ms and returns the text as soon as there is any. With a timeout of zero the file
// is not looked at.
std::string WaitForFile(const std::filesystem::path& p, std::chrono::milliseconds timeout)
{
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
        std::error_code ec;
        // On a missing file file_size returns the largest uintmax_t, which is above 0, so the
        // error code must be checked as well.
        if (std::filesystem::file_size(p, ec) > 0 && !ec)
            return ReadFile(p);
        std::this_thread::sleep_for(20ms);
    }
    return {};
}

// Blank lines are skipped; a line that is not valid JSON throws.
std::vector<nlohmann::json> ReadJsonLines(const std::filesystem::path& p)
{
    std::vector<nlohmann::json> lines;
    std::ifstream in(p);
    std::string line;
    while (std::getline(in, line))
        if (!line.empty())
            lines.push_back(nlohmann::json::parse(line));
    return lines;
}

// The port is chosen here and passed on, so the ready file serves as a signal and its content is
// not used. Empty options are left off the command line; a password without a user is ignored.
SmtpRelay::SmtpRelay(const Options& o) : port_(FreePort())
{
    std::vector<std::string> argv = {"/usr/bin/python3", Script("smtp_relay.py"), "--port", std::to_string(port_),
                                     "--mode", o.mode, "--out", (dir_ / "out.jsonl").string(),
                                     "--ready", (dir_ / "ready").string()};
    if (!o.cert.empty())
        argv.insert(argv.end(), {"--cert", o.cert, "--key", o.key});
    if (!o.user.empty())
        argv.insert(argv.end(), {"--user", o.user, "--password", o.password});
    if (!o.auth_reply.empty())
        argv.insert(argv.end(), {"--auth-reply", o.auth_reply});
    if (o.auth_required)
        argv.push_back("--auth-required");
    if (!o.hold.empty())
        argv.insert(argv.end(), {"--hold", o.hold});
    // One flag for each recipient: {"a", "b"} gives --reject a --reject b.
    for (const auto& r : o.reject)
        argv.insert(argv.end(), {"--reject", r});
    // The empty map adds nothing to the inherited environment, so a ScopedEnv alive now reaches
    // the relay.
    process_ = std::make_unique<Process>(argv, std::map<std::string, std::string>{}, (dir_ / "log").string());
    if (WaitForFile(dir_ / "ready", 20s).empty())
        throw std::runtime_error("SMTP relay did not start: " + ReadFile(dir_ / "log"));
}

// Returns whatever has arrived at the timeout, which may be fewer than `n`, or more if several
// came together: callers must check the size. Messages are read once before the loop, so a zero
// timeout still reports those present.
std::vector<nlohmann::json> SmtpRelay::WaitForMessages(size_t n, std::chrono::milliseconds timeout) const
{
    const auto until = std::chrono::steady_clock::now() + timeout;
    auto messages = Messages();
    while (messages.size() < n && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(20ms);
        messages = Messages();
    }
    return messages;
}

ScriptedPeer::ScriptedPeer(const nlohmann::json& script)
{
    // Written before the start, as the peer gets its path on the command line.
    WriteFile(dir_ / "script.json", script.dump());
    process_ = std::make_unique<Process>(
        std::vector<std::string>{"/usr/bin/python3", Script("scripted_peer.py"), "--script",
                                 (dir_ / "script.json").string(), "--out", (dir_ / "out.jsonl").string(),
                                 "--ready", (dir_ / "ready").string()},
        std::map<std::string, std::string>{}, (dir_ / "log").string());
    port_ = WaitForPortFile(dir_ / "ready", *process_, dir_ / "log");
}

// Joins the pieces without separators, so the result does not depend on how the bytes were split:
// events with "ab" and "cd" give "abcd". Events without a "text" key are passed over.
std::string ScriptedPeer::ReceivedText() const
{
    std::string all;
    for (const auto& e : Events())
        if (e.contains("text"))
            all += e["text"].get<std::string>();
    return all;
}

std::string ScriptedPeer::ReceivedHex() const
{
    std::string all;
    for (const auto& e : Events())
        if (e.contains("hex"))
            all += e["hex"].get<std::string>();
    return all;
}

// Counts events that have the key "accepted", whatever its value; each adds 1.
size_t ScriptedPeer::Accepted() const
{
    size_t n = 0;
    for (const auto& e : Events())
        n += e.contains("accepted");
    return n;
}

// Counts before looking at the clock, so `n` = 0 succeeds at once and a zero timeout still gets
// one check.
bool ScriptedPeer::WaitForAccepted(size_t n, std::chrono::milliseconds timeout) const
{
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (Accepted() < n) {
        if (std::chrono::steady_clock::now() >= until)
            return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

HttpOrigin::HttpOrigin(const nlohmann::json& routes, const TestPki* pki, std::string cert, std::string key)
{
    WriteFile(dir_ / "routes.json", routes.dump());
    std::vector<std::string> argv = {"/usr/bin/python3", Script("http_origin.py"), "--routes",
                                     (dir_ / "routes.json").string(), "--out", (dir_ / "out.jsonl").string(),
                                     "--ready", (dir_ / "ready").string()};
    // An explicit `cert` wins over the one in `pki`, and turns on --cert even when `pki` is null.
    // `key` must then be its match.
    if (pki && cert.empty()) {
        cert = pki->cert;
        key = pki->key;
    }
    if (!cert.empty())
        argv.insert(argv.end(), {"--cert", cert, "--key", key});
    process_ = std::make_unique<Process>(argv, std::map<std::string, std::string>{}, (dir_ / "log").string());
    port_ = WaitForPortFile(dir_ / "ready", *process_, dir_ / "log");
}

TinyProxy::TinyProxy(const std::string& user, const std::string& password, bool only_port_1) : port_(FreePort())
{
    std::string conf = "Port " + std::to_string(port_) +
                       "\nListen 127.0.0.1\nTimeout 60\nLogLevel Info\nMaxClients 20\nAllow 127.0.0.1\n";
    if (!user.empty())
        conf += "BasicAuth " + user + " " + password + "\n";
    // Without a ConnectPort line tinyproxy allows CONNECT to any port; with this one, port 1
    // alone, so a CONNECT to 443 is refused.
    if (only_port_1)
        conf += "ConnectPort 1\n";
    WriteFile(dir_ / "tinyproxy.conf", conf);
    // -d keeps tinyproxy in the foreground, so the process held here is the proxy itself and its
    // output goes to the log file.
    process_ = std::make_unique<Process>(
        std::vector<std::string>{"tinyproxy", "-d", "-c", (dir_ / "tinyproxy.conf").string()},
        std::map<std::string, std::string>{}, (dir_ / "log").string());
    if (!WaitForPort(port_, 20s))
        throw std::runtime_error("tinyproxy did not start: " + ReadFile(dir_ / "log"));
}

Microsocks::Microsocks(const std::string& user, const std::string& password) : port_(FreePort())
{
    std::vector<std::string> argv = {"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port_)};
    if (!user.empty())
        argv.insert(argv.end(), {"-u", user, "-P", password});
    process_ = std::make_unique<Process>(argv, std::map<std::string, std::string>{}, (dir_ / "log").string());
    if (!WaitForPort(port_, 20s))
        throw std::runtime_error("microsocks did not start: " + ReadFile(dir_ / "log"));
}

// `names_client` is pasted into the location block as it stands, so it must be a complete
// directive with its semicolon. The upstream need not be listening yet: nginx connects to it when
// a request comes.
NginxProxy::NginxProxy(int upstream_port, const std::string& from, const std::string& names_client)
    : port_(FreePort())
{
    const std::string d = dir_.path().string();
    for (const char* sub : {"body", "proxy", "fastcgi", "uwsgi", "scgi"})
        std::filesystem::create_directories(dir_ / sub);
    // Run by root (as in a user namespace of the test's own), nginx would hand its temporary
    // folders to "nobody": it stays root instead.
    const std::string conf =
        std::string(::geteuid() == 0 ? "user root root;\n" : "") +
        "master_process off;\n"
        "pid " + d + "/nginx.pid;\n"
        "error_log " + d + "/error.log info;\n"
        "events { worker_connections 1024; }\n"
        "http {\n"
        "  access_log " + d + "/access.log;\n"
        "  client_body_temp_path " + d + "/body;\n"
        "  proxy_temp_path " + d + "/proxy;\n"
        "  fastcgi_temp_path " + d + "/fastcgi;\n"
        "  uwsgi_temp_path " + d + "/uwsgi;\n"
        "  scgi_temp_path " + d + "/scgi;\n"
        "  client_max_body_size 0;\n"
        "  map $http_upgrade $connection_upgrade { default upgrade; '' close; }\n"
        "  server {\n"
        "    listen 127.0.0.1:" + std::to_string(port_) + ";\n"
        "    location / {\n"
        "      proxy_pass http://127.0.0.1:" + std::to_string(upstream_port) + ";\n"
        "      proxy_bind " + from + ";\n"
        "      proxy_http_version 1.1;\n"
        "      proxy_set_header Host $http_host;\n"
        "      " + names_client + "\n"
        "      proxy_set_header Upgrade $http_upgrade;\n"
        "      proxy_set_header Connection $connection_upgrade;\n"
        "      proxy_request_buffering off;\n"
        "      proxy_buffering off;\n"
        "      proxy_read_timeout 300s;\n"
        "      proxy_send_timeout 300s;\n"
        "    }\n"
        "  }\n"
        "}\n";
    WriteFile(dir_ / "nginx.conf", conf);
    // "daemon off" and "master_process off" keep nginx in the one process started here, so
    // Running() and the signals in the destructor reach the server itself. -e sets the error log
    // for the time before the configuration is read.
    process_ = std::make_unique<Process>(
        std::vector<std::string>{"nginx", "-p", d, "-e", d + "/error.log", "-c", d + "/nginx.conf", "-g",
                                 "daemon off;"},
        std::map<std::string, std::string>{}, (dir_ / "out.log").string());
    if (!WaitForPort(port_, 20s))
        throw std::runtime_error("nginx did not start: " + ReadFile(dir_ / "out.log") + ReadFile(dir_ / "error.log"));
}

// Asks nginx to stop with SIGTERM and waits up to 10 s; if it is still running then, the Process
// destructor kills it. When the constructor throws, this body does not run and that kill is the
// only stop.
NginxProxy::~NginxProxy()
{
    if (process_ && process_->Running()) {
        process_->Signal(SIGTERM);
        process_->Wait(10s);
    }
}

// Parts are keyed by subtype, so of two parts of one kind the later one stays. A message that is
// not multipart has no parts: "text" is null and "html" absent. A missing header comes back as the
// string "None".
nlohmann::json ParseMail(const std::string& raw)
{
    static const char* script = R"(
import email, email.policy, json, sys
m = email.message_from_bytes(sys.stdin.buffer.read(), policy=email.policy.default)
out = {"subject": str(m["Subject"]), "from": str(m["From"]), "to": str(m["To"]),
       "content_type": m.get_content_type(), "defects": len(m.defects)}
for part in m.iter_parts():
    out[part.get_content_subtype() if part.get_content_subtype() in ("plain", "html") else "other"] = \
        part.get_content()
out["text"] = out.pop("plain", None)
print(json.dumps(out))
)";
    auto r = Run({"/usr/bin/python3", "-c", script}, raw);
    if (r.exit_code != 0)
        throw std::runtime_error("python email parser failed: " + r.err);
    return nlohmann::json::parse(r.out);
}

}  // namespace zvtest
