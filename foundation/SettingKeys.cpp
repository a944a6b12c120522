/*
 * Looks a setting up by its entry, through the environment-aware reader when the entry names a
 * variable and straight from the INI store when it does not.
 */
#include "foundation/SettingKeys.h"

#include "foundation/Config.h"

namespace Common::Setting {

namespace {

// Stands for a key the configuration does not hold (no configured text can be it).
constexpr std::string_view kAbsent = "\x01<absent>\x01";

}  // namespace

std::string Get(const Text& s)
{
    return Get(s, s.def);
}

std::string Get(const Text& s, std::string_view def)
{
    const Key& k = s.where;
    return k.env ? GetEnvConfigString(k.env, k.section, k.key, def) : kiv::config::get_string(k.section, k.key, def);
}

int Get(const Number& s)
{
    return Get(s, s.def);
}

int Get(const Number& s, int def)
{
    const Key& k = s.where;
    return k.env ? GetEnvConfigInt(k.env, k.section, k.key, def) : kiv::config::get_int(k.section, k.key, def);
}

bool Get(const Flag& s)
{
    return Get(s, s.def);
}

bool Get(const Flag& s, bool def)
{
    // Read as a number, so 2 or -1 also turns the flag on.
    return Get(Number{s.where, def ? 1 : 0}) != 0;
}

std::optional<std::string> GetIfSet(const Text& s)
{
    // The marker comes back only when neither source holds the key, so the entry's own default is
    // never returned here.
    std::string v = Get(s, kAbsent);
    if (v == kAbsent)
        return std::nullopt;
    return v;
}

std::string DefaultStorageRoot()
{
    return Get(kUserInstallPath) + "/storage";
}

}  // namespace Common::Setting
