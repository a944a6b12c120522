/*
 * Runs a private Kerberos realm as child processes and drives a scripted GSS client against it.
 * Kdc writes its configuration into its own folder, starts the KDC through Start, and manages
 * principals and tickets by running the Kerberos tools with BaseEnv, so that they find this realm.
 * Each helper reports failure through Fail and an empty or false result. GssInitiator takes its
 * environment from a Kdc and then trades one line per token with the script over a socket pair.
 * Both classes start children with Spawn and end them with Reap.
 */
#include "tests/support/Kdc.h"

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sstream>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace zvtest {

namespace {

namespace fs = std::filesystem;

// Absolute paths, because Spawn uses execv, which does not search PATH. The Kdc constructor checks
// the first four; kPython is needed only by GssInitiator.
constexpr const char* kKrb5Kdc = "/usr/sbin/krb5kdc";
constexpr const char* kKdb5Util = "/usr/sbin/kdb5_util";
constexpr const char* kKadminLocal = "/usr/sbin/kadmin.local";
constexpr const char* kKinit = "/usr/bin/kinit";
constexpr const char* kPython = "/usr/bin/python3";

// Starts a program with the given descriptors as stdin/stdout/stderr (-1: /dev/null). The child
// dies with the thread that started it, so a crashed test leaves no KDC or initiator behind.
pid_t Spawn(const std::vector<std::string>& argv, const Kdc::Env& env, int in, int out, int err)
{
    // Taken before fork so that the child can compare it with getppid.
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid != 0)
        return pid;
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The death signal covers only a parent that dies after prctl. If it died between fork and
    // prctl, the child already has another parent and must leave by itself.
    if (getppid() != parent)
        _exit(126);
    const int null = open("/dev/null", O_RDWR);
    // dup2 clears close-on-exec on the copies, so descriptors opened with O_CLOEXEC reach the
    // program as 0, 1 and 2 while their originals close at execv.
    dup2(in >= 0 ? in : null, 0);
    dup2(out >= 0 ? out : null, 1);
    dup2(err >= 0 ? err : null, 2);
    // Added to the inherited environment; an entry here replaces an inherited one of the same
    // name.
    for (const auto& [k, v] : env)
        setenv(k.c_str(), v.c_str(), 1);
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    // execv needs the list to end in a null pointer. The other pointers refer to the strings in
    // argv, which must outlive the call.
    args.push_back(nullptr);
    execv(args[0], args.data());
    // Reached only when execv fails. _exit skips the exit handlers and stdio buffers copied from
    // the test process, which would otherwise run or be flushed twice.
    _exit(127);
}

// Waits for a child to end; SIGKILL after `grace`.
void Reap(pid_t pid, std::chrono::milliseconds grace)
{
    const auto deadline = std::chrono::steady_clock::now() + grace;
    int status = 0;
    // 0 means still running. The child's pid (now collected) or -1 (nothing to wait for) ends the
    // loop.
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
            kill(pid, SIGKILL);
            // Collects the killed child, so that no zombie stays behind.
            waitpid(pid, &status, 0);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::string FileSafe(std::string_view name)
{
    std::string s(name);
    for (auto& c : s)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.')
            c = '_';
    return s;
}

std::string Describe(const RunResult& r)
{
    std::ostringstream s;
    s << "exit " << r.exit_code << ": " << r.err << r.out;
    return s.str();
}

}  // namespace

// A missing tool ends construction with ok_ still false and the reason in error_; no KDC is
// started then.
Kdc::Kdc(std::string realm) : realm_(std::move(realm))
{
    for (const char* tool : {kKrb5Kdc, kKdb5Util, kKadminLocal, kKinit}) {
        if (access(tool, X_OK) != 0) {
            Fail(std::string(tool) + " is not installed (packages krb5-kdc, krb5-admin-server, krb5-user)");
            return;
        }
    }
    WriteFile(dir_ / "kadm5.acl", "");
    // BaseEnv names this folder as the replay cache, so it is made before any child runs.
    fs::create_directory(dir_ / "rcache");
    ok_ = Start();
}

// The body runs before the members are destroyed, so the KDC has ended before dir_ goes away.
Kdc::~Kdc()
{
    StopKdc();
}

// Can be called repeatedly: the pid is reset to -1, so a later call cannot signal an unrelated
// process that got the same number.
void Kdc::StopKdc()
{
    if (kdc_pid_ <= 0)
        return;
    kill(kdc_pid_, SIGTERM);
    Reap(kdc_pid_, std::chrono::seconds(5));
    kdc_pid_ = -1;
}

bool Kdc::KdcRunning() const
{
    if (kdc_pid_ <= 0)
        return false;
    // Looks without reaping, so StopKdc still collects the process.
    siginfo_t info{};
    // With WNOHANG, waitid also returns 0 when the child has not ended, and si_pid then stays 0.
    // For an ended child it holds the pid, so the result is false.
    return waitid(P_PID, static_cast<id_t>(kdc_pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
}

// Returns false so that bool methods can end with "return Fail(...)". It replaces the previous
// error and leaves ok_ alone; a later success does not clear the text.
bool Kdc::Fail(std::string what)
{
    error_ = "Kerberos test realm: " + std::move(what);
    return false;
}

// Writes both configuration files, creates the database if needed, starts the KDC and waits for
// it. The constructor and EnableAnonymous both use it, and they store the result in ok_.
bool Kdc::Start()
{
    const std::string dir = dir_.str();
    // Another process can take the port between picking and binding it, hence several attempts.
    // Both files are rewritten each time because they contain the port.
    for (int attempt = 0; attempt < 5; ++attempt) {
        // A restart keeps the port the clients' krb5.conf already names when it is still free.
        if (attempt > 0 || port_ == 0)
            port_ = FreePort();
        const std::string kdc = "127.0.0.1:" + std::to_string(port_);
        // TCP only (udp_preference_limit = 1, no UDP listener): one port to pick and to probe.
        WriteFile(Krb5Conf(), "[libdefaults]\n"
                              "  default_realm = " + realm_ + "\n"
                              "  dns_lookup_kdc = false\n"
                              "  dns_lookup_realm = false\n"
                              "  dns_canonicalize_hostname = false\n"
                              "  rdns = false\n"
                              "  udp_preference_limit = 1\n"
                              "  default_ccache_name = FILE:" + dir + "/default.ccache\n"
                              "  default_keytab_name = FILE:" + dir + "/service.keytab\n"
                              "  default_client_keytab_name = FILE:" + dir + "/client.keytab\n"
                              "[realms]\n"
                              "  " + realm_ + " = {\n"
                              "    kdc = " + kdc + "\n" + (anonymous_ ? "    pkinit_anchors = FILE:" + dir + "/ca.pem\n" : "") +
                              "  }\n"
                              "[domain_realm]\n"
                              "  localhost = " + realm_ + "\n");
        WriteFile(KdcConf(), "[kdcdefaults]\n"
                             "  kdc_listen = \"\"\n"
                             "  kdc_tcp_listen = " + kdc + "\n"
                             "[realms]\n"
                             "  " + realm_ + " = {\n"
                             "    database_name = " + dir + "/principal\n"
                             "    key_stash_file = " + dir + "/stash\n"
                             "    acl_file = " + dir + "/kadm5.acl\n"
                             "    kdc_listen = \"\"\n"
                             "    kdc_tcp_listen = " + kdc + "\n" +
                             (anonymous_ ? "    pkinit_identity = FILE:" + dir + "/kdc.pem," + dir + "/kdc.key\n"
                                           "    pkinit_anchors = FILE:" + dir + "/ca.pem\n"
                                         : "") +
                             "  }\n"
                             "[logging]\n"
                             "  kdc = FILE:" + dir + "/kdc.log\n"
                             "  admin_server = FILE:" + dir + "/kadmin.log\n"
                             "  default = FILE:" + dir + "/krb5.log\n");
        // Only the first start creates the database; retries and the restart for anonymous tickets
        // keep the principals already added. The -s option stores the master key in the stash
        // file, so the KDC starts without asking for it.
        if (!fs::exists(dir_ / "principal")) {
            const auto made = Run({kKdb5Util, "-r", realm_, "create", "-s", "-W", "-P", "zvtest-master-key"}, {},
                                  std::chrono::seconds(60), BaseEnv());
            if (made.exit_code != 0)
                return Fail("kdb5_util create failed, " + Describe(made));
        }

        // Opened for appending, so the message after the last attempt includes the output of the
        // earlier ones.
        const int out = open((dir_ / "kdc.out").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        // With -n the KDC stays in the foreground, so this pid is the KDC itself and not a parent
        // that exits at once.
        kdc_pid_ = Spawn({kKrb5Kdc, "-n", "-r", realm_}, BaseEnv(), -1, out, out);
        if (out >= 0)
            close(out);
        // Ready once the log says so and the port answers; a port taken meanwhile ends the KDC.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        bool up = false;
        // Ends early when the KDC exits, so a taken port does not cost the full 20 seconds.
        while (KdcRunning() && std::chrono::steady_clock::now() < deadline) {
            // KdcRunning is asked again last because a different process holding the port would
            // answer the probe too.
            if (KdcLog().find("commencing operation") != std::string::npos &&
                WaitForPort(port_, std::chrono::milliseconds(200)) && KdcRunning()) {
                up = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (up)
            return true;
        // Also collects a KDC that has already exited, and clears the pid before the next attempt
        // overwrites it.
        StopKdc();
    }
    return Fail("krb5kdc did not start: " + ReadFile(dir_ / "kdc.out") + KdcLog());
}

std::string Kdc::KdcLog() const
{
    return ReadFile(dir_ / "kdc.log");
}

std::string Kdc::Principal(std::string_view name) const
{
    if (name.find('@') != std::string_view::npos)
        return std::string(name);
    return std::string(name) + "@" + realm_;
}

// kadmin.local opens the database files directly, so this needs neither a password nor a running
// KDC.
RunResult Kdc::Kadmin(const std::string& query) const
{
    return Run({kKadminLocal, "-r", realm_, "-q", query}, {}, std::chrono::seconds(60), BaseEnv());
}

std::string Kdc::AddUser(std::string_view name, const std::string& password)
{
    const std::string principal = Principal(name);
    const auto added = Kadmin("addprinc -pw " + password + " " + principal);
    // Success is judged by looking the principal up, not by addprinc's exit code. A name that
    // existed before therefore passes too, and keeps its earlier password.
    if (Kadmin("getprinc " + principal).out.find("Principal: " + principal) == std::string::npos) {
        Fail("addprinc " + principal + " failed, " + Describe(added));
        return {};
    }
    return principal;
}

std::string Kdc::AddKeytabPrincipal(std::string_view name, const fs::path& keytab)
{
    const std::string principal = Principal(name);
    const auto added = Kadmin("addprinc -randkey " + principal);
    if (Kadmin("getprinc " + principal).out.find("Principal: " + principal) == std::string::npos) {
        Fail("addprinc " + principal + " failed, " + Describe(added));
        return {};
    }
    // ktadd gives the principal a new random key on each export, so exporting again makes keys in
    // older keytabs outdated.
    const auto exported = Kadmin("ktadd -k " + keytab.string() + " " + principal);
    if (exported.out.find("added to keytab") == std::string::npos) {
        Fail("ktadd " + principal + " failed, " + Describe(exported));
        return {};
    }
    return principal;
}

std::string Kdc::AddService(std::string_view name)
{
    return AddKeytabPrincipal(name, ServiceKeytab());
}

std::string Kdc::NewCache(std::string_view principal)
{
    return "FILE:" + (dir_ / (FileSafe(principal) + "-" + std::to_string(++caches_) + ".ccache")).string();
}

// Puts the program and cache option before the caller's arguments. `principal` serves only the
// cache name and the error text; the caller must also put it in `args` where kinit needs it.
std::string Kdc::KinitWith(std::vector<std::string> args, std::string_view principal, const std::string& input)
{
    const std::string cache = NewCache(principal);
    args.insert(args.begin(), {kKinit, "-c", cache});
    const auto r = Run(args, input, std::chrono::seconds(60), BaseEnv());
    if (r.exit_code != 0) {
        Fail("kinit " + std::string(principal) + " failed, " + Describe(r));
        return {};
    }
    return cache;
}

std::string Kdc::Kinit(std::string_view user, const std::string& password)
{
    const std::string principal = Principal(user);
    // kinit reads the password from standard input, so it needs the line end and stays off the
    // command line.
    return KinitWith({principal}, principal, password + "\n");
}

std::string Kdc::KinitKeytab(std::string_view user, const fs::path& keytab)
{
    const std::string principal = Principal(user);
    return KinitWith({"-k", "-t", keytab.string(), principal}, principal, {});
}

bool Kdc::PkinitAvailable()
{
    for (const char* lib : {"/usr/lib/x86_64-linux-gnu", "/usr/lib/aarch64-linux-gnu", "/usr/lib64", "/usr/lib"})
        if (fs::exists(fs::path(lib) / "krb5/plugins/preauth/pkinit.so"))
            return true;
    return false;
}

// A failure before StopKdc leaves the old KDC running and ok_ true. Once it is stopped, ok_
// depends on the restart. A second call after success does nothing.
bool Kdc::EnableAnonymous()
{
    if (!ok_)
        return false;
    if (anonymous_)
        return true;
    if (!PkinitAvailable())
        return Fail("the PKINIT plugin is not installed (package krb5-pkinit)");

    // The KDC's certificate names krbtgt/REALM@REALM (KRB5PrincipalName, name type 2) and has the
    // PKINIT KDC key purpose, as clients check.
    WriteFile(dir_ / "pkinit.cnf", "[kdc_cert]\n"
                                   "basicConstraints = CA:FALSE\n"
                                   "keyUsage = digitalSignature,keyEncipherment,keyAgreement\n"
                                   "extendedKeyUsage = 1.3.6.1.5.2.3.5\n"
                                   "subjectAltName = otherName:1.3.6.1.5.2.2;SEQUENCE:kdc_princ_name\n"
                                   "[kdc_princ_name]\n"
                                   "realm = EXP:0,GeneralString:" + realm_ + "\n"
                                   "principal_name = EXP:1,SEQUENCE:kdc_principal_seq\n"
                                   "[kdc_principal_seq]\n"
                                   "name_type = EXP:0,INTEGER:2\n"
                                   "name_string = EXP:1,SEQUENCE:kdc_principals\n"
                                   "[kdc_principals]\n"
                                   "princ1 = GeneralString:krbtgt\n"
                                   "princ2 = GeneralString:" + realm_ + "\n");
    const std::string d = dir_.str();
    // The order matters: the CA signs itself, then the KDC's key and request are made, then the CA
    // signs that request. The extensions from pkinit.cnf are added in that last step.
    const std::vector<std::vector<std::string>> steps = {
        {"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", d + "/ca.key", "-out", d + "/ca.pem",
         "-days", "2", "-subj", "/CN=zvtest realm CA"},
        {"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", d + "/kdc.key", "-out", d + "/kdc.csr", "-subj",
         "/CN=zvtest KDC"},
        {"openssl", "x509", "-req", "-in", d + "/kdc.csr", "-CA", d + "/ca.pem", "-CAkey", d + "/ca.key",
         "-CAcreateserial", "-out", d + "/kdc.pem", "-days", "2", "-extfile", d + "/pkinit.cnf", "-extensions",
         "kdc_cert"},
    };
    for (const auto& step : steps) {
        const auto r = Run(step);
        if (r.exit_code != 0)
            return Fail(step[0] + " " + step[1] + " failed, " + Describe(r));
    }
    const auto added = Kadmin("addprinc -randkey WELLKNOWN/ANONYMOUS@" + realm_);
    if (Kadmin("getprinc WELLKNOWN/ANONYMOUS@" + realm_).out.find("Principal: WELLKNOWN/ANONYMOUS@") == std::string::npos)
        return Fail("addprinc WELLKNOWN/ANONYMOUS failed, " + Describe(added));

    StopKdc();
    // Set before Start, which writes the PKINIT lines into both files only when this flag is true.
    anonymous_ = true;
    ok_ = Start();
    return ok_;
}

std::string Kdc::KinitAnonymous()
{
    return KinitWith({"-n", "@" + realm_}, "anonymous", {});
}

Kdc::Env Kdc::BaseEnv() const
{
    return {{"KRB5_CONFIG", Krb5Conf().string()},
            {"KRB5_KDC_PROFILE", KdcConf().string()},
            {"KRB5RCACHEDIR", (dir_ / "rcache").string()}};
}

Kdc::Env Kdc::AcceptorEnv() const
{
    Env env = BaseEnv();
    env["KRB5_KTNAME"] = "FILE:" + ServiceKeytab().string();
    return env;
}

Kdc::Env Kdc::InitiatorEnv(const std::string& ccache) const
{
    Env env = BaseEnv();
    env["KRB5CCNAME"] = ccache;
    return env;
}

void Kdc::ExportEnvironment(const std::string& ccache) const
{
    Env env = AcceptorEnv();
    // Without a cache, a KRB5CCNAME already set in this process stays as it is.
    if (!ccache.empty())
        env["KRB5CCNAME"] = ccache;
    for (const auto& [k, v] : env)
        setenv(k.c_str(), v.c_str(), 1);
}

std::filesystem::path GssInitiatorScript()
{
    return SourceDir() / "tests" / "support" / "gss_initiator.py";
}

GssInitiator::GssInitiator(const Kdc& kdc, const std::string& ccache, const std::string& target, Options options)
{
    int sv[2];
    // On failure the pid and descriptors stay -1, and Step reports that the initiator was not
    // started. Close-on-exec keeps our end out of the child, which would otherwise hold its own
    // input open and never see it end.
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
        return;
    std::vector<std::string> argv{kPython, GssInitiatorScript().string(), "--target", target};
    if (options.spnego)
        argv.push_back("--spnego");
    if (options.dce)
        argv.push_back("--dce");
    if (!options.mutual)
        argv.push_back("--no-mutual");
    const int err = open((kdc.Dir() / "initiator.err").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    pid_ = Spawn(argv, kdc.InitiatorEnv(ccache), sv[1], sv[1], err);
    if (err >= 0)
        close(err);
    // The parent must drop the child's end, or reading would not report end of file when the child
    // exits.
    close(sv[1]);
    to_child_ = from_child_ = sv[0];
}

GssInitiator::~GssInitiator()
{
    // Closing first gives the child end of input and a chance to leave before Reap's limit. Both
    // descriptor members hold the same socket, so it is closed once.
    if (to_child_ >= 0)
        close(to_child_);
    if (pid_ > 0)
        Reap(pid_, std::chrono::seconds(5));
}

// Bytes after the line end stay in buffer_ for the next call, and an incomplete line stays there
// on failure.
bool GssInitiator::ReadLine(std::string& line, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto nl = buffer_.find('\n');
        if (nl != std::string::npos) {
            line = buffer_.substr(0, nl);
            buffer_.erase(0, nl + 1);
            return true;
        }
        // Recomputed each round, so interrupted polls and partial reads do not extend the total
        // timeout.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        pollfd p{from_child_, POLLIN, 0};
        const int n = poll(&p, 1, static_cast<int>(left.count()));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        char buf[4096];
        const ssize_t got = read(from_child_, buf, sizeof buf);
        if (got <= 0)
            return false;
        buffer_.append(buf, static_cast<size_t>(got));
    }
}

// Sends one token line and waits for one answer line; an empty token is sent as a bare line end.
GssInitiator::Result GssInitiator::Step(std::string_view acceptor_token_b64, std::chrono::milliseconds timeout)
{
    Result r;
    if (pid_ <= 0 || to_child_ < 0) {
        r.error = "initiator not started";
        return r;
    }
    std::string line(acceptor_token_b64);
    line += '\n';
    size_t sent = 0;
    while (sent < line.size()) {
        // send may take only part of the line, hence the loop. MSG_NOSIGNAL turns a vanished child
        // into an error result instead of a SIGPIPE that would end the test.
        const ssize_t w = send(to_child_, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0) {
            r.error = "initiator ended";
            return r;
        }
        sent += static_cast<size_t>(w);
    }
    std::string answer;
    if (!ReadLine(answer, timeout)) {
        r.error = "no answer from the initiator";
        return r;
    }
    std::istringstream fields(answer);
    std::string status, complete, token, principal;
    fields >> status;
    if (status != "OK") {
        // Drops the first six characters, status word and separator, from a longer answer; a
        // shorter one is kept whole.
        r.error = answer.size() > 6 ? answer.substr(6) : answer;
        return r;
    }
    fields >> complete >> token >> principal;
    r.ok = true;
    r.complete = complete == "1";
    r.token_b64 = token == "-" ? std::string() : token;
    // A "-" here keeps the name learned in an earlier step.
    if (principal != "-")
        principal_ = principal;
    return r;
}

}  // namespace zvtest
