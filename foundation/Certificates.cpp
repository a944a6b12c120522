/*
 * Makes a self-signed root certificate, issues server certificates signed by it, and checks a
 * certificate file against the clock and an address. Both issuing paths start from NewCertificate,
 * add the issuer name and extensions, sign last, and pass the PEM text to WriteFile. The root must
 * exist in "<dir>/root" before a server certificate can be issued, as its certificate and key are
 * read from there on each call. OpenSSL objects live in Ptr, so an early return frees them.
 */
#include "foundation/Certificates.h"

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace Crypto {

namespace {

constexpr const char* kRootName = "Zentrovia Root CA";
constexpr long kRootLifetime = 315360000;  // 3650 days in seconds

// One deleter overloaded by pointer type, so that Ptr works for each handle used here, the C file
// streams among them.
struct Free {
    void operator()(X509* p) const { X509_free(p); }
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
    void operator()(BIO* p) const { BIO_free(p); }
    void operator()(BIGNUM* p) const { BN_free(p); }
    void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
    void operator()(GENERAL_NAMES* p) const { GENERAL_NAMES_free(p); }
    void operator()(GENERAL_NAME* p) const { GENERAL_NAME_free(p); }
    void operator()(ASN1_OCTET_STRING* p) const { ASN1_OCTET_STRING_free(p); }
    void operator()(FILE* p) const { std::fclose(p); }
};
template <class T>
using Ptr = std::unique_ptr<T, Free>;

// Takes the earliest error off OpenSSL's queue for this thread. The caller clears the queue before
// its work, or an older failure would be reported instead.
std::string OpenSslError()
{
    char text[256] = {};
    ERR_error_string_n(ERR_get_error(), text, sizeof text);
    return text;
}

// A random positive serial of 126 bits, so that one issuer never hands out the same one twice.
bool SetRandomSerial(X509* cert)
{
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1)
        return false;
    // The mask clears the top two bits and the OR sets the lower of them: 0xFF becomes 0x7F and
    // 0x00 becomes 0x40. A clear top bit keeps the encoded integer positive, and the set bit keeps
    // it at 16 bytes.
    bytes[0] = static_cast<unsigned char>((bytes[0] & 0x3F) | 0x40);  // positive, fixed length
    Ptr<BIGNUM> bn(BN_bin2bn(bytes, sizeof bytes, nullptr));
    return bn && BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert)) != nullptr;
}

// Builds the extension from its text form, such as "CA:FALSE", and appends it. The certificate
// gets its own copy, so the one made here is still freed. It must run before signing, since the
// signature covers the extensions.
bool AddExtension(X509* cert, X509* issuer, int nid, const char* value)
{
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    Ptr<X509_EXTENSION> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
    return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

bool AddName(GENERAL_NAMES* names, bool ip, const std::string& value)
{
    Ptr<GENERAL_NAME> gen(GENERAL_NAME_new());
    if (!gen)
        return false;
    if (ip) {
        ASN1_OCTET_STRING* addr = a2i_IPADDRESS(value.c_str());
        if (addr == nullptr)
            return false;
        // From here the name owns the address, so freeing the name frees both; the DNS branch
        // hands its string over in the same way.
        GENERAL_NAME_set0_value(gen.get(), GEN_IPADD, addr);
    } else {
        ASN1_IA5STRING* dns = ASN1_IA5STRING_new();
        if (dns == nullptr)
            return false;
        if (ASN1_STRING_set(dns, value.data(), static_cast<int>(value.size())) != 1) {
            ASN1_IA5STRING_free(dns);
            return false;
        }
        GENERAL_NAME_set0_value(gen.get(), GEN_DNS, dns);
    }
    // The list takes the pointer only when the push succeeds. Until then `gen` still owns the name
    // and frees it on the failure return; afterwards it has to let go, or the name would be freed
    // twice.
    if (sk_GENERAL_NAME_push(names, gen.get()) == 0)
        return false;
    gen.release();
    return true;
}

// A certificate with the common parts of both profiles: version 3, a random serial, valid from
// now for `lifetime` seconds, subject CN `cn`, the given public key.
Ptr<X509> NewCertificate(EVP_PKEY* key, const std::string& cn, long lifetime)
{
    // The version field counts from zero, so 2 means version 3, which extensions need. Issuer and
    // signature are left to the caller, and a failed step gives null.
    Ptr<X509> cert(X509_new());
    if (!cert || X509_set_version(cert.get(), 2) != 1 || !SetRandomSerial(cert.get()) ||
        X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0) == nullptr ||
        X509_gmtime_adj(X509_getm_notAfter(cert.get()), lifetime) == nullptr ||
        X509_set_pubkey(cert.get(), key) != 1 ||
        X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0) != 1)
        return nullptr;
    return cert;
}

std::string Pem(X509* cert)
{
    Ptr<BIO> bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1)
        return {};
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio.get(), &data);
    // The data pointer belongs to the BIO, so the text is copied before the BIO is freed. A
    // failure gives empty text, which WriteFile turns down.
    return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}

std::string Pem(EVP_PKEY* key)
{
    Ptr<BIO> bio(BIO_new(BIO_s_mem()));
    // No cipher or passphrase is given, so the text holds the plain key and must be written with
    // `secret` set.
    if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
        return {};
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio.get(), &data);
    return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}

// Writes the file whole. Private keys get mode 0600 whatever the umask, set before any byte is
// written (also when an older file of wider mode is being replaced).
bool WriteFile(const std::filesystem::path& path, const std::string& text, bool secret)
{
    // Empty text means that the PEM encoding failed. Returning ahead of the open matters, as
    // O_TRUNC would already have emptied an existing file.
    if (text.empty())
        return false;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, secret ? 0600 : 0666);
    if (fd < 0)
        return false;
    bool ok = !secret || ::fchmod(fd, 0600) == 0;
    // A write may take only part of the text, so the loop goes on from `done`. A result of zero
    // counts as failure, which keeps it from spinning.
    for (size_t done = 0; ok && done < text.size();) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            ok = false;
        else
            done += static_cast<size_t>(n);
    }
    // The close comes first in the expression so that it runs after a failed write too; its own
    // failure also fails the file.
    ok = (::close(fd) == 0) && ok;
    if (!ok)
        ::unlink(path.c_str());  // no half-written file is left behind
    return ok;
}

// Creates the directory with its missing parents; the ones created here get mode 0700.
bool CreatePrivateDirectories(const std::filesystem::path& dir)
{
    std::error_code ec;
    std::vector<std::filesystem::path> missing;
    // The missing levels are noted before they are created, as afterwards they can't be told from
    // older ones. If only /a exists, /a/b/c notes /a/b/c and /a/b. The break ends the walk at "/",
    // which is its own parent.
    for (auto p = dir; !p.empty() && !std::filesystem::exists(p, ec); p = p.parent_path()) {
        missing.push_back(p);
        if (p == p.parent_path())
            break;
    }
    std::filesystem::create_directories(dir, ec);
    if (ec || !std::filesystem::is_directory(dir, ec))
        return false;
    // The directories were created with a mode that depends on the umask, so it is set explicitly.
    // Directories that existed before keep theirs.
    for (const auto& p : missing)
        if (::chmod(p.c_str(), 0700) != 0)
            return false;
    return true;
}

// Null stands for a file that can't be opened as well as for one without a readable certificate;
// ReadKey does the same.
Ptr<X509> ReadCertificate(const std::filesystem::path& path)
{
    Ptr<FILE> f(std::fopen(path.c_str(), "r"));
    return Ptr<X509>(f ? PEM_read_X509(f.get(), nullptr, nullptr, nullptr) : nullptr);
}

Ptr<EVP_PKEY> ReadKey(const std::filesystem::path& path)
{
    Ptr<FILE> f(std::fopen(path.c_str(), "r"));
    return Ptr<EVP_PKEY>(f ? PEM_read_PrivateKey(f.get(), nullptr, nullptr, nullptr) : nullptr);
}

}  // namespace

bool CreateInternalRootCA(const std::string& dir, std::string& error)
{
    const std::filesystem::path root(dir);
    if (!CreatePrivateDirectories(root)) {
        error = "Can't create the path to Root CA: " + dir;
        return false;
    }

    ERR_clear_error();
    Ptr<EVP_PKEY> key(EVP_RSA_gen(4096));
    Ptr<X509> cert;
    if (key)
        cert = NewCertificate(key.get(), kRootName, kRootLifetime);
    // A root is its own issuer, so its subject name is copied into the issuer field and its own
    // key signs it. Signing has to stay last, because a later change would break the signature.
    const bool signedOk = cert && X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get())) == 1 &&
                          AddExtension(cert.get(), cert.get(), NID_basic_constraints, "critical,CA:TRUE") &&
                          X509_sign(cert.get(), key.get(), EVP_sha256()) > 0;
    if (!signedOk) {
        error = "Failed to sign Root CA: " + OpenSslError();
        return false;
    }

    // The key first: the certificate's presence is what tells later starts that a root exists.
    const auto keyPath = root / "rootCA.key";
    const auto certPath = root / "rootCA.crt";
    if (!WriteFile(keyPath, Pem(key.get()), true)) {
        error = "Can't write Root CA key: " + keyPath.string();
        return false;
    }
    // If this fails the key is removed as well, so that no key stays behind without its
    // certificate.
    if (!WriteFile(certPath, Pem(cert.get()), false)) {
        ::unlink(keyPath.c_str());
        error = "Can't write Root CA certificate: " + certPath.string();
        return false;
    }
    return true;
}

bool IssueServerCert(std::string_view name, bool isIP, const std::string& dir, int days)
{
    // The name ends at its first NUL, as a C string would.
    const std::string host(name.substr(0, name.find('\0')));
    if (host.empty())
        return false;

    const std::filesystem::path base(dir);
    Ptr<X509> root = ReadCertificate(base / "root" / "rootCA.crt");
    Ptr<EVP_PKEY> rootKey = ReadKey(base / "root" / "rootCA.key");
    // A root certificate and key that don't belong together would give a signature that the root
    // can't verify, so the pair is checked before anything is made.
    if (!root || !rootKey || X509_check_private_key(root.get(), rootKey.get()) != 1)
        return false;

    // localhost, 127.0.0.1 and the name. Without them the certificate is of no use to clients, so
    // a name that cannot be encoded (not an IP address although flagged as one) fails the issue.
    Ptr<GENERAL_NAMES> names(sk_GENERAL_NAME_new_null());
    if (!names || !AddName(names.get(), false, "localhost") || !AddName(names.get(), true, "127.0.0.1") ||
        !AddName(names.get(), isIP, host))
        return false;

    Ptr<EVP_PKEY> key(EVP_RSA_gen(2048));
    if (!key)
        return false;
    // The cast comes before the multiplication, so it is done in long: 30 days are 2592000
    // seconds, while a 32-bit int would overflow beyond 24855 days.
    Ptr<X509> cert = NewCertificate(key.get(), host, static_cast<long>(days) * 86400L);
    if (!cert || X509_set_issuer_name(cert.get(), X509_get_subject_name(root.get())) != 1 ||
        X509_add1_ext_i2d(cert.get(), NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT) != 1)
        return false;
    if (!AddExtension(cert.get(), root.get(), NID_basic_constraints, "CA:FALSE"))
        return false;
    if (X509_sign(cert.get(), rootKey.get(), EVP_sha256()) <= 0)
        return false;

    // The server's certificate has to come first: a TLS server expects its own ahead of its
    // issuer's, and IsCertValidForAddress reads only the first.
    const std::string chain = Pem(cert.get()) + Pem(root.get());
    return WriteFile(base / "server.crt", chain, false) && WriteFile(base / "server.key", Pem(key.get()), true);
}

// The checks run in a fixed order, file, start, end and then name, and the first that fails sets
// `error`. A date that can't be compared fails too, since each test accepts a single result.
bool IsCertValidForAddress(const std::string& certFile, std::string_view address, std::string& error)
{
    Ptr<FILE> f(std::fopen(certFile.c_str(), "r"));
    if (!f) {
        error = "Can't open cert file: " + certFile;
        return false;
    }
    Ptr<X509> cert(PEM_read_X509(f.get(), nullptr, nullptr, nullptr));
    if (!cert) {
        error = "Can't read cert file: " + certFile;
        return false;
    }
    // X509_cmp_current_time: -1 at or before now, 1 after now, 0 when it cannot compare.
    if (X509_cmp_current_time(X509_get0_notBefore(cert.get())) != -1) {
        error = "Certificate is not yet valid";
        return false;
    }
    if (X509_cmp_current_time(X509_get0_notAfter(cert.get())) != 1) {
        error = "Certificate is expired";
        return false;
    }

    const std::string addr(address);
    unsigned char buf[sizeof(in6_addr)];
    // inet_pton would stop at an embedded NUL and judge only the part before it, so such text is
    // treated as a host name, with its full length.
    const bool ip = addr.find('\0') == std::string::npos &&
                    (::inet_pton(AF_INET, addr.c_str(), buf) == 1 || ::inet_pton(AF_INET6, addr.c_str(), buf) == 1);
    // Comparing with 1 matters, as both functions report errors as negative values, which would
    // otherwise count as a match.
    const bool match = ip ? X509_check_ip_asc(cert.get(), addr.c_str(), 0) == 1
                          : X509_check_host(cert.get(), addr.data(), addr.size(), 0, nullptr) == 1;
    if (match)
        return true;
    error = std::string("Certificate does not match ") + (ip ? "IP" : "address") + ": " + addr;
    return false;
}

}  // namespace Crypto
