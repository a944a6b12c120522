// The request bodies of the classic commands.
#include "api/Records.h"

#include "api/RecordJson.h"
#include "protocol/Json.h"

namespace API {

using detail::json;
using detail::ParseRecord;
using detail::ReadMember;
using detail::RecordWriter;

namespace REGISTER_USER {
Command::Command(std::string_view name, std::string_view login, std::string_view password, std::string_view captcha)
    : name(name), login(login), password(password), captcha(captcha)
{
}
bool Command::Parse(std::string_view text)
{
    return ParseRecord(text, "api::register_user", [&](const json& o) {
        ReadMember(o, "name", name);
        ReadMember(o, "login", login);
        ReadMember(o, "password", password);
        ReadMember(o, "captcha", captcha);
    });
}
std::string Command::Serialize() const
{
    RecordWriter w;
    w.Text("name", name);
    w.Text("login", login);
    w.Text("password", password);
    w.Text("captcha", captcha);
    return w.Done();
}
}  // namespace REGISTER_USER

namespace {
// The members a group creation and a group edit share, after the edit's "id".
template <class Group>
void ReadGroup(const json& o, Group& g)
{
    ReadMember(o, "parent_id", g.parent_id);
    ReadMember(o, "name", g.name);
    ReadMember(o, "tag", g.tag);
    ReadMember(o, "password", g.password);
    ReadMember(o, "limited", g.limited);
    ReadMember(o, "guid", g.guid);
    ReadMember(o, "owner_id", g.owner_id);
}
template <class Group>
void WriteGroup(RecordWriter& w, const Group& g)
{
    w.Number("parent_id", g.parent_id);
    w.Text("name", g.name);
    w.Text("tag", g.tag);
    w.Text("password", g.password);
    w.Number("limited", g.limited);
    w.Text("guid", g.guid);
    w.Number("owner_id", g.owner_id);
}
}  // namespace

namespace CREATE_GROUP {
Command::Command(std::int64_t parent_id, std::string_view name, std::string_view tag, std::string_view password,
                 bool limited, std::string_view guid, std::int64_t owner_id)
    : parent_id(parent_id), name(name), tag(tag), password(password), limited(limited), guid(guid), owner_id(owner_id)
{
}
bool Command::Parse(std::string_view text)
{
    return ParseRecord(text, "api::create_group", [&](const json& o) { ReadGroup(o, *this); });
}
std::string Command::Serialize() const
{
    RecordWriter w;
    WriteGroup(w, *this);
    return w.Done();
}
}  // namespace CREATE_GROUP

namespace EDIT_GROUP {
Command::Command(std::int64_t id, std::int64_t parent_id, std::string_view name, std::string_view tag,
                 std::string_view password, bool limited, std::string_view guid, std::int64_t owner_id)
    : id(id),
      parent_id(parent_id),
      name(name),
      tag(tag),
      password(password),
      limited(limited),
      guid(guid),
      owner_id(owner_id)
{
}
bool Command::Parse(std::string_view text)
{
    return ParseRecord(text, "api::edit_group", [&](const json& o) {
        ReadMember(o, "id", id);
        ReadGroup(o, *this);
    });
}
std::string Command::Serialize() const
{
    RecordWriter w;
    w.Number("id", id);
    WriteGroup(w, *this);
    return w.Done();
}
}  // namespace EDIT_GROUP

namespace DELETE_GROUP {
Command::Command(std::int64_t id) : id(id) {}
bool Command::Parse(std::string_view text)
{
    return ParseRecord(text, "api::delete_group", [&](const json& o) { ReadMember(o, "id", id); });
}
std::string Command::Serialize() const
{
    RecordWriter w;
    w.Number("id", id);
    return w.Done();
}
}  // namespace DELETE_GROUP

namespace {
// The account members a user creation and a user edit share, around the edit's "groups".
template <class User>
void ReadAccountHead(const json& o, User& u)
{
    ReadMember(o, "name", u.name);
    ReadMember(o, "login", u.login);
    ReadMember(o, "password", u.password);
    ReadMember(o, "number", u.number);
}
template <class User>
void ReadAccountTail(const json& o, User& u)
{
    ReadMember(o, "time_limit", u.time_limit);
    ReadMember(o, "allow_create_conference", u.allow_create_conference);
    ReadMember(o, "use_only_tcp", u.use_only_tcp);
    ReadMember(o, "use_consolidator", u.use_consolidator);
    ReadMember(o, "guid", u.guid);
}
template <class User>
void WriteAccountHead(RecordWriter& w, const User& u)
{
    w.Text("name", u.name);
    w.Text("login", u.login);
    w.Text("password", u.password);
    w.Number("number", u.number);
}
template <class User>
void WriteAccountTail(RecordWriter& w, const User& u)
{
    w.Number("time_limit", u.time_limit);
    w.Number("allow_create_conference", u.allow_create_conference);
    w.Number("use_only_tcp", u.use_only_tcp);
    w.Number("use_consolidator", u.use_consolidator);
    w.Text("guid", u.guid);
}
}  // namespace

namespace CREATE_USER {
Command::Command(std::int64_t group_id, std::string_view name, std::string_view login, std::string_view password,
                 std::uint32_t number, std::uint64_t time_limit, bool allow_create_conference, bool use_only_tcp,
                 bool use_consolidator, std::string_view guid)
    : group_id(group_id),
      name(name),
      login(login),
      password(password),
      number(number),
      time_limit(time_limit),
      allow_create_conference(allow_create_conference),
      use_only_tcp(use_only_tcp),
      use_consolidator(use_consolidator),
      guid(guid)
{
}
bool Command::Parse(std::string_view text)
{
    return ParseRecord(text, "api::create_user", [&](const json& o) {
        ReadMember(o, "group_id", group_id);
        ReadAccountHead(o, *this);
        ReadAccountTail(o, *this);
    });
}
std::string Command::Serialize() const
{
    RecordWriter w;
    w.Number("group_id", group_id);
    WriteAccountHead(w, *this);
    WriteAccountTail(w, *this);
    return w.Done();
}
}  // namespace CREATE_USER

namespace EDIT_USER {
Command::Command(std::int64_t id, std::string_view name, std::string_view login, std::string_view password,
                 std::uint32_t number, const std::vector<Proto::Group>& groups, std::uint64_t time_limit,
                 bool allow_create_conference, bool use_only_tcp, bool use_consolidator, std::string_view guid)
    : id(id),
      name(name),
      login(login),
      password(password),
      number(number),
      groups(groups),
      time_limit(time_limit),
      allow_create_conference(allow_create_conference),
      use_only_tcp(use_only_tcp),
      use_consolidator(use_consolidator),
      guid(guid)
{
}
bool Command::Parse(std::string_view text)
{
    return ParseRecord(text, "api::edit_user", [&](const json& o) {
        ReadMember(o, "id", id);
        ReadAccountHead(o, *this);
        if (const auto it = o.find("groups"); it != o.end()) {
            const auto add = [&](const json& element) {
                Proto::Group group;
                if (group.Parse(element.get<Proto::JsonMap>()))
                    groups.push_back(std::move(group));
            };
            if (it->is_structured())
                for (const auto& element : *it)
                    add(element);
            else if (!it->is_null())
                add(*it);
        }
        ReadAccountTail(o, *this);
    });
}
std::string Command::Serialize() const
{
    RecordWriter w;
    w.Number("id", id);
    WriteAccountHead(w, *this);
    if (!groups.empty()) {
        std::string list = "[";
        for (const auto& g : groups) {
            if (list.size() > 1)
                list += ',';
            list += g.Serialize();
        }
        list += ']';
        w.Raw("groups", list);
    }
    WriteAccountTail(w, *this);
    return w.Done();
}
}  // namespace EDIT_USER

namespace REDIRECT_USER {
Command::Command(std::string_view login, std::string_view url) : login(login), url(url) {}
bool Command::Parse(std::string_view text)
{
    return ParseRecord(text, "api::redirect_user", [&](const json& o) {
        ReadMember(o, "login", login);
        ReadMember(o, "url", url);
    });
}
std::string Command::Serialize() const
{
    RecordWriter w;
    w.Text("login", login);
    w.Text("url", url);
    return w.Done();
}
}  // namespace REDIRECT_USER

namespace DELETE_USER {
Command::Command(std::string_view login) : login(login) {}
bool Command::Parse(std::string_view text)
{
    return ParseRecord(text, "api::delete_user", [&](const json& o) { ReadMember(o, "login", login); });
}
std::string Command::Serialize() const
{
    RecordWriter w;
    w.Text("login", login);
    return w.Done();
}
}  // namespace DELETE_USER

}  // namespace API
