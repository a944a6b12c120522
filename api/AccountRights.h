#pragma once
// Who may change whose account and rights through the administration API, as pure functions of
// rights masks (the stored grants of the caller and of the account).
//
// Nobody gives a right he does not hold, and the platform owner's right, an owner's account and
// the settings that move the server's files or its mail, or change its own address, are the
// owner's alone: an owner holds every right; an administrator changes, demotes or deletes no
// owner and makes nobody an owner. Rights may be taken from a non-owner by any administrator.
#include <cstdint>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace Processor::AccountRights {

inline constexpr std::uint32_t kOwner = 0x100000;
inline constexpr std::uint32_t kAdmin = 0x200000;
// Bits anybody who may edit accounts sets or clears: conference creation (what self-registration
// gives everyone) and the two transport choices. Every other bit is a right one gives only while
// holding it.
inline constexpr std::uint32_t kOpenBits = 0x1 | 0x10 | 0x20;

// The caller of an administration route: its user id and its current rights.
struct Caller {
    std::int64_t id = -1;
    std::uint32_t grants = 0;
};

enum class Verdict {
    allowed,
    not_held,    // a right the caller does not hold would be given
    owner_only,  // the owner right, or an owner's account, is the owner's to change
};

// The refusal's reason as the logs give it.
inline const char* Reason(Verdict verdict)
{
    return verdict == Verdict::owner_only ? "only the owner may do it" : "a right the caller does not hold";
}

inline bool IsOwner(std::uint32_t grants)
{
    return (grants & kOwner) != 0;
}

// An account's rights going from `before` to `after` (a new account: `before` 0).
Verdict MaySetRights(std::uint32_t caller, std::uint32_t before, std::uint32_t after);
// A new account with the rights `rights`.
Verdict MayCreate(std::uint32_t caller, std::uint32_t rights);
// A change of an account holding `before` that leaves it `after` (name, login, password and
// profile included: an owner's account is changed by an owner only).
Verdict MayEdit(std::uint32_t caller, std::uint32_t before, std::uint32_t after);
// The deletion of an account holding `target`.
Verdict MayDelete(std::uint32_t caller, std::uint32_t target);

// The first member of a settings save that changes where the server keeps its files (storage,
// database, recordings, certificates), how and where it sends mail, or the server's own address
// (its address and port, which mailed links are built from, and the addresses it gives clients
// for their media), compared with the current settings document as the save would merge it
// (members of another type than the save takes are no change; an address is compared as the save
// stores it, without its scheme; an empty mail password keeps the stored one). Empty when there
// is none.
std::string_view OwnerOnlySetting(const nlohmann::json& current, const nlohmann::json& body);

}  // namespace Processor::AccountRights
