#pragma once
// The directory as clients see it: the group list, the contact list (searches and the full
// refresh), personal contacts, contact cards announced after a change, joins and invite groups
// created by clients, the contact-list settings, the bulk import and the administration's group
// list. Lists are built from the directory kept in memory (hub/directory/DirectoryCache.h), which
// reads again what main.db notes as changed; a search reads its users (hub/stores/DirectoryStore.h).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "seam/IProcessor.h"
#include "protocol/AvatarHashes.h"

namespace Proto {
class Member;
}
namespace Security {
class Fail2Ban;
}

namespace Processor {

class HubContext;
class GroupDirectory;
class DirectoryCache;
struct Client;

// Sets the member's avatar fields for a client that holds `known` avatar hashes: nothing when the
// client has this very avatar, else the avatar and its hash, flagged to be written (even empty)
// when it is not empty or the client held another one.
void ApplyAvatarDelta(Proto::Member& member, std::string avatar, const Proto::AvatarHashes& known);

class ContactDirectory {
public:
    using Session = IProcessor::Session;

    // `groups` writes the groups that clients create; `bans` counts wrong join passwords as it
    // counts failed logons, and refuses the joins of a banned address.
    ContactDirectory(HubContext& ctx, GroupDirectory& groups, Security::Fail2Ban& bans);
    ~ContactDirectory();
    ContactDirectory(const ContactDirectory&) = delete;
    ContactDirectory& operator=(const ContactDirectory&) = delete;

    void GroupList(const Session& session);
    void SearchContact(const Session& session, const Proto::SEARCH_CONTACT::Command& cmd);
    // A logon's group list, then its full contact list (with the client's avatar hashes), from
    // one look at the directory; written as the logon's initial state (IWSSession::write_initial).
    void InitialLists(const Session& session, const Proto::AvatarHashes& known);
    void UpdateContacts(const Session& session, const Proto::CONTACTS_UPDATE::Command& cmd);
    void UpdateGroup(const Session& session, const Proto::GROUP_UPDATE_REQUEST::Command& cmd);

    // Every live command session: its user's groups reloaded into the registry, then a fresh
    // group list and contact list (contact lists only when `groups` is false).
    void RefreshContactLists(bool groups = true);
    // The group list to every live command session whose user sees `group` or is not limited;
    // to every session when `group` is 0.
    void SendGroupLists(std::int64_t group);
    // The user's contact card, as one-member contact list, to every live command session whose
    // user sees him (SightOf).
    void SendContact(std::int64_t id, const std::vector<Proto::Group>& groups, bool online, std::string_view login,
                     std::string_view name, std::string_view number);
    // A deleted user: a contact list holding only him, marked deleted, to every live session.
    void AnnounceDeletedUser(std::int64_t id);

    // How a user in `groups` sees `other`: limited when he is in at least one group and in no
    // unrestricted one; a limited user sees the members of his groups and of the groups below
    // them, anybody else sees everybody.
    struct Sight {
        bool limited = false;
        bool sees = true;
    };
    Sight SightOf(const std::vector<Proto::Group>& groups, std::int64_t other);

    // Reads the directory into memory, so that the first logons after a start find it there
    // rather than wait, all of them, for one of them to read it. The number of users listed.
    std::size_t ReadDirectory();

    void ChangeUserSetting(std::string_view key, std::string_view value);
    void LoadUsersList(std::string_view text);
    void GetAPIGroups(std::int64_t parent_id, std::vector<Proto::Group>& out) const;

private:
    void JoinGroup(const Session& session, const Client& user, const Proto::Group& request);
    void CreateGroup(const Session& session, const Client& user, const Proto::Group& request);

    HubContext& ctx_;
    GroupDirectory& groups_;
    Security::Fail2Ban& bans_;
    std::unique_ptr<DirectoryCache> cache_;  // what the lists are built from
};

}  // namespace Processor
