// The administration panel's saving and deleting of users and groups. Each route reads a flat JSON
// object, runs its checks in order (the first failure answers, nothing changed yet), makes the
// change through the hub and refreshes the connected clients' contact lists once.
#include <limits>
#include <optional>
#include <set>
#include <vector>

#include <spdlog/spdlog.h>

#include "api/API.h"
#include "api/BodyMembers.h"
#include "api/LoginRefusal.h"
#include "api/ViewJson.h"
#include "hub/stores/AdminEditStore.h"
#include "foundation/Log.h"
#include "foundation/Text.h"
#include "foundation/TextLimits.h"
#include "seam/IProcessor.h"
#include "state/UserList.h"
#include "protocol/Group.h"

namespace Processor {

namespace {

using nlohmann::json;

std::string Saved(const char* id_key, std::int64_t id)
{
    return Dump(json{{"message", "OK"}, {"result", 200}, {id_key, id}});
}

std::string Done()
{
    return Dump(json{{"message", "OK"}, {"result", 200}});
}

// Thrown when a member holds a value its field cannot take.
struct BadMember {};

std::string Text(const json& body, const char* key)
{
    return body.value(key, std::string());
}

// A JSON integer that fits 64 bits; a fraction, a boolean or any other type is refused (the
// library would convert them silently).
std::int64_t AsInteger(const json& value)
{
    if (!value.is_number_integer() ||
        (value.is_number_unsigned() &&
         value.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())))
        throw BadMember{};
    return value.get<std::int64_t>();
}

std::int64_t Integer(const json& body, const char* key)
{
    const auto it = body.find(key);
    return it == body.end() ? 0 : AsInteger(*it);
}

std::int32_t Integer32(const json& body, const char* key)
{
    const std::int64_t v = Integer(body, key);
    if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max())
        throw BadMember{};
    return static_cast<std::int32_t>(v);
}

// The array's elements as ids; an absent member or one that is not an array gives nothing.
template <class Out>
bool Ids(const json& body, const char* key, Out&& add)
{
    const auto it = body.find(key);
    if (it == body.end() || !it->is_array())
        return false;
    for (const json& e : *it)
        add(AsInteger(e));
    return true;
}

// Parses the body and runs `handle` on the object; a body that is not an object, or a member of
// another JSON type than its field, answers 400.
template <class Handle>
std::string WithObject(std::string_view body, int* status, Handle&& handle)
{
    const std::optional<json> parsed = ParseObject(body);
    if (!parsed)
        return Failure(status, 400, "Bad request");
    try {
        return handle(*parsed);
    } catch (const json::exception&) {
        return Failure(status, 400, "Bad request");
    } catch (const BadMember&) {
        return Failure(status, 400, "Bad request");
    }
}

struct UserBody {
    std::int64_t id = 0;
    std::string name, login, password;
    std::int32_t number = 0;
    std::int64_t time_limit = 0;
    std::int64_t grants = 0;
    std::string avatar, position, phone, email, bio, birth_date, gender, digital_footprint;
    std::vector<Proto::Group> groups;

    explicit UserBody(const json& b)
        : id(Integer(b, "id")), name(Text(b, "name")), login(Text(b, "login")), password(Text(b, "password")),
          number(Integer32(b, "number")), time_limit(Integer(b, "time_limit")), grants(Integer(b, "grants")),
          avatar(Text(b, "avatar")), position(Text(b, "position")), phone(Text(b, "phone")), email(Text(b, "email")),
          bio(Text(b, "bio")), birth_date(Text(b, "birth_date")), gender(Text(b, "gender")),
          digital_footprint(Text(b, "digital_footprint"))
    {
        // A group named twice is joined once.
        std::set<std::int64_t> seen;
        Ids(b, "group_ids", [&](std::int64_t g) {
            if (seen.insert(g).second)
                groups.emplace_back(g, false);
        });
    }
};

struct GroupBody {
    std::int64_t id = 0, parent_id = 0, owner_id = 0;
    std::string name, tag, password;
    bool limited = false;
    bool has_members = false;
    std::set<std::int64_t> members;  // duplicates collapse

    explicit GroupBody(const json& b)
        : id(Integer(b, "id")), parent_id(Integer(b, "parent_id")), owner_id(Integer(b, "owner_id")),
          name(Text(b, "name")), tag(Text(b, "tag")), password(Text(b, "password")),
          limited(b.value("limited", false))
    {
        has_members = Ids(b, "member_ids", [&](std::int64_t m) { members.insert(m); });
    }
};

// The full profile and rights of the body; `password` empty and `number` -1 keep the stored ones.
// The panel has no field for the account's single sign-on principal: `guid` is the stored one.
bool WriteProfile(IProcessor& hub, std::int64_t id, const UserBody& u, std::string_view password, int number,
                  std::string_view guid)
{
    constexpr int kKeep = -1;
    return hub.EditUser(id, u.groups, u.name, u.login, password, number, u.time_limit, kKeep, kKeep, kKeep, guid,
                        u.avatar, u.position, u.phone, u.email, u.bio, u.birth_date, u.gender, u.digital_footprint,
                        true, true, true, true, true, true, true, true, u.grants, true);
}

// The refusal of a change the caller's rights do not allow; logged with what was refused.
std::string Refused(int* status, AccountRights::Verdict verdict, const API::Caller& caller, std::string_view route,
                    std::int64_t target)
{
    Common::ErrorLog()->warn("API :: {0} refused, {1} (client_id: {2}, target: {3})", route,
                             AccountRights::Reason(verdict), caller.id, target);
    return Failure(status, 403, "Forbidden");
}

// The answer to a login the registry does not give; none for a free one.
std::optional<std::string> LoginFailure(int* status, UserList::NewLogin check)
{
    if (const auto refusal = LoginRefusal(check))
        return Failure(status, refusal->first, refusal->second);
    return std::nullopt;
}

}  // namespace

std::string API::SaveAdminUser(const Caller& caller, std::string_view body, int* status)
{
    return WithObject(body, status, [&](const json& b) {
        const UserBody u(b);
        if (u.name.empty() || u.login.empty())
            return Failure(status, 400, "Name and login are required");
        if (const std::string_view field = Common::TextLimits::AccountTooLong(u.name, u.login, u); !field.empty())
            return TooLong(status, "User", field);
        // The rights mask as the edit stores it (32 bits).
        const auto rights = static_cast<std::uint32_t>(u.grants);
        std::int64_t id = u.id;
        if (id != 0) {
            const Client stored = users_.GetClient(id);
            if (stored.id == -1)
                return Failure(status, 404, "User not found");
            if (const auto v = AccountRights::MayEdit(caller.grants, stored.grants, rights);
                v != AccountRights::Verdict::allowed)
                return Refused(status, v, caller, "admin_save_user", id);
            if (auto refused = LoginFailure(status, users_.CheckNewLogin(u.login, id)))
                return *refused;
            if (u.number > 0 && u.number != stored.number && users_.IsNumberExists(u.number))
                return Failure(status, 409, "User number is duplicated");
            std::string guid;
            if (!AdminEditStore(MainDbPath()).AccountGuid(id, guid) ||
                !WriteProfile(hub_, id, u, u.password, u.number, guid))
                return Failure(status, 500, "User not saved");
        } else {
            if (u.password.empty())
                return Failure(status, 400, "Password is required");
            if (const auto v = AccountRights::MayCreate(caller.grants, rights); v != AccountRights::Verdict::allowed)
                return Refused(status, v, caller, "admin_save_user", 0);
            if (auto refused = LoginFailure(status, users_.CheckNewLogin(u.login)))
                return *refused;
            if (u.number > 0 && users_.IsNumberExists(u.number))
                return Failure(status, 409, "User number is duplicated");
            // The account, then its profile and full rights mask, in one write. Without a number
            // of its own the account keeps the one the hub gave it.
            id = hub_.CreateUserWithProfile(u.groups, u.name, u.login, u.password, u.number,
                                            static_cast<std::uint64_t>(u.time_limit),
                                            UserProfile{rights, u.avatar, u.position, u.phone, u.email, u.bio,
                                                        u.birth_date, u.gender, u.digital_footprint});
            if (id < 1)
                return Failure(status, 500, "User not created");
        }
        hub_.RefreshContactLists();
        return Saved("user_id", id);
    });
}

std::string API::DeleteAdminUser(const Caller& caller, std::string_view body, int* status)
{
    return WithObject(body, status, [&](const json& b) {
        const std::int64_t id = Integer(b, "id");
        const Client target = id == 0 ? Client() : users_.GetClient(id);
        if (id == 0 || target.id == -1)
            return Failure(status, 404, "User not found");
        if (const auto v = AccountRights::MayDelete(caller.grants, target.grants); v != AccountRights::Verdict::allowed)
            return Refused(status, v, caller, "admin_delete_user", id);
        if (!hub_.DeleteUser(id))
            return Failure(status, 500, "User not deleted");
        hub_.RefreshContactLists();
        return Done();
    });
}

std::string API::SaveAdminGroup(std::string_view body, int* status)
{
    return WithObject(body, status, [&](const json& b) {
        const GroupBody g(b);
        if (g.name.empty() || g.tag.empty())
            return Failure(status, 400, "Name and tag are required");
        if (const std::string_view field = Common::TextLimits::GroupTooLong(g.name, g.tag); !field.empty())
            return TooLong(status, "Group", field);
        const std::int64_t given = g.id;
        if (given != 0) {
            const std::string stored_tag = hub_.GetGroupTag(given);
            if (stored_tag.empty())
                return Failure(status, 404, "Group not found");
            if (g.tag != stored_tag && hub_.IsGroupTagDuplicated(g.tag))
                return Failure(status, 409, "Group tag is duplicated");
        } else if (hub_.IsGroupTagDuplicated(g.tag)) {
            return Failure(status, 409, "Group tag is duplicated");
        }
        // The group, then its member list when one is given, in one write.
        bool members_failed = false;
        const std::int64_t id = hub_.SaveGroupWithMembers(given, g.parent_id, g.name, g.tag, g.owner_id, g.password,
                                                          g.limited, g.has_members ? &g.members : nullptr,
                                                          members_failed);
        if (id < 1) {
            if (members_failed)
                return Failure(status, 500, "Group members not saved");
            return Failure(status, 500, given != 0 ? "Group not saved" : "Group not created");
        }
        hub_.RefreshContactLists();
        return Saved("group_id", id);
    });
}

std::string API::DeleteAdminGroup(std::string_view body, int* status)
{
    return WithObject(body, status, [&](const json& b) {
        const std::int64_t id = Integer(b, "id");
        if (id == 0 || hub_.GetGroupTag(id).empty())
            return Failure(status, 404, "Group not found");
        if (!hub_.DeleteGroup(id))
            return Failure(status, 500, "Group not deleted");
        hub_.RefreshContactLists();
        return Done();
    });
}

}  // namespace Processor
