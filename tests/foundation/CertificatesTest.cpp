#include "foundation/Certificates.h"

#include <filesystem>
#include <memory>
#include <regex>
#include <set>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include "tests/support/Process.h"
#include "tests/support/TempDir.h"

namespace fs = std::filesystem;
using zvtest::TempDir;

namespace {

zvtest::RunResult OpenSsl(const std::vector<std::string>& args)
{
    std::vector<std::string> argv{"openssl"};
    argv.insert(argv.end(), args.begin(), args.end());
    return zvtest::Run(argv);
}

unsigned Mode(const fs::path& p)
{
    struct stat st{};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

// One root CA for the suite, made on first use (4096-bit keys take a while) under umask 0.
class Certificates : public ::testing::Test {
protected:
    static void TearDownTestSuite()
    {
        delete base;
        base = nullptr;
    }

    static bool RootReady()
    {
        if (base == nullptr) {
            base = new TempDir;
            const mode_t old = ::umask(0);
            rootOk = Crypto::CreateInternalRootCA((base->path() / "certs" / "root").string(), rootError);
            ::umask(old);
        }
        EXPECT_EQ(rootError, "");
        return rootOk;
    }

    static fs::path Certs() { return base->path() / "certs"; }

    // A fresh certificate directory holding a copy of the suite's root.
    fs::path NewCertDir()
    {
        const auto d = scratch / ("c" + std::to_string(++dirs));
        fs::create_directories(d / "root");
        for (const char* f : {"rootCA.crt", "rootCA.key"})
            fs::copy_file(Certs() / "root" / f, d / "root" / f);
        return d;
    }

    static TempDir* base;
    static bool rootOk;
    static std::string rootError;
    TempDir scratch;
    int dirs = 0;
};
TempDir* Certificates::base = nullptr;
bool Certificates::rootOk = false;
std::string Certificates::rootError;

TEST_F(Certificates, RootProfileAndFileModes)
{
    ASSERT_TRUE(RootReady());
    const auto crt = (Certs() / "root" / "rootCA.crt").string();
    const auto text = OpenSsl({"x509", "-in", crt, "-text", "-noout"});
    ASSERT_EQ(text.exit_code, 0) << text.err;
    EXPECT_NE(text.out.find("Version: 3 (0x2)"), std::string::npos);
    EXPECT_NE(text.out.find("Public-Key: (4096 bit)"), std::string::npos);
    EXPECT_NE(text.out.find("Signature Algorithm: sha256WithRSAEncryption"), std::string::npos);
    EXPECT_NE(text.out.find("Issuer: CN = Zentrovia Root CA"), std::string::npos);
    EXPECT_NE(text.out.find("Subject: CN = Zentrovia Root CA"), std::string::npos);
    EXPECT_NE(text.out.find("X509v3 Basic Constraints: critical\n                CA:TRUE"), std::string::npos)
        << text.out;
    EXPECT_EQ(text.out.find("Key Usage"), std::string::npos);  // no other extension

    // Ten years: the end date is 3650 days after the start.
    const auto dates = OpenSsl({"x509", "-in", crt, "-noout", "-checkend", std::to_string(3649L * 86400)});
    EXPECT_EQ(dates.exit_code, 0);
    EXPECT_NE(OpenSsl({"x509", "-in", crt, "-noout", "-checkend", std::to_string(3651L * 86400)}).exit_code, 0);

    // The key is PKCS#8, unencrypted, and belongs to the certificate.
    const auto key = Certs() / "root" / "rootCA.key";
    EXPECT_EQ(zvtest::ReadFile(key).rfind("-----BEGIN PRIVATE KEY-----", 0), 0u);
    const auto pub1 = OpenSsl({"x509", "-in", crt, "-noout", "-pubkey"});
    const auto pub2 = OpenSsl({"pkey", "-in", key.string(), "-pubout"});
    EXPECT_EQ(pub1.out, pub2.out);

    // Created under umask 0, still private.
    EXPECT_EQ(Mode(key), 0600u);
    EXPECT_EQ(Mode(Certs() / "root"), 0700u);
    EXPECT_EQ(Mode(Certs()), 0700u);
}

TEST_F(Certificates, ServerCertificateVerifiesAndNamesItsHost)
{
    ASSERT_TRUE(RootReady());
    const auto dir = NewCertDir();
    const mode_t old = ::umask(0);
    const bool issued = Crypto::IssueServerCert("zv.example.org", false, dir.string(), 365);
    ::umask(old);
    ASSERT_TRUE(issued);
    const auto crt = (dir / "server.crt").string();

    const auto verify = OpenSsl({"verify", "-CAfile", (dir / "root" / "rootCA.crt").string(), crt});
    EXPECT_EQ(verify.exit_code, 0) << verify.out << verify.err;
    EXPECT_NE(verify.out.find(": OK"), std::string::npos);

    const auto text = OpenSsl({"x509", "-in", crt, "-text", "-noout"});
    EXPECT_NE(text.out.find("Version: 3 (0x2)"), std::string::npos);
    EXPECT_NE(text.out.find("Public-Key: (2048 bit)"), std::string::npos);
    EXPECT_NE(text.out.find("Signature Algorithm: sha256WithRSAEncryption"), std::string::npos);
    EXPECT_NE(text.out.find("Issuer: CN = Zentrovia Root CA"), std::string::npos);
    EXPECT_NE(text.out.find("Subject: CN = zv.example.org"), std::string::npos);
    EXPECT_NE(text.out.find("DNS:localhost, IP Address:127.0.0.1, DNS:zv.example.org"), std::string::npos)
        << text.out;
    EXPECT_NE(text.out.find("X509v3 Basic Constraints: \n                CA:FALSE"), std::string::npos) << text.out;
    EXPECT_NE(OpenSsl({"x509", "-in", crt, "-noout", "-checkend", std::to_string(364L * 86400)}).exit_code, 1);
    EXPECT_EQ(OpenSsl({"x509", "-in", crt, "-noout", "-checkend", std::to_string(366L * 86400)}).exit_code, 1);

    // server.crt holds the certificate, then the root.
    const std::string chain = zvtest::ReadFile(crt);
    const std::string root = zvtest::ReadFile(dir / "root" / "rootCA.crt");
    ASSERT_GT(chain.size(), root.size());
    EXPECT_EQ(chain.substr(chain.size() - root.size()), root);

    const auto key = dir / "server.key";
    EXPECT_EQ(Mode(key), 0600u);
    EXPECT_EQ(OpenSsl({"x509", "-in", crt, "-noout", "-pubkey"}).out,
              OpenSsl({"pkey", "-in", key.string(), "-pubout"}).out);

    std::string error = "untouched";
    for (const char* good : {"zv.example.org", "localhost", "127.0.0.1"})
        EXPECT_TRUE(Crypto::IsCertValidForAddress(crt, good, error)) << good;
    EXPECT_EQ(error, "untouched");
    EXPECT_FALSE(Crypto::IsCertValidForAddress(crt, "other.example.org", error));
    EXPECT_EQ(error, "Certificate does not match address: other.example.org");
    EXPECT_FALSE(Crypto::IsCertValidForAddress(crt, "10.0.0.1", error));
    EXPECT_EQ(error, "Certificate does not match IP: 10.0.0.1");
}

TEST_F(Certificates, SubjectAlternativeNamesByFlag)
{
    ASSERT_TRUE(RootReady());
    struct Case {
        const char* name;
        bool ip;
        const char* sans;        // nullptr: the issue fails
        const char* matches;     // an address that must match
    } cases[] = {
        {"10.1.2.3", true, "DNS:localhost, IP Address:127.0.0.1, IP Address:10.1.2.3", "10.1.2.3"},
        {"::1", false, "DNS:localhost, IP Address:127.0.0.1, DNS:::1", nullptr},
        {"fd00::5", true, "DNS:localhost, IP Address:127.0.0.1, IP Address:FD00:0:0:0:0:0:0:5", "fd00::5"},
        {"not-an-ip", true, nullptr, nullptr},
        {"", false, nullptr, nullptr},
    };
    for (const auto& c : cases) {
        const auto dir = NewCertDir();
        const bool issued = Crypto::IssueServerCert(c.name, c.ip, dir.string(), 30);
        ASSERT_EQ(issued, c.sans != nullptr) << c.name;
        if (!issued) {
            EXPECT_FALSE(fs::exists(dir / "server.crt")) << c.name;
            EXPECT_FALSE(fs::exists(dir / "server.key")) << c.name;
            continue;
        }
        const auto text = OpenSsl({"x509", "-in", (dir / "server.crt").string(), "-text", "-noout"});
        EXPECT_NE(text.out.find(c.sans), std::string::npos) << c.name << "\n" << text.out;
        std::string error;
        if (c.matches) {
            EXPECT_TRUE(Crypto::IsCertValidForAddress((dir / "server.crt").string(), c.matches, error)) << error;
        }
    }
}

TEST_F(Certificates, SerialsAreRandomAndLong)
{
    ASSERT_TRUE(RootReady());
    std::set<std::string> serials;
    for (int i = 0; i < 3; ++i) {
        const auto dir = NewCertDir();
        ASSERT_TRUE(Crypto::IssueServerCert("localhost", false, dir.string(), 1));
        const auto r = OpenSsl({"x509", "-in", (dir / "server.crt").string(), "-noout", "-serial"});
        ASSERT_EQ(r.out.rfind("serial=", 0), 0u);
        const std::string hex = r.out.substr(7, r.out.find('\n') - 7);
        EXPECT_GE(hex.size(), 16u) << hex;  // at least 64 bits
        serials.insert(hex);
    }
    EXPECT_EQ(serials.size(), 3u);  // issued within the same second, still all different
}

TEST_F(Certificates, ValidityPeriodIsChecked)
{
    ASSERT_TRUE(RootReady());
    // Expired: issued with a negative lifetime.
    const auto dir = NewCertDir();
    ASSERT_TRUE(Crypto::IssueServerCert("localhost", false, dir.string(), -1));
    std::string error;
    EXPECT_FALSE(Crypto::IsCertValidForAddress((dir / "server.crt").string(), "localhost", error));
    EXPECT_EQ(error, "Certificate is expired");

    // Not yet valid: a certificate that starts tomorrow.
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
    std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
    ASSERT_TRUE(key && cert);
    X509_set_version(cert.get(), 2);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), 86400);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 2 * 86400);
    X509_set_pubkey(cert.get(), key.get());
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
    X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get()));
    ASSERT_GT(X509_sign(cert.get(), key.get(), EVP_sha256()), 0);
    const auto future = (scratch / "future.crt").string();
    FILE* f = std::fopen(future.c_str(), "w");
    ASSERT_NE(f, nullptr);
    PEM_write_X509(f, cert.get());
    std::fclose(f);
    EXPECT_FALSE(Crypto::IsCertValidForAddress(future, "localhost", error));
    EXPECT_EQ(error, "Certificate is not yet valid");
}

TEST_F(Certificates, UnreadableFilesAndMissingRoot)
{
    std::string error;
    const auto missing = (scratch / "missing.crt").string();
    EXPECT_FALSE(Crypto::IsCertValidForAddress(missing, "localhost", error));
    EXPECT_EQ(error, "Can't open cert file: " + missing);
    const auto garbage = (scratch / "garbage.crt").string();
    zvtest::WriteFile(garbage, "not a certificate\n");
    EXPECT_FALSE(Crypto::IsCertValidForAddress(garbage, "localhost", error));
    EXPECT_EQ(error, "Can't read cert file: " + garbage);

    // No root under the directory: nothing is issued.
    EXPECT_FALSE(Crypto::IssueServerCert("localhost", false, scratch.str(), 1));
    EXPECT_FALSE(fs::exists(scratch / "server.crt"));
}

TEST_F(Certificates, RootCreationReportsWhatCannotBeWritten)
{
    std::string error;
    // The path runs through a regular file.
    zvtest::WriteFile(scratch / "file", "x");
    const auto through = (scratch / "file" / "root").string();
    EXPECT_FALSE(Crypto::CreateInternalRootCA(through, error));
    EXPECT_EQ(error, "Can't create the path to Root CA: " + through);

    // The key file cannot be written (a directory stands in its place): nothing is left behind,
    // so the next start tries again instead of finding a root without its key.
    const auto noKey = scratch / "nokey";
    fs::create_directories(noKey / "rootCA.key");
    EXPECT_FALSE(Crypto::CreateInternalRootCA(noKey.string(), error));
    EXPECT_EQ(error, "Can't write Root CA key: " + (noKey / "rootCA.key").string());
    EXPECT_FALSE(fs::exists(noKey / "rootCA.crt"));

    const auto noCert = scratch / "nocert";
    fs::create_directories(noCert / "rootCA.crt");
    EXPECT_FALSE(Crypto::CreateInternalRootCA(noCert.string(), error));
    EXPECT_EQ(error, "Can't write Root CA certificate: " + (noCert / "rootCA.crt").string());
    EXPECT_FALSE(fs::exists(noCert / "rootCA.key"));
}

}  // namespace
