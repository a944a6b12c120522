#pragma once
// A throw-away Kerberos realm for tests: its own configuration, database and KDC on a loopback
// port in a temp folder, service keytabs, users and their ticket caches, and a GSS initiator peer
// (python3-gssapi) that produces the client's tokens step by step.
//
// Kerberos libraries read their settings from process-wide environment variables (KRB5_CONFIG,
// KRB5_KTNAME, KRB5CCNAME, ...). Hand BaseEnv() / AcceptorEnv() / InitiatorEnv() to child
// processes (zvtest::Process, zvtest::Run, GssInitiator), or call ExportEnvironment() once per test
// binary when the acceptor or initiator runs inside the test process. Every Kdc has its own folder
// and port, so test binaries run in parallel.
//
// The KDC and the initiators die with the thread that started them (so a crashed test leaves none
// behind): create them on the test's main thread, and destroy initiators before their Kdc.
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/Process.h"
#include "tests/support/TempDir.h"

namespace zvtest {

class Kdc {
public:
    using Env = std::map<std::string, std::string>;

    // Creates the realm and starts its KDC. Never throws for a KDC that cannot start: check Ok()
    // and fail with Error() (ASSERT_TRUE(kdc.Ok()) << kdc.Error()).
    explicit Kdc(std::string realm = "ZVTEST.LOCAL");
    // Stops the KDC (by its pid) and removes the folder with every keytab and cache in it.
    ~Kdc();
    Kdc(const Kdc&) = delete;
    Kdc& operator=(const Kdc&) = delete;

    bool Ok() const { return ok_; }
    const std::string& Error() const { return error_; }  // why the realm is not usable
    const std::string& Realm() const { return realm_; }
    int Port() const { return port_; }  // the KDC's TCP port on 127.0.0.1
    const std::filesystem::path& Dir() const { return dir_.path(); }
    std::filesystem::path Krb5Conf() const { return dir_ / "krb5.conf"; }
    std::filesystem::path KdcConf() const { return dir_ / "kdc.conf"; }
    std::string KdcLog() const;  // the KDC's log so far, for failure messages

    // "name" -> "name@REALM"; a name that already has a realm is returned unchanged.
    std::string Principal(std::string_view name) const;

    // Runs one kadmin.local query against the realm's database ("addprinc -pw x alice").
    RunResult Kadmin(const std::string& query) const;

    // A user principal with a password (no spaces or quotes: it goes on kadmin's command line); the
    // full principal, or "" on failure (see Error()).
    std::string AddUser(std::string_view name, const std::string& password);
    // A principal with a random key, exported to `keytab` (added to the file when it exists).
    // The full principal, or "" on failure.
    std::string AddKeytabPrincipal(std::string_view name, const std::filesystem::path& keytab);
    // A service principal ("HTTP/localhost" by default) whose key goes into ServiceKeytab(), the
    // keytab AcceptorEnv() names. Several services may share it. The full principal, or "".
    std::string AddService(std::string_view name = "HTTP/localhost");
    std::filesystem::path ServiceKeytab() const { return dir_ / "service.keytab"; }

    // Gets a ticket-granting ticket for the user into a fresh cache file in the realm's folder
    // (kinit). The cache as a KRB5CCNAME value ("FILE:/tmp/.../alice.ccache"), or "" on failure.
    std::string Kinit(std::string_view user, const std::string& password);
    std::string KinitKeytab(std::string_view user, const std::filesystem::path& keytab);

    // Lets clients get anonymous tickets (kinit -n, anonymous PKINIT): makes a CA and a KDC
    // certificate with openssl, adds WELLKNOWN/ANONYMOUS and restarts the KDC (same port when it
    // is still free). False when the PKINIT plugin (package krb5-pkinit) is missing or a step
    // fails: see Error(); the realm then keeps working without it only when Ok() stays true.
    bool EnableAnonymous();
    // Whether the PKINIT plugin that EnableAnonymous needs is installed.
    static bool PkinitAvailable();
    // An anonymous ticket ("WELLKNOWN/ANONYMOUS@WELLKNOWN:ANONYMOUS") in a fresh cache, as Kinit.
    std::string KinitAnonymous();

    // KRB5_CONFIG, KRB5_KDC_PROFILE and KRB5RCACHEDIR (the replay cache stays in the folder).
    Env BaseEnv() const;
    // BaseEnv() + KRB5_KTNAME naming ServiceKeytab(): for the server (the acceptor).
    Env AcceptorEnv() const;
    // BaseEnv() + KRB5CCNAME: for a client holding the cache Kinit() returned.
    Env InitiatorEnv(const std::string& ccache) const;
    // Sets AcceptorEnv() (and KRB5CCNAME when `ccache` is given) in this process. The GSS library
    // reads them at each call, so this is enough for in-process ServerStep/ClientStep; call it once
    // per test binary, never while another thread uses Kerberos.
    void ExportEnvironment(const std::string& ccache = {}) const;

private:
    bool Start();
    std::string NewCache(std::string_view principal);
    std::string KinitWith(std::vector<std::string> args, std::string_view principal, const std::string& input);
    void StopKdc();
    bool KdcRunning() const;
    bool Fail(std::string what);

    std::string realm_;
    TempDir dir_;
    int port_ = 0;
    bool ok_ = false;
    std::string error_;
    int kdc_pid_ = -1;
    bool anonymous_ = false;
    int caches_ = 0;
};

// The client side of an exchange, played by tests/support/gss_initiator.py under /usr/bin/python3
// in a child process with the initiator's environment. Each Step hands it the acceptor's last token
// and returns its next one.
class GssInitiator {
public:
    struct Options {
        bool spnego = false;  // the SPNEGO mechanism instead of bare Kerberos 5
        bool dce = false;     // DCE style: the acceptor needs a second step
        bool mutual = true;   // ask for mutual authentication (the acceptor answers with a token)
    };
    struct Result {
        bool ok = false;         // the initiator's step succeeded
        bool complete = false;   // its context is established (no further token needed from the acceptor)
        std::string token_b64;   // token for the acceptor (may be empty)
        std::string error;       // the initiator's error text when !ok
    };

    // Starts the initiator towards the service `target` ("HTTP/localhost@ZVTEST.LOCAL") with the
    // tickets in `ccache`.
    GssInitiator(const Kdc& kdc, const std::string& ccache, const std::string& target, Options options);
    GssInitiator(const Kdc& kdc, const std::string& ccache, const std::string& target)
        : GssInitiator(kdc, ccache, target, Options{}) {}
    ~GssInitiator();
    GssInitiator(const GssInitiator&) = delete;
    GssInitiator& operator=(const GssInitiator&) = delete;

    // The first step passes "" (no token from the acceptor yet).
    Result Step(std::string_view acceptor_token_b64,
                std::chrono::milliseconds timeout = std::chrono::seconds(30));

    // The name the initiator's credential belongs to ("alice@ZVTEST.LOCAL"), "" before the first
    // step or on failure.
    const std::string& Principal() const { return principal_; }

private:
    bool ReadLine(std::string& line, std::chrono::milliseconds timeout);

    int pid_ = -1;
    int to_child_ = -1;
    int from_child_ = -1;
    std::string buffer_;
    std::string principal_;
};

// The path of the initiator script in the source tree.
std::filesystem::path GssInitiatorScript();

}  // namespace zvtest
