#pragma once
// The administration API: the router under "/api" with its rights gate, and the handlers of the
// views and the classic commands. It holds no state of its own; every request is answered from
// the hub, the registries and its own connection to the main database.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "api/AccountRights.h"
#include "api/RegistrationShare.h"

namespace Integration {
class IntegrationManager;
}

namespace Proto::DELIVERY_MESSAGES {
class Command;
}

namespace Security {
class Fail2Ban;
}

namespace Processor {

class IProcessor;
class ClientContainer;
class UserList;
class MailRoutes;

class API {
public:
    enum Method : int { Get = 2, Post = 4 };  // the HTTP library's verb numbers
    enum Version : int { Unsupported = 0, V1 = 1 };

    // Stores and delivers a chat batch as if its (already checked) sender had sent it; false when
    // it was refused (a message past the chat's size bound), nothing stored.
    using Deliver = std::function<bool(const Proto::DELIVERY_MESSAGES::Command&)>;

    API(IProcessor& hub, ClientContainer& clients, UserList& users, Deliver deliver,
        Integration::IntegrationManager& integration);

    using Caller = AccountRights::Caller;

    // One request. `target`: the request target after its first "api/", query included;
    // `client_ip`: the client's address (the forwarded one behind a trusted proxy). Writes the HTTP
    // status into *status where the route says so (preset 200) and returns the body.
    std::string Handle(std::string_view token, int method, int version, std::string_view target,
                       std::string_view body, std::string_view client_ip, int* status);
    // Whether Handle answers the request from memory alone: a version refusal, or a route that
    // reads no database when no token comes with it (the server information).
    bool AnswersInline(int method, int version, std::string_view target, bool with_token) const;

    // The identity query with scope "api": the rights word (0 when it fails), the user id (-1).
    std::uint32_t GetTokenGrants(std::string_view token) const;
    std::int64_t GetTokenOwner(std::string_view token) const;

    // The hub's mail routes; until they are set those routes answer 501.
    void SetMailRoutes(MailRoutes* routes) { mail_ = routes; }
    // The ban list that counts refused secrets at the partners' token exchange as the logon counts
    // wrong passwords; none until it is set.
    void SetBanList(Security::Fail2Ban* bans) { bans_ = bans; }
    // The realm whose principals single sign-on logs on: a login of the form name@realm is not
    // a self-registration's to take. Set once as the hub starts, before requests come.
    void SetKerberosRealm(std::string realm) { kerberos_realm_ = std::move(realm); }
    // The self-registrations one address may make within an hour ([Auth] RegistrationsPerAddress;
    // 0: no bound). Set as the hub starts.
    void SetRegistrationsPerAddress(unsigned per_hour) { registrations_.SetLimit(per_hour); }

    std::string GetServerInfo(bool full);
    std::string GetAdminServerSettings();
    // Moving the server's files or its mail is the owner's (AccountRights::OwnerOnlySetting).
    std::string SaveAdminServerSettings(const Caller& caller, std::string_view body, int* status);
    std::string SendMailInvite(std::string_view access_token, std::string_view body, int* status);
    std::string SendTestMail(std::string_view body, int* status);
    std::string RequestPasswordReset(std::string_view body, std::string_view client_ip, int* status);
    std::string ConfirmPasswordReset(std::string_view body, int* status);
    std::string GetAdminCan();
    std::string SubmitAdminCanJob(std::string_view body, int* status);
    std::string CancelAdminCanJob(std::string_view body, int* status);

    // Upkeep of the table auth of the API token database ([Db] APIDb, "api.db"); only the SHA-256
    // of a token is stored. Outcomes are not reported.
    void IssueToken(std::string_view name, std::string_view token, unsigned grants);
    void RevokeToken(std::string_view token);

    // Views. A failed read of the main database answers 500 "Database error"; the conference view
    // leaves the rows it cannot read out instead (logged).
    std::string GetAccessPolicy(std::string_view token, std::uint32_t grants);
    std::string GetAdminDashboard(int* status);
    std::string GetAdminUsers(int* status);
    std::string GetAdminGroups(int* status);
    std::string GetAdminConferences(bool summary, long long conference_id);

    // The panel's editing of users and groups: {"message","result"} answers, 500 when the hub
    // could not store a change. The user routes hold to AccountRights: 403 "Forbidden" otherwise.
    std::string SaveAdminUser(const Caller& caller, std::string_view body, int* status);
    std::string DeleteAdminUser(const Caller& caller, std::string_view body, int* status);
    std::string SaveAdminGroup(std::string_view body, int* status);
    std::string DeleteAdminGroup(std::string_view body, int* status);

    // Classic lists, and the recordings archive behind its own gate (administrators and the
    // recordings right).
    std::string GetUserList();
    std::string GetGroupList(long long client_id, int page);
    std::string GetConferenceList();
    std::string GetRecordingsArchive(std::string_view access_token, int* status);

    // Classic commands; each answers with the result record. A self-registration of an address
    // that made its bound of them within the hour is refused 429 before anything else is read.
    std::string RegisterUserFrom(std::string_view client_ip, std::string_view body, int* status);
    std::string RegisterUser(std::string_view body, int* status);
    std::string CreateGroup(std::string_view body, int* status);
    std::string EditGroup(std::string_view body, int* status);
    std::string DeleteGroup(std::string_view body, int* status);
    std::string CreateUser(const Caller& caller, std::string_view body, int* status);
    std::string EditUser(const Caller& caller, std::string_view body, int* status);
    std::string RedirectUser(std::string_view body, int* status);
    std::string DeleteUser(const Caller& caller, std::string_view body, int* status);
    std::string SendMessage(std::string_view token, std::string_view body, int* status);

    // Conference editing; a failure of the hub to store the change answers 500.
    std::string SaveAdminConference(std::string_view body, int* status);
    std::string SaveAdminConferenceMembers(std::string_view body, int* status);
    std::string DeleteAdminConference(std::string_view body, int* status);
    std::string ShutdownAdminConference(std::string_view body, int* status);
    std::string KickAdminConferenceMember(std::string_view body, int* status);

    // Transcription jobs of a conference and reviews; each checks the caller itself.
    std::string StartConferenceTranscriber(std::string_view token, std::string_view body, int* status);
    std::string StopConferenceTranscriber(std::string_view token, std::string_view body, int* status);
    std::string SubmitConferenceReview(std::string_view token, std::string_view body, int* status);

    IProcessor& hub() const { return hub_; }

private:
    // Handle past the ban list: the partner API or the route tables.
    std::string Dispatch(std::string_view token, int method, int version, std::string_view target,
                         std::string_view path, std::string_view body, std::string_view client_ip, int* status);

    IProcessor& hub_;
    ClientContainer& clients_;
    UserList& users_;
    Deliver deliver_;
    Integration::IntegrationManager& integration_;
    MailRoutes* mail_ = nullptr;
    Security::Fail2Ban* bans_ = nullptr;
    std::string kerberos_realm_;
    RegistrationShare registrations_;
};

// Text without leading and trailing space, tab, line feed and carriage return.
std::string Trim(std::string textual);
// Whether name=value occurs anywhere in the query (a plain substring test).
bool HasQueryParam(std::string_view query, std::string_view name, std::string_view value);
// The signed decimal number after the first name= (up to "&", "#" or the end); 0 when absent,
// not a number or out of range.
long long GetQueryIntParam(std::string_view query, std::string_view name);
// The main database named by the settings ([Db] MainDb, "main.db").
std::string MainDbPath();

}  // namespace Processor
