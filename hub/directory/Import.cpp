/*
 * Reads a text list of accounts and creates them in one database import. ParseImportText repairs
 * the encoding, splits the text into lines and fields and fills one record per usable line.
 * LoadUsersList then drops lines with unacceptable logins, checks lengths, hashes passwords,
 * stores what is left and finally announces each new account and enters it in the user list. A bad
 * login costs only its own line, while a text that is too long, a failed hash or a failed write
 * ends the import with nothing stored.
 */
#include "hub/directory/Import.h"

#include <cstdlib>
#include <set>
#include <string>

#include <spdlog/spdlog.h>

#include "foundation/Lookalike.h"
#include "foundation/Screen.h"
#include "foundation/Text.h"
#include "foundation/TextLimits.h"
#include "hub/logon/Accounts.h"
#include "hub/context/HubContext.h"
#include "hub/directory/Contacts.h"
#include "hub/stores/GroupStore.h"
#include "state/UserList.h"

namespace Processor {

namespace {

// Grant bits, joined by OR: a line with both flags set adds 0x11.
constexpr std::uint32_t kCreateConference = 0x1;
constexpr std::uint32_t kTcpOnly = 0x10;

// The length of the valid UTF-8 sequence at the start of `s`, 0 when it is not one.
std::size_t Utf8Length(std::string_view s)
{
    // char may be signed, and the comparisons below need values from 0 to 255. The first byte is
    // read at once, so `s` must not be empty.
    const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char c = b(0);
    // The high bits of the first byte give the length: 0xC3 >> 5 is 6, so 2 bytes; 0xE2 >> 4 is
    // 14, so 3. A stray continuation byte such as 0x82 fits no case and gives 0.
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || n > s.size())
        return 0;
    for (std::size_t i = 1; i < n; ++i)
        if ((b(i) & 0xC0) != 0x80)
            return 0;
    if (n == 2 && c < 0xC2)
        return 0;  // overlong
    if (n == 3 && ((c == 0xE0 && b(1) < 0xA0) || (c == 0xED && b(1) >= 0xA0)))
        return 0;  // overlong or a surrogate
    // 0xF5 to 0xF7 also pass the 4-byte test above, since 0xF5 >> 3 is 30, so they have to be
    // refused here.
    if (n == 4 && ((c == 0xF0 && b(1) < 0x90) || c > 0xF4 || (c == 0xF4 && b(1) >= 0x90)))
        return 0;  // overlong or above U+10FFFF
    return n;
}

// Each bad byte becomes U+FFFD and reading resumes at the very next byte, so valid text after it
// is kept. E2 82 41 gives two replacement characters and then "A". Every pass removes at least one
// byte, so the loop ends.
std::string ValidUtf8(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        const std::size_t n = Utf8Length(text);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            text.remove_prefix(1);
        } else {
            out.append(text.substr(0, n));
            text.remove_prefix(n);
        }
    }
    return out;
}

// Each character of `separators` splits on its own and empty parts are kept: "a;;b" gives "a", ""
// and "b", and empty text gives one empty part. The parts are views into `text`.
std::vector<std::string_view> Split(std::string_view text, std::string_view separators)
{
    std::vector<std::string_view> parts;
    for (;;) {
        const auto at = text.find_first_of(separators);
        parts.push_back(text.substr(0, at));
        if (at == std::string_view::npos)
            return parts;
        text.remove_prefix(at + 1);
    }
}

// atoi needs a terminated string, which a view does not promise, hence the copy. Text that does
// not start with a number gives 0.
int Atoi(std::string_view field)
{
    return std::atoi(std::string(field).c_str());
}

// Hours and minutes, with optional seconds: "1:30" is 5400 and "1:30:15" is 5415. A field without
// a colon gives 0, and with more than three pieces the seconds are not counted.
std::int64_t TimeLimit(std::string_view field)
{
    const auto pieces = Split(field, ":");
    if (pieces.size() < 2)
        return 0;
    std::int64_t seconds = std::int64_t{Atoi(pieces[0])} * 3600 + std::int64_t{Atoi(pieces[1])} * 60;
    if (pieces.size() == 3)
        seconds += Atoi(pieces[2]);
    return seconds;
}

bool Flag(std::string_view field)
{
    return !field.empty() && field != "0";
}

}  // namespace

// "Ann;;;ann;pw;12;1:30;1;0" gives name Ann, login ann, number 12, a limit of 5400 seconds and the
// first grant only. Fields 1 and 2 are not read, and those after the login may be missing.
// Splitting at "\r\n" yields an empty line between the two characters, which the field count
// drops.
std::vector<ImportedUser> ParseImportText(std::string_view text)
{
    // Kept in a local because the lines and fields are views into it until the loop ends.
    const std::string valid = ValidUtf8(text);
    std::vector<ImportedUser> users;
    for (const std::string_view line : Split(valid, "\r\n")) {
        const auto fields = Split(line, ";,\t");
        if (fields.size() < 4 || fields[3].empty())
            continue;
        ImportedUser u;
        u.name = fields[0];
        u.login = fields[3];
        if (fields.size() > 4)
            u.password = fields[4];
        if (fields.size() > 5)
            u.number = Atoi(fields[5]);
        if (fields.size() > 6)
            u.time_limit = TimeLimit(fields[6]);
        if (fields.size() > 7 && Flag(fields[7]))
            u.grants |= kCreateConference;
        if (fields.size() > 8 && Flag(fields[8]))
            u.grants |= kTcpOnly;
        users.push_back(std::move(u));
    }
    return users;
}

// Passwords are hashed before the write begins, so that the import holds the database only for
// its inserts; the new users are announced once they are stored.
void ContactDirectory::LoadUsersList(std::string_view text)
{
    std::vector<ImportedUser> users = ParseImportText(text);
    // A login the user registry does not give (another account's, even but for letter case or by
    // sight, or one that could pass for another), or one an earlier line's could pass for, is
    // left out.
    std::set<std::string> earlier;  // the look-alike keys of the lines kept
    std::erase_if(users, [&](const ImportedUser& u) {
        UserList::NewLogin check = ctx_.users.CheckNewLogin(u.login);
        const Common::LookalikeKeys keys = Common::LoginLookalikeKeys(u.login);
        if (check == UserList::NewLogin::free &&
            (earlier.count(keys.first) || (!keys.second.empty() && earlier.count(keys.second))))
            check = UserList::NewLogin::taken;
        // Only a kept line leaves its keys behind, so a line that was left out does not block a
        // later one.
        if (check == UserList::NewLogin::free) {
            earlier.insert(keys.first);
            if (!keys.second.empty())
                earlier.insert(keys.second);
            return false;
        }
        if (check == UserList::NewLogin::hidden || check == UserList::NewLogin::unclear)
            ctx_.error_log->warn("LoadUsersList :: a login that could pass for another left out");
        else
            ctx_.error_log->warn("LoadUsersList :: a login another account has, or has but for letter case or by "
                                 "sight, left out (login: {0})",
                                 u.login);
        return true;
    });
    const UserProfile no_profile;
    // All lengths are checked before the first hash is made. The number logged counts the
    // remaining users from 1, not the lines of the text.
    for (std::size_t i = 0; i < users.size(); ++i)
        if (const std::string_view field = Common::TextLimits::AccountTooLong(users[i].name, users[i].login, no_profile);
            !field.empty())
            return ctx_.error_log->error("LoadUsersList :: {0} too long, nothing imported (user: {1})", field, i + 1);
    // Runs parallel to `users` by index, so neither list may be reordered or shortened from here
    // on. It keeps the texts as they were before Screen changes them for the database.
    std::vector<std::pair<std::string, std::string>> plain;  // login and name as announced
    plain.reserve(users.size());
    for (ImportedUser& u : users) {
        plain.emplace_back(u.login, u.name);
        bool hashed = false;
        u.password = StoredPasswordForm(u.password, hashed);
        if (!hashed) {
            ctx_.error_log->error("LoadUsersList :: password could not be hashed, nothing imported (login: {0})",
                                  u.login);
            return;
        }
        u.name = Common::HTML::Screen(u.name);
        u.login = Common::HTML::Screen(u.login);
    }
    DirectoryStore store(ctx_.db.main);
    const std::int64_t base = GroupStore(ctx_.db.main).BaseGroupId();
    Stores::WriteError error;
    if (store.Import(users, base, error) < 0)
        return ctx_.error_log->error("LoadUsersList :: {0} failed, nothing imported (error: {1})", error.step,
                                     error.message);
    const std::vector<Proto::Group> groups{Proto::Group(base, false)};
    for (std::size_t i = 0; i < users.size(); ++i) {
        // Accounts without an id after the import are neither announced nor entered in the user
        // list.
        if (users[i].id <= 0)
            continue;
        SendContact(users[i].id, groups, false, plain[i].first, plain[i].second, std::to_string(users[i].number));
        // The new accounts log on, and hold their logins against the next ones, at once.
        ctx_.users.AddUser(users[i].id, Proto::MemberType{1}, users[i].number, plain[i].first, users[i].password,
                           plain[i].second, groups, users[i].grants, static_cast<std::uint64_t>(users[i].time_limit));
    }
}

}  // namespace Processor
