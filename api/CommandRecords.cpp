// The request bodies of the classic commands.
#include "api/Records.h"

#include <type_traits>
#include <vector>

#include "api/RecordJson.h"
#include "protocol/Json.h"

namespace API {

using detail::json;
using detail::ParseRecord;
using detail::ReadMember;
using detail::RecordWriter;

namespace {

// Each record names its members once, in their order, in a `Fields(visit, record)` of its own
// namespace; reading and writing are two visitors over that one list.
struct MemberReader {
    // Refers to the document local to ParseRecord, so a reader must not outlive the callback it is
    // made in.
    const json& o;

    // Takes the scalar and text members. For a list of groups both overloads match equally well,
    // and the language then prefers the one that is not a template.
    template <class T>
    void operator()(const char* key, T& member) const
    {
        ReadMember(o, key, member);
    }
    // The elements of an array, the member values of an object, nothing for null, any other value
    // as one element; each must be an object, read as a group and appended.
    void operator()(const char* key, std::vector<Proto::Group>& groups) const
    {
        // An absent key returns here, so the list keeps what it held.
        const auto it = o.find(key);
        if (it == o.end())
            return;
        // A group whose Parse returns false is dropped without an error, and the elements after it
        // are still read.
        const auto add = [&](const json& element) {
            Proto::Group group;
            if (group.Parse(element.get<Proto::JsonMap>()))
                groups.push_back(std::move(group));
        };
        // Iterating an object yields its values and drops its keys: {"a":{..},"b":{..}} gives two
        // groups. A single group must therefore be wrapped in an array, as a bare object would be
        // taken apart into its members.
        if (it->is_structured())
            for (const auto& element : *it)
                add(element);
        else if (!it->is_null())
            add(*it);
    }
};

// Gathers the text as the visit goes on, so the order of calls is the order in the output and each
// record needs a fresh writer.
struct MemberWriter {
    RecordWriter w;

    void operator()(const char* key, const std::string& text) { w.Text(key, text); }
    // Taking the number by value drops the const of the record's member but keeps its type, so a
    // bool arrives as bool and is written as 1 or 0.
    template <class T>
        requires std::is_arithmetic_v<T>
    void operator()(const char* key, T number)
    {
        w.Number(key, number);
    }
    // Left out when empty.
    void operator()(const char* key, const std::vector<Proto::Group>& groups)
    {
        if (groups.empty())
            return;
        std::string list = "[";
        for (const auto& g : groups) {
            // A length above 1 means an element already follows the bracket: groups A and B become
            // "[", "[A", "[A,B", and the end adds "]".
            if (list.size() > 1)
                list += ',';
            list += g.Serialize();
        }
        list += ']';
        // The list is finished JSON by now; Text would quote and escape it into a string.
        w.Raw(key, list);
    }
};

// No Fields is declared above this point: the call finds the right one through the namespace of
// the record's type. Members are assigned one by one, so a type error at the third leaves the
// first two already changed.
template <class Record>
bool ReadFields(std::string_view text, const char* what, Record& r)
{
    return ParseRecord(text, what, [&](const json& o) {
        // Being const, the reader makes Visit a const type in Fields, which is why its call
        // operators are const.
        const MemberReader read{o};
        Fields(read, r);
    });
}

// The record is const here and mutable in ReadFields; Fields takes its type as a template
// parameter to serve both.
template <class Record>
std::string WriteFields(const Record& r)
{
    MemberWriter write;
    Fields(write, r);
    // Done closes the brace and moves the text out, so it must come last.
    return write.w.Done();
}

// The members a group creation and a group edit share, after the edit's "id".
template <class Visit, class Group>
void GroupFields(Visit& v, Group& g)
{
    // When the key is absent, a creation keeps 0 here and an edit keeps -1.
    v("parent_id", g.parent_id);
    v("name", g.name);
    v("tag", g.tag);
    v("password", g.password);
    // Read as a number or a boolean: 2 gives true, which is written back as 1.
    v("limited", g.limited);
    v("guid", g.guid);
    v("owner_id", g.owner_id);
}

// The account members a user creation and a user edit share, around the edit's "groups".
template <class Visit, class User>
void AccountHead(Visit& v, User& u)
{
    v("name", u.name);
    v("login", u.login);
    v("password", u.password);
    // As an unsigned 32-bit member it also reads booleans, true as 1. An edit that never set it
    // writes 4294967295.
    v("number", u.number);
}
// Kept apart from AccountHead so that an edit can put its groups between the two; a member added
// to either changes both the creation and the edit.
template <class Visit, class User>
void AccountTail(Visit& v, User& u)
{
    // A 64-bit member takes numbers alone, so a boolean here raises the type error.
    v("time_limit", u.time_limit);
    v("allow_create_conference", u.allow_create_conference);
    v("use_only_tcp", u.use_only_tcp);
    v("use_consolidator", u.use_consolidator);
    v("guid", u.guid);
}

}  // namespace

namespace REGISTER_USER {
template <class Visit, class Record>
void Fields(Visit& v, Record& r)
{
    v("name", r.name);
    v("login", r.login);
    v("password", r.password);
    v("captcha", r.captcha);
}
// Within the parentheses the names mean the parameters, outside them the members. The views are
// copied into strings, so the caller's buffers may go afterwards.
Command::Command(std::string_view name, std::string_view login, std::string_view password, std::string_view captcha)
    : name(name), login(login), password(password), captcha(captcha)
{
}
bool Command::Parse(std::string_view text) { return ReadFields(text, "api::register_user", *this); }
std::string Command::Serialize() const { return WriteFields(*this); }
}  // namespace REGISTER_USER

namespace CREATE_GROUP {
template <class Visit, class Record>
void Fields(Visit& v, Record& r)
{
    GroupFields(v, r);
}
Command::Command(std::int64_t parent_id, std::string_view name, std::string_view tag, std::string_view password,
                 bool limited, std::string_view guid, std::int64_t owner_id)
    : parent_id(parent_id), name(name), tag(tag), password(password), limited(limited), guid(guid), owner_id(owner_id)
{
}
bool Command::Parse(std::string_view text) { return ReadFields(text, "api::create_group", *this); }
std::string Command::Serialize() const { return WriteFields(*this); }
}  // namespace CREATE_GROUP

namespace EDIT_GROUP {
template <class Visit, class Record>
void Fields(Visit& v, Record& r)
{
    // Parse returns true even without an id, which then stays -1 in a fresh record; the caller has
    // to check the value.
    v("id", r.id);
    GroupFields(v, r);
}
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
bool Command::Parse(std::string_view text) { return ReadFields(text, "api::edit_group", *this); }
std::string Command::Serialize() const { return WriteFields(*this); }
}  // namespace EDIT_GROUP

namespace DELETE_GROUP {
template <class Visit, class Record>
void Fields(Visit& v, Record& r)
{
    v("id", r.id);
}
Command::Command(std::int64_t id) : id(id) {}
// For "{}" this returns true and leaves the id as it was.
bool Command::Parse(std::string_view text) { return ReadFields(text, "api::delete_group", *this); }
std::string Command::Serialize() const { return WriteFields(*this); }
}  // namespace DELETE_GROUP

namespace CREATE_USER {
template <class Visit, class Record>
void Fields(Visit& v, Record& r)
{
    v("group_id", r.group_id);
    AccountHead(v, r);
    AccountTail(v, r);
}
// The three flags stand side by side, as do the texts, so swapped arguments still compile; keep to
// the declared order.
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
bool Command::Parse(std::string_view text) { return ReadFields(text, "api::create_user", *this); }
std::string Command::Serialize() const { return WriteFields(*this); }
}  // namespace CREATE_USER

namespace EDIT_USER {
template <class Visit, class Record>
void Fields(Visit& v, Record& r)
{
    v("id", r.id);
    AccountHead(v, r);
    // This place in the visit puts the list after "number" and before "time_limit" in the output.
    v("groups", r.groups);
    AccountTail(v, r);
}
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
// Parsing twice into one record replaces the other members given but appends to the groups, so use
// a fresh record for each body.
bool Command::Parse(std::string_view text) { return ReadFields(text, "api::edit_user", *this); }
std::string Command::Serialize() const { return WriteFields(*this); }
}  // namespace EDIT_USER

namespace REDIRECT_USER {
template <class Visit, class Record>
void Fields(Visit& v, Record& r)
{
    v("login", r.login);
    // A slash is written as "\/", which a JSON parser reads back as a plain slash.
    v("url", r.url);
}
Command::Command(std::string_view login, std::string_view url) : login(login), url(url) {}
bool Command::Parse(std::string_view text) { return ReadFields(text, "api::redirect_user", *this); }
std::string Command::Serialize() const { return WriteFields(*this); }
}  // namespace REDIRECT_USER

namespace DELETE_USER {
template <class Visit, class Record>
void Fields(Visit& v, Record& r)
{
    // The account is named by its login, which stays empty in a fresh record when the body lacks
    // it.
    v("login", r.login);
}
Command::Command(std::string_view login) : login(login) {}
bool Command::Parse(std::string_view text) { return ReadFields(text, "api::delete_user", *this); }
std::string Command::Serialize() const { return WriteFields(*this); }
}  // namespace DELETE_USER

}  // namespace API
