#include "security/Kerberos.h"

#include <algorithm>
#include <cctype>
#include <optional>

#include <gssapi/gssapi.h>
#include <krb5.h>

#include "foundation/Lookalike.h"
#include "foundation/Text.h"

namespace Auth {

namespace {

gss_ctx_id_t ToGss(GssContext* h) { return reinterpret_cast<gss_ctx_id_t>(h); }
gss_cred_id_t ToGss(GssCredential* h) { return reinterpret_cast<gss_cred_id_t>(h); }
GssContext* FromGss(gss_ctx_id_t h) { return reinterpret_cast<GssContext*>(h); }

// A buffer the GSS library filled; released with it.
struct OutBuffer {
    gss_buffer_desc buf{0, nullptr};
    ~OutBuffer()
    {
        OM_uint32 minor = 0;
        if (buf.value != nullptr)
            gss_release_buffer(&minor, &buf);
    }
    std::string_view view() const { return {static_cast<const char*>(buf.value), buf.length}; }
};

struct Name {
    gss_name_t name = GSS_C_NO_NAME;
    ~Name()
    {
        OM_uint32 minor = 0;
        if (name != GSS_C_NO_NAME)
            gss_release_name(&minor, &name);
    }
};

// The displayed form of a name; false when the library cannot display it. An anonymous peer is
// reported through `anonymous`: it has no identity of its own.
bool Display(gss_name_t name, std::string& text, bool* anonymous = nullptr)
{
    OM_uint32 minor = 0;
    OutBuffer out;
    gss_OID type = GSS_C_NO_OID;
    if (GSS_ERROR(gss_display_name(&minor, name, &out.buf, &type)))
        return false;
    text.assign(out.view());
    if (anonymous != nullptr)
        *anonymous = type != GSS_C_NO_OID && type->length == GSS_C_NT_ANONYMOUS->length &&
                     std::string_view(static_cast<const char*>(type->elements), type->length) ==
                         std::string_view(static_cast<const char*>(GSS_C_NT_ANONYMOUS->elements),
                                          GSS_C_NT_ANONYMOUS->length);
    return true;
}

void DeleteContext(GssContext*& handle)
{
    if (handle == nullptr)
        return;
    OM_uint32 minor = 0;
    gss_ctx_id_t context = ToGss(handle);
    gss_delete_sec_context(&minor, &context, GSS_C_NO_BUFFER);
    handle = nullptr;
}

void ReleaseCredential(GssCredential*& handle)
{
    if (handle == nullptr)
        return;
    OM_uint32 minor = 0;
    gss_cred_id_t cred = ToGss(handle);
    gss_release_cred(&minor, &cred);
    handle = nullptr;
}

constexpr std::string_view kBlanks = " \t\n\r";

std::string_view Trim(std::string_view s)
{
    const auto first = s.find_first_not_of(kBlanks);
    if (first == std::string_view::npos)
        return {};
    const auto last = s.find_last_not_of(kBlanks);
    return s.substr(first, last - first + 1);
}

// Position of `needle` (upper-case ASCII) in `text`, ignoring letter case.
size_t FindNoCase(std::string_view text, std::string_view needle)
{
    if (needle.size() > text.size())
        return std::string_view::npos;
    for (size_t i = 0; i + needle.size() <= text.size(); ++i) {
        size_t k = 0;
        while (k < needle.size() &&
               std::toupper(static_cast<unsigned char>(text[i + k])) == static_cast<unsigned char>(needle[k]))
            ++k;
        if (k == needle.size())
            return i;
    }
    return std::string_view::npos;
}

}  // namespace

void ServerCtx::Reset()
{
    DeleteContext(context);
    ReleaseCredential(credential);
}

void ClientCtx::Reset()
{
    DeleteContext(context);
    ReleaseCredential(credential);
    target_name.clear();
}

bool ServerStep(ServerCtx& ctx, std::string_view in_token_b64, std::string& out_token_b64, bool& continue_needed,
                std::string& user, std::string& error, uint32_t& major_status)
{
    out_token_b64.clear();
    user.clear();
    continue_needed = false;

    // An empty text is an empty token (the library then offers its mechanisms), but text that is
    // not base64 is a defective token: passed on as empty it would pass for such a request.
    std::string input = Common::fromBase64(in_token_b64);
    if (input.empty() && !in_token_b64.empty()) {
        error = "gss_accept_sec_context";
        major_status = GSS_S_DEFECTIVE_TOKEN;
        return false;
    }
    gss_buffer_desc in{input.size(), input.empty() ? nullptr : input.data()};
    gss_ctx_id_t context = ToGss(ctx.context);
    Name source;
    OutBuffer out;
    OM_uint32 minor = 0;
    const OM_uint32 major = gss_accept_sec_context(&minor, &context, ToGss(ctx.credential), &in,
                                                   GSS_C_NO_CHANNEL_BINDINGS, &source.name, nullptr, &out.buf,
                                                   nullptr, nullptr, nullptr);
    ctx.context = FromGss(context);
    major_status = major;
    if (major != GSS_S_COMPLETE && major != GSS_S_CONTINUE_NEEDED) {
        error = "gss_accept_sec_context";
        return false;
    }
    if (out.buf.length > 0)
        out_token_b64 = Common::toBase64(out.view());
    if (major == GSS_S_CONTINUE_NEEDED) {
        continue_needed = true;
        return true;
    }
    if (source.name != GSS_C_NO_NAME && !Display(source.name, user))
        user.clear();
    return true;
}

bool ClientStep(ClientCtx& ctx, std::string_view in_token_b64, std::string& out_token_b64, bool& continue_needed,
                std::string& error, uint32_t& major_status)
{
    out_token_b64.clear();
    continue_needed = false;

    // The library wants the target on every step, not only the first, so it is imported each time.
    OM_uint32 minor = 0;
    Name target;
    gss_buffer_desc target_text{ctx.target_name.size(), ctx.target_name.data()};
    if (GSS_ERROR(gss_import_name(&minor, &target_text, GSS_C_NO_OID, &target.name))) {
        error = "gss_import_name";
        return false;
    }

    std::string input;
    if (!in_token_b64.empty())
        input = Common::fromBase64(in_token_b64);
    gss_buffer_desc in{input.size(), input.empty() ? nullptr : input.data()};
    gss_ctx_id_t context = ToGss(ctx.context);
    OutBuffer out;
    const OM_uint32 major =
        gss_init_sec_context(&minor, ToGss(ctx.credential), &context, target.name, GSS_C_NO_OID,
                             GSS_C_MUTUAL_FLAG | GSS_C_CONF_FLAG, 0, GSS_C_NO_CHANNEL_BINDINGS,
                             input.empty() ? GSS_C_NO_BUFFER : &in, nullptr, &out.buf, nullptr, nullptr);
    ctx.context = FromGss(context);
    major_status = major;
    if (major > GSS_S_CONTINUE_NEEDED) {
        error = "gss_init_sec_context";
        return false;
    }
    if (out.buf.length > 0)
        out_token_b64 = Common::toBase64(out.view());
    continue_needed = major == GSS_S_CONTINUE_NEEDED;
    return true;
}

bool GetUserSidFromContext(ServerCtx& ctx, std::string& principal, std::string& error)
{
    principal.clear();
    if (ctx.context == nullptr) {
        error = "GetUserSidFromContext: empty GSS context";
        return false;
    }
    OM_uint32 minor = 0;
    Name source, target;
    int open = 0;
    const OM_uint32 major = gss_inquire_context(&minor, ToGss(ctx.context), &source.name, &target.name, nullptr,
                                                nullptr, nullptr, nullptr, &open);
    // A half-made context has not authenticated anybody yet.
    if (GSS_ERROR(major) || open == 0) {
        error = "gss_inquire_context";
        return false;
    }
    // The target of an acceptor context is this server's own service name: never stand it in for
    // a peer that has no name.
    if (source.name == GSS_C_NO_NAME) {
        error = "no name";
        return false;
    }
    bool anonymous = false;
    if (!Display(source.name, principal, &anonymous)) {
        principal.clear();
        error = "gss_display_name";
        return false;
    }
    if (anonymous) {
        principal.clear();
        error = "anonymous principal";
        return false;
    }
    if (principal.empty()) {
        error = "empty principal";
        return false;
    }
    return true;
}

bool ServerQueryUser(ServerCtx& ctx, std::string& user, std::string& error)
{
    user.clear();
    OM_uint32 minor = 0;
    Name source;
    if (GSS_ERROR(gss_inquire_context(&minor, ToGss(ctx.context), &source.name, nullptr, nullptr, nullptr, nullptr,
                                      nullptr, nullptr))) {
        error = "gss_inquire_context";
        return false;
    }
    if (source.name == GSS_C_NO_NAME) {
        error = "no name";
        return false;
    }
    if (!Display(source.name, user)) {
        user.clear();
        error = "gss_display_name";
        return false;
    }
    return true;
}

bool ExtractUserParts(std::string_view principal, std::string& domain, std::string& realm, std::string& user,
                      std::string& error)
{
    domain.clear();
    realm.clear();
    user.clear();
    error.clear();
    const std::string_view text = Trim(principal);
    if (text.empty()) {
        error = "empty user string";
        return false;
    }

    const auto at = text.find('@');
    if (at != std::string_view::npos && at > 0 && at + 1 < text.size()) {
        user = text.substr(0, at);
        realm = text.substr(at + 1);
        return true;
    }

    const auto sep = text.find_last_of("\\/");
    if (sep != std::string_view::npos) {
        if (sep > 0)
            domain = text.substr(0, sep);
        user = text.substr(sep + 1);
        if (user.empty()) {
            error = "empty user string";
            return false;
        }
        return true;
    }

    if (text.find('=') != std::string_view::npos && text.find(',') != std::string_view::npos) {
        std::string_view prefix = "CN=";
        auto pos = FindNoCase(text, prefix);
        if (pos == std::string_view::npos) {
            prefix = "UID=";
            pos = FindNoCase(text, prefix);
        }
        if (pos != std::string_view::npos) {
            const std::string_view rest = text.substr(pos + prefix.size());
            const std::string_view value = Trim(rest.substr(0, rest.find_first_of("+,")));
            user = value.empty() ? text : value;
            return true;
        }
    }

    user = text;
    return true;
}

bool ExtractSimpleUser(std::string_view principal, std::string& user, std::string& error)
{
    std::string domain, realm;
    return ExtractUserParts(principal, domain, realm, user, error);
}

std::string DefaultRealm()
{
    krb5_context context = nullptr;
    if (krb5_init_context(&context) != 0)
        return {};
    std::string realm;
    char* name = nullptr;
    if (krb5_get_default_realm(context, &name) == 0 && name != nullptr) {
        realm = name;
        krb5_free_default_realm(context, name);
    }
    krb5_free_context(context);
    return realm;
}

std::string SingleSignOnRealm()
{
    krb5_context context = nullptr;
    if (krb5_init_context(&context) != 0)
        return {};
    bool keys = false;
    krb5_keytab keytab = nullptr;
    if (krb5_kt_default(context, &keytab) == 0 && keytab != nullptr) {
        keys = krb5_kt_have_content(context, keytab) == 0;
        krb5_kt_close(context, keytab);
    }
    krb5_free_context(context);
    return keys ? DefaultRealm() : std::string();
}

namespace {

// The realm a login in a principal's form names (after its last "@": a principal's name may hold
// one itself), when a name stands before it; blanks around the login and dots and "@" at its end
// are left out (they make a look-alike of the same name). None for a login of another form.
std::optional<std::string_view> RealmNamed(std::string_view login)
{
    std::string_view text = Trim(login);
    while (!text.empty() && (text.back() == '.' || text.back() == '@'))
        text.remove_suffix(1);
    text = Trim(text);
    const auto at = text.rfind('@');
    if (at == std::string_view::npos || Trim(text.substr(0, at)).empty())
        return std::nullopt;
    return Trim(text.substr(at + 1));
}

}  // namespace

bool NamesPrincipalOf(std::string_view login, std::string_view realm)
{
    if (realm.empty())
        return false;
    // Another realm, written as realms are: the host may accept the principals of realms it trusts.
    if (const auto given = RealmNamed(login)) {
        const auto is = [&](auto test) {
            return std::any_of(given->begin(), given->end(),
                               [&](char c) { return test(static_cast<unsigned char>(c)); });
        };
        if (is([](unsigned char c) { return c >= 'A' && c <= 'Z'; }) &&
            !is([](unsigned char c) { return c >= 'a' && c <= 'z'; }))
            return true;
    }
    // The host's own realm as logins are told apart: in any letter case, or in characters that
    // pass for its own (the look-alike keys of the login name a realm that is one of the realm's).
    const Common::LookalikeKeys own = Common::LoginLookalikeKeys(realm);
    const Common::LookalikeKeys keys = Common::LoginLookalikeKeys(login);
    for (const std::string* key : {&keys.first, &keys.second}) {
        if (key->empty())
            continue;
        const auto given = RealmNamed(*key);
        if (given && (*given == own.first || (!own.second.empty() && *given == own.second)))
            return true;
    }
    return false;
}

}  // namespace Auth
