// A client's own group changes ("group_update_request"): joining a group by tag and password, and
// creating a limited invite group of its own.
#include <spdlog/spdlog.h>

#include "foundation/TextLimits.h"
#include "hub/context/HubContext.h"
#include "hub/logon/Passwords.h"
#include "hub/directory/Contacts.h"
#include "hub/directory/GroupTree.h"
#include "hub/directory/Groups.h"
#include "seam/IWSSession.h"
#include "state/ClientContainer.h"
#include "state/UserList.h"
#include "hub/stores/DirectoryStore.h"
#include "hub/stores/GroupStore.h"
#include "protocol/CmdGroups.h"
#include "security/Fail2Ban.h"

namespace Processor {

namespace {

using Result = Proto::GROUP_UPDATE_RESPONSE::Result;

// A join password is guessed as a logon password is: both count against the address alike.
constexpr auto kClientApplication = Security::InterfaceType::ClientApplication;

// Platform owner or private group creation: who may create invite groups.
constexpr std::uint32_t kMayCreateGroups = 0x100000 | 0x1000000;

// The result is a view into `text`, so the caller's string must outlive it. For " \tab c\n" the
// first kept index is 2 and the last is 5, which gives 4 characters, "ab c"; text of white space
// alone gives an empty view.
std::string_view Trimmed(std::string_view text)
{
    constexpr std::string_view kSpace = " \t\n\v\f\r";
    const auto first = text.find_first_not_of(kSpace);
    if (first == std::string_view::npos)
        return {};
    return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

// An id is passed only when a group was created; joins and refusals go out with -1.
void Answer(const IProcessor::Session& session, Result result, std::int64_t id = -1)
{
    session->write(Proto::GROUP_UPDATE_RESPONSE::Command(id, result).Serialize());
}

}  // namespace

// The account comes from the session and not from the command, so a client cannot name another
// user. `user` is a snapshot taken here, and later changes to the registries do not show in it. An
// action other than Join or Create is dropped without an answer.
void ContactDirectory::UpdateGroup(const Session& session, const Proto::GROUP_UPDATE_REQUEST::Command& cmd)
{
    using Action = Proto::GROUP_UPDATE_REQUEST::Action;
    const Client user = ctx_.clients.GetClient(session);
    if (user.id <= 0)
        return ctx_.Unauthorized("UpdateGroup");
    if (cmd.action == Action::Join)
        JoinGroup(session, user, cmd.group);
    else if (cmd.action == Action::Create)
        CreateGroup(session, user, cmd.group);
}

void ContactDirectory::JoinGroup(const Session& session, const Client& user, const Proto::Group& request)
{
    const std::string ip = session->client_ip();
    // The ban is tested before the tag is looked up or the password verified, so a banned address
    // learns nothing about either.
    if (bans_.CheckBanned(ip, kClientApplication)) {
        ctx_.error_log->error("UpdateGroup :: Banned, join refused (client_id: {0}, client_socket: {1}:{2})", user.id,
                              ip, session->client_port());
        return Answer(session, Result::Refused);
    }
    DirectoryStore store(ctx_.db.main);
    const auto group = store.JoinableGroup(request.tag);
    if (!group) {
        ctx_.error_log->warn("UpdateGroup, can't find the group with tag: {}", request.tag);
        return Answer(session, Result::GroupNotFound);
    }
    // A group without a password is not open to anyone who knows its tag.
    const Password::Check check = Password::Verify(request.password, group->password);
    if (group->password.empty() || !check.ok) {
        bans_.AddFail(ip, kClientApplication);
        ctx_.error_log->warn("UpdateGroup :: Wrong group password (client_id: {0}, tag: {1}, client_socket: {2}:{3})",
                             user.id, request.tag, ip, session->client_port());
        return Answer(session, Result::WrongPassword);
    }
    Stores::WriteError error;
    // Runs only after the password was verified, since the new hash is made from the text the
    // client sent. A failed upgrade is logged and does not stop the join.
    if (check.needs_upgrade) {
        const std::string hash = Password::Hash(request.password);
        if (hash.empty() || !store.UpgradeGroupPassword(group->id, group->password, hash, error))
            ctx_.error_log->error("UpdateGroup :: group password not upgraded (group_id: {0}, error: {1})", group->id,
                                  error.message);
    }
    // `added` tells a call that stored a new membership from one that succeeded without adding
    // any. Only a new membership goes on to the answer and the updates below.
    bool added = false;
    if (!store.AddMember(user.id, group->id, added, error))
        return ctx_.error_log->error("UpdateGroup :: {0} failed, group not joined (client_id: {1}, group_id: {2}, "
                                     "error: {3})",
                                     error.step, user.id, group->id, error.message);
    if (!added)
        return;
    Answer(session, Result::Success);

    Proto::Group joined = *group;
    // The copy goes to the registries as a root, whatever its depth in the tree.
    joined.level = 0;
    // Two registries hold the groups of a user, the logged-on clients and the user list; both must
    // follow the database.
    ctx_.clients.AddToGroup(user.id, joined);
    ctx_.users.AddToGroup(user.id, joined);
    // The snapshot from UpdateGroup still lacks the new group, so it is appended by hand before
    // the contact is sent.
    std::vector<Proto::Group> groups = user.groups;
    groups.push_back(joined);
    SendContact(user.id, groups, true, user.login, user.name, std::to_string(user.number));
    // The other command sessions of the account need the new list too, not just the one that
    // asked.
    for (const Session& s : ctx_.clients.GetCommandSessions(user.id))
        GroupList(s);
}

void ContactDirectory::CreateGroup(const Session& session, const Client& user, const Proto::Group& request)
{
    // The grants are read from the user list and not from the session's snapshot. Either bit is
    // enough: the mask is 0x1100000, so grants of 0x100001 leave 0x100000 and pass.
    if ((ctx_.users.GetClient(user.id).grants & kMayCreateGroups) == 0) {
        ctx_.error_log->error(
            "Processor::UpdateGroup :: User does not have grants to create private groups [SECURITY ALERT!]");
        return Answer(session, Result::Refused);
    }
    // Trimmed first, so that a name or tag of blanks counts as empty, and so that the length
    // check, the tag lookup and the stored row all see the same text.
    const std::string_view name = Trimmed(request.name);
    const std::string_view tag = Trimmed(request.tag);
    if (name.empty() || tag.empty() || !Common::TextLimits::GroupTooLong(name, tag).empty())
        return Answer(session, Result::Refused);
    const GroupStore groups(ctx_.db.main);
    if (groups.IsTagTaken(tag))
        return Answer(session, Result::TagInUse);
    // A parent below 1 becomes 0, the top level. The user is passed both as owner and as first
    // member, which go into the same write, and the empty guid makes the group writer draw a
    // random one.
    const std::int64_t id = groups_.CreateGroup(request.parent_id < 1 ? 0 : request.parent_id, name, tag,
                                                request.password, true, "", user.id, user.id,
                                                NewGroupId::AfterHighest);
    if (id < 1)
        return;  // logged by the group writer
    // Read back because the registries need the row as stored, with the password in its stored
    // form and the grants that were written. If the read fails the group still exists, so the
    // answer and the refresh below are sent all the same.
    const auto stored = groups.Load(id);
    if (stored) {
        const Proto::Group created(id, stored->parent_id, stored->tag, stored->name, user.id, stored->password,
                                   stored->grants, 0, false);
        ctx_.clients.AddToGroup(user.id, created);
        ctx_.users.AddToGroup(user.id, created);
    }
    ctx_.system_log->info("GroupUpdate :: Created limited invite group (id: {0}, tag: {1}, owner_id: {2})", id, tag,
                          user.id);
    Answer(session, Result::Success, id);
    RefreshContactLists();
}

}  // namespace Processor
