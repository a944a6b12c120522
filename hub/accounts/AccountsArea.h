#pragma once
// User accounts: creating and editing them (the administration's writers and a client's own
// profile change or self-registration), and telling the registries, the directory and the user's
// own sessions of the change.
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "seam/IProcessor.h"
#include "protocol/Group.h"

namespace Proto::USER_UPDATE_REQUEST {
class Command;
}

namespace Processor {

class HubContext;
class ContactDirectory;
class LogonSessions;
class MediaRouting;
struct AccountEdit;
struct AccountRow;

class AccountsArea {
public:
    using Session = IProcessor::Session;

    // `logon` ends the user's other sessions when his password changes.
    AccountsArea(HubContext& ctx, ContactDirectory& directory, LogonSessions& logon, MediaRouting& routing);

    std::int64_t CreateUser(const std::vector<Proto::Group>& groups, std::string_view name, std::string_view login,
                            std::string_view password, int number, std::uint64_t time_limit, bool grant1, bool grant10,
                            bool grant20, std::string_view guid);
    std::int64_t CreateUserWithProfile(const std::vector<Proto::Group>& groups, std::string_view name,
                                       std::string_view login, std::string_view password, int number,
                                       std::uint64_t time_limit, const UserProfile& profile);
    bool EditUser(std::int64_t id, const std::vector<Proto::Group>& groups, std::string_view name,
                  std::string_view login, std::string_view password, int number, std::int64_t time_limit, int grant1,
                  int grant10, int grant20, std::string_view guid, std::string_view avatar, std::string_view position,
                  std::string_view phone, std::string_view email, std::string_view bio, std::string_view birth_date,
                  std::string_view gender, std::string_view digital_footprint, bool has_avatar, bool has_position,
                  bool has_phone, bool has_email, bool has_bio, bool has_birth_date, bool has_gender,
                  bool has_digital_footprint, std::int64_t grants, bool replace_groups);
    // "user_update_request": a client's own profile change or self-registration.
    void UserUpdate(Session session, const Proto::USER_UPDATE_REQUEST::Command& cmd);

    // The account writers behind CreateUser and EditUser, telling whether anything was stored:
    // the new id or -1, true or false. Nothing is half-written. A login the user registry does
    // not give (UserList::CheckNewLogin: taken, even but for letter case or by sight, or unclear)
    // is refused; an account keeps its own. A new password ends every token and every other
    // session of the user; `changer`, the user's own session that made the change, goes on.
    std::int64_t CreateAccount(const std::vector<Proto::Group>& groups, std::string_view name, std::string_view login,
                               std::string_view password, int number, std::uint64_t time_limit,
                               bool allow_create_conference, bool use_tcp_only, bool use_consolidator,
                               std::string_view guid, const UserProfile* profile = nullptr);
    bool EditAccount(const AccountEdit& edit, const Session& changer = nullptr);

private:
    // The steps of an edit: the stored form of a new password (false when it could not be hashed;
    // without a new password none), the grant mask, and telling the client registry, the user's
    // sessions and the directory.
    bool EditedPassword(const AccountEdit& edit, std::string& password) const;
    static std::uint32_t EditedGrants(const AccountEdit& edit, std::uint32_t stored);
    void AnnounceAccountEdit(std::int64_t id, const std::string& login, const std::string& name,
                             const AccountRow& row, const std::vector<Proto::Group>& list, std::uint32_t old_grants);

    // Whether the account (-1: a new one) may take the login; the refusal is logged for
    // `operation`.
    bool GivesLogin(std::string_view operation, std::string_view login, std::int64_t account) const;

    HubContext& ctx_;
    ContactDirectory& directory_;
    LogonSessions& logon_;
    MediaRouting& routing_;
    // A login's check and its write happen one at a time: two new accounts never both take a
    // login that each found free.
    std::mutex logins_;
};

}  // namespace Processor
