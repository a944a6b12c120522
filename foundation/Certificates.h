#pragma once
// The server's own certificate authority: a root CA made once, a server certificate issued under
// it, and the check whether a certificate file is valid now and names an address.
#include <string>
#include <string_view>

namespace Crypto {

// Creates "rootCA.crt" and "rootCA.key" (RSA 4096, SHA-256, ten years, CN "Zentrovia Root CA",
// critical CA:TRUE) in `dir`, creating it (mode 0700) when missing; the key file is 0600.
// On false `error` says why.
bool CreateInternalRootCA(const std::string& dir, std::string& error);

// Issues "server.crt" (the certificate followed by the root's) and "server.key" (0600) in `dir`
// for `name` (an IP address when `isIP`), signed by the root in "<dir>/root". The certificate
// names localhost, 127.0.0.1 and `name`; it is valid for `days` days from now.
bool IssueServerCert(std::string_view name, bool isIP, const std::string& dir, int days);

// Whether the first certificate in `certFile` is valid now and names `address` (an IP literal
// or a host name). On false `error` says why; on true it is left alone.
bool IsCertValidForAddress(const std::string& certFile, std::string_view address, std::string& error);

}  // namespace Crypto
