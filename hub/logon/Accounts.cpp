/*
 * Gives passwords their stored form; Argon2 encodings pass unchanged, so storing one again never
 * hashes it twice.
 */
#include "hub/logon/Accounts.h"

#include "hub/logon/Passwords.h"

namespace Processor {

std::string StoredPasswordForm(const std::string& password, bool& ok)
{
    ok = true;
    if (password.empty() || Password::IsHash(password))
        return password;
    std::string hash = Password::Hash(password);
    ok = !hash.empty();
    return hash;
}

}  // namespace Processor
