// The access-policy report: the named rights bits, the roles and capabilities they give, and the
// caller's own share of them.
#include <array>

#include "api/API.h"
#include "api/ViewJson.h"
#include "state/ClientContainer.h"

namespace Processor {

using nlohmann::json;

namespace {

// The bit is a position counted from 0, not a mask: MakeGrantBit shifts the rights word by it, so
// it has to stay below 32.
struct GrantBit {
    const char* id;
    unsigned bit;
};
// The size is written out, so a row removed without lowering the 9 would leave an entry with a
// null id, which cannot become a JSON string. Bits 4 and 5 are reported here but occur in no
// kEffective mask, so they add no capability.
constexpr std::array<GrantBit, 9> kGrantBits = {{{"conferences.create", 0},
                                                 {"transport.udp.deny", 4},
                                                 {"transport.consolidator", 5},
                                                 {"platform.owner", 20},
                                                 {"platform.admin", 21},
                                                 {"ai.access", 22},
                                                 {"recordings.access", 23},
                                                 {"groups.private.create", 24},
                                                 {"groups.public.create", 25}}};

// A capability: the grant that gives it (none for everybody's) and the roles that hold it.
struct Capability {
    const char* id;
    const char* grant;
    // An initializer_list only refers to its elements. They last here because the tables are
    // namespace constants initialized in place; a list taken from a function's temporary would
    // dangle.
    std::initializer_list<const char*> roles;
};
const std::array<Capability, 13> kCapabilities = {{
    {"admin.access", "platform.admin", {"owner", "admin"}},
    {"admin.monitoring", "platform.admin", {"owner", "admin"}},
    {"users.manage", "platform.admin", {"owner", "admin"}},
    {"groups.manage", "platform.admin", {"owner", "admin"}},
    {"groups.private.create", "groups.private.create", {"owner", "verified"}},
    {"groups.public.create", "groups.public.create", {"owner"}},
    {"conferences.manage", "platform.admin", {"owner", "admin"}},
    {"conferences.create", "conferences.create", {"owner", "verified"}},
    {"recordings.access", "recordings.access", {"owner"}},
    {"ai.access", "ai.access", {"owner"}},
    {"audit.view", "platform.admin", {"owner", "admin"}},
    {"chat.use", nullptr, {"owner", "admin", "verified", "user"}},
    {"conferences.join", nullptr, {"owner", "admin", "verified", "user"}},
}};

// Neither kRoles nor kCapabilities is computed from the other, so a change to what a role holds
// has to be made in both.
struct Role {
    const char* id;
    const char* grant;
    std::initializer_list<const char*> capabilities;
};
const std::array<Role, 4> kRoles = {{
    {"owner",
     "platform.owner",
     {"admin.access", "admin.monitoring", "users.manage", "groups.manage", "groups.private.create",
      "groups.public.create", "conferences.manage", "conferences.create", "recordings.access", "ai.access",
      "audit.view"}},
    {"admin",
     "platform.admin",
     {"admin.access", "admin.monitoring", "users.manage", "groups.manage", "conferences.manage", "audit.view"}},
    {"verified", "conferences.create", {"conferences.create", "groups.private.create"}},
    {"user", nullptr, {"chat.use", "conferences.join"}},
}};

// What a rights word adds to everybody's capabilities, in order.
struct Effective {
    std::uint32_t mask;
    std::initializer_list<const char*> capabilities;
};
// A row applies when the word has at least one bit of its mask. Each mask contains bit 20,
// platform.owner, so an owner gets every row without holding the other bits: 0x900000 is bits 23
// and 20. No capability stands in two rows, which keeps the answer free of duplicates.
const std::array<Effective, 6> kEffective = {{
    {0x300000,
     {"admin.access", "admin.monitoring", "users.manage", "groups.manage", "conferences.manage", "audit.view"}},
    {0x100001, {"conferences.create"}},
    {0x1100000, {"groups.private.create"}},
    {0x2100000, {"groups.public.create"}},
    {0x900000, {"recordings.access"}},
    {0x500000, {"ai.access"}},
}};

constexpr std::array<const char*, 10> kAuditEvents = {
    "user.created",       "user.updated",       "group.created",     "group.updated",   "conference.created",
    "conference.updated", "conference.started", "conference.joined", "conference.left", "conference.reviewed"};

// A null pointer must not reach the JSON string constructor, so a missing grant becomes JSON null.
json OrNull(const char* text)
{
    return text ? json(text) : json(nullptr);
}

// With grants 0x200001, bit 21 shifts down to 1 and is enabled, while bit 20 gives 2, whose lowest
// bit is 0.
json MakeGrantBit(const char* id, unsigned bit, unsigned grants)
{
    return json{{"id", id}, {"bit", bit}, {"enabled", ((grants >> bit) & 1u) != 0}};
}

}  // namespace

std::string API::GetAccessPolicy(std::string_view token, std::uint32_t grants)
{
    // An id of -1 is treated as no client, and login and name are then sent empty. The bits, the
    // role and the effective capabilities follow the grants argument alone.
    const Client caller = clients_.GetClientByAccessToken(token);
    json d;
    d["current_user"] = {{"id", caller.id},
                         {"login", caller.id == -1 ? std::string() : caller.login},
                         {"name", caller.id == -1 ? std::string() : caller.name},
                         {"grants", grants},
                         {"role", RoleOf(grants)}};
    json bits = json::array();
    for (const auto& b : kGrantBits)
        bits.push_back(MakeGrantBit(b.id, b.bit, grants));
    d["grant_bits"] = std::move(bits);
    json roles = json::array();
    for (const auto& r : kRoles)
        roles.push_back({{"id", r.id}, {"grant", OrNull(r.grant)}, {"capabilities", r.capabilities}});
    d["roles"] = std::move(roles);
    json capabilities = json::array();
    for (const auto& c : kCapabilities)
        capabilities.push_back({{"id", c.id}, {"grant", OrNull(c.grant)}, {"roles", c.roles}});
    d["capabilities"] = std::move(capabilities);
    json effective = {"chat.use", "conferences.join"};
    // Worked out from the word itself, not from the role: 0x200001 matches the first mask through
    // bit 21 and the second through bit 0, so the six administration capabilities and
    // conferences.create follow the two that everybody has.
    for (const auto& e : kEffective)
        if (grants & e.mask)
            for (const char* c : e.capabilities)
                effective.push_back(c);
    d["effective_capabilities"] = std::move(effective);
    d["audit_events"] = kAuditEvents;
    return Dump(d);
}

}  // namespace Processor
