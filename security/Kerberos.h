#pragma once
// Kerberos single sign-on: the GSS-API context steps of both sides of an exchange and the
// splitting of a principal name into its parts. The GSS library stays behind opaque handle types,
// so this header pulls in no GSS-API header. Every function is safe to call from any thread; one
// context must not be stepped from two threads at once.
#include <cstdint>
#include <string>
#include <string_view>

namespace Auth {

// Opaque stand-ins for the GSS-API handle types (never defined; converted in Kerberos.cpp).
struct GssContext;
struct GssCredential;

// The acceptor's state of one exchange. A plain value: copies share the same handles, nothing is
// released on destruction, and exactly one holder ends the exchange with Reset.
struct ServerCtx {
    GssContext* context = nullptr;
    GssCredential* credential = nullptr;

    bool Empty() const { return context == nullptr && credential == nullptr; }
    // Deletes the security context (no output token) and releases the credential; empties both.
    void Reset();
};

// The initiator's state: a plain value like ServerCtx, plus the target service principal
// (for example "HTTP/host.example.com@EXAMPLE.COM").
struct ClientCtx {
    GssContext* context = nullptr;
    GssCredential* credential = nullptr;
    std::string target_name;

    bool Empty() const { return context == nullptr && credential == nullptr; }
    // Deletes the context, releases the credential and clears the target name.
    void Reset();
};

// One acceptor step with the host's default acceptor credential (the keytab). Tokens travel as
// standard base64; an empty text is an empty token. On success out_token_b64 holds the token for
// the peer (may be empty), continue_needed tells whether another step must follow, and a finished
// exchange fills user with the peer's displayed name (empty when it cannot be displayed; for
// answering the peer only: check it with GetUserSidFromContext before logging anyone on). On failure:
// error "gss_accept_sec_context" and the GSS major status; the context is left for Reset.
bool ServerStep(ServerCtx& ctx, std::string_view in_token_b64, std::string& out_token_b64,
                bool& continue_needed, std::string& user, std::string& error, uint32_t& major_status);

// One initiator step towards ctx.target_name with the default credential (the ticket cache),
// asking for mutual authentication and confidentiality.
bool ClientStep(ClientCtx& ctx, std::string_view in_token_b64, std::string& out_token_b64,
                bool& continue_needed, std::string& error, uint32_t& major_status);

// The principal of the peer of an established acceptor context: what a logon goes by. False, with
// the error text, for an empty or unfinished context ("GetUserSidFromContext: empty GSS context",
// "gss_inquire_context"), a peer without a name ("no name"), an anonymous peer ("anonymous
// principal"), a name that cannot be displayed ("gss_display_name") or an empty one ("empty
// principal"): nobody may be logged on or registered then.
bool GetUserSidFromContext(ServerCtx& ctx, std::string& principal, std::string& error);

// The displayed source name of the context.
bool ServerQueryUser(ServerCtx& ctx, std::string& user, std::string& error);

// Splits "user@REALM", "DOMAIN\user", "domain/user" or a distinguished name ("CN=..." or
// "UID=...") into its parts. False, with the error text "empty user string", when no user can be
// taken from it (an empty or blank text, a separator at the end): such a principal must be refused.
bool ExtractUserParts(std::string_view principal, std::string& domain, std::string& realm, std::string& user,
                      std::string& error);

// ExtractUserParts without the domain and realm.
bool ExtractSimpleUser(std::string_view principal, std::string& user, std::string& error);

// The default realm of the host's Kerberos configuration (the file KRB5_CONFIG names, else the
// system's); empty when there is none.
std::string DefaultRealm();

// The default realm while single sign-on is in use: the host's default keytab (the file
// KRB5_KTNAME names, else the system's), which holds the service keys that accept principals, has
// keys. Empty otherwise: no principal can then sign on, and no login stands for one.
std::string SingleSignOnRealm();

// Whether `login` stands for a principal single sign-on may log on, or could pass for one, while
// `realm` (the default realm, SingleSignOnRealm) is not empty: a name, an "@" and a realm that is
// `realm` as logins are told apart (in any letter case, or in characters that pass for its own:
// Common::LoginLookalikeKeys), or any other realm as realms are written (at least one letter, no
// lower-case one), since the host may accept principals of realms it trusts. Blanks around the
// login and dots and "@" at its end are ignored (they make a look-alike of the same name). So
// with the realm BARS.TEST, "john.smith@bars.test" stands for the principal john.smith@BARS.TEST:
// whoever took it would keep that principal from signing on to an account of its own.
bool NamesPrincipalOf(std::string_view login, std::string_view realm);

}  // namespace Auth
