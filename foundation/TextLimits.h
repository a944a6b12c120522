#pragma once
// The bounds on the texts callers set that other users receive: names, descriptions, avatars and
// the other profile texts of accounts, conferences, groups and partner rooms. Written once; every
// writer of such a text checks it here and refuses a text past its bound, storing nothing.
//
// A bound counts the bytes of the text as the caller gave it (UTF-8, before any escaping): a name
// of 1 KiB holds 1024 Latin or 512 Cyrillic letters. Real use never meets them; they keep what one
// caller writes from weighing on every other user's lists.
#include <cstddef>
#include <initializer_list>
#include <string_view>

namespace Common::TextLimits {

// One-line texts: display names, logins, conference and group names and tags (temporary
// conferences' too), a profile's position, phone, e-mail, birth date and gender, a capture
// device's name, a partner room's display names and times.
inline constexpr std::size_t kName = 1024;
// Free texts: a conference's description, a profile's bio and digital footprint, a capture
// device's metadata.
inline constexpr std::size_t kDescription = 8192;
// An avatar: an image as text.
inline constexpr std::size_t kAvatar = 262144;

struct Field {
    std::string_view name;  // how a refusal names the text
    std::string_view text;
    std::size_t limit;
};

// The name of the first text longer than its bound; empty when every one fits.
constexpr std::string_view FirstTooLong(std::initializer_list<Field> fields)
{
    for (const Field& f : fields)
        if (f.text.size() > f.limit)
            return f.name;
    return {};
}

// An account's name, login and eight profile texts, from anything that holds the eight (a client's
// request, an account edit, an administrator's body).
template <class Profile>
constexpr std::string_view AccountTooLong(std::string_view name, std::string_view login, const Profile& p)
{
    return FirstTooLong({{"name", name, kName},
                         {"login", login, kName},
                         {"avatar", p.avatar, kAvatar},
                         {"position", p.position, kName},
                         {"phone", p.phone, kName},
                         {"email", p.email, kName},
                         {"bio", p.bio, kDescription},
                         {"birth_date", p.birth_date, kName},
                         {"gender", p.gender, kName},
                         {"digital_footprint", p.digital_footprint, kDescription}});
}

// A conference's texts.
constexpr std::string_view ConferenceTooLong(std::string_view name, std::string_view tag, std::string_view descr,
                                             std::string_view avatar)
{
    return FirstTooLong({{"name", name, kName}, {"tag", tag, kName}, {"description", descr, kDescription},
                         {"avatar", avatar, kAvatar}});
}

// A capture device's texts (its metadata goes to every participant who sees it).
constexpr std::string_view DeviceTooLong(std::string_view name, std::string_view metadata)
{
    return FirstTooLong({{"name", name, kName}, {"metadata", metadata, kDescription}});
}

// A group's texts.
constexpr std::string_view GroupTooLong(std::string_view name, std::string_view tag)
{
    return FirstTooLong({{"name", name, kName}, {"tag", tag, kName}});
}

}  // namespace Common::TextLimits
