#pragma once
// "want_speak": from a client a raised-hand change (with "raised_hand") or a request to speak
// (without); from the server a request to speak passed on to the conference's managers.
// "turn_speaker" is a bare name with no record.
#include <cstdint>
#include <string>
#include <string_view>

namespace Proto::TURN_SPEAKER {
inline constexpr std::string_view NAME = "turn_speaker";
}

namespace Proto::WANT_SPEAK {

inline constexpr std::string_view NAME = "want_speak";

class Command {
public:
    Command() = default;
    Command(std::int64_t user_id, std::string_view user_name, bool is_speak)
        : user_id(user_id), user_name(user_name), is_speak(is_speak)
    {
    }

    // "is_speak" and "raised_hand" take booleans or numbers cut to a signed 8-bit value, so 256
    // reads as clear.
    bool Parse(std::string_view text);
    // "user_id", "user_name" and "is_speak" always; "raised_hand" only when has_raised_hand.
    std::string Serialize() const;

    std::int64_t user_id = 0;
    std::string user_name;
    bool is_speak = false;
    bool has_raised_hand = false;  // "raised_hand" was present in the text, or is to be written
    bool raised_hand = false;
};

}  // namespace Proto::WANT_SPEAK
