#pragma once
// One conference as the client protocol shows it: identity, texts, founder, type and option
// flags, the next scheduled start, live participant count and the member list.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/Json.h"
#include "protocol/Member.h"

namespace Proto {

// Conference kind; the conference runtime gives the other values their meaning.
enum class ConferenceType : std::int32_t {
    Undefined = 0,
    Symmetric = 1,  // every member is a speaker; temporary conferences are of this type
};

class Conference {
public:
    Conference() = default;
    explicit Conference(std::int64_t id);
    explicit Conference(std::string_view tag);
    Conference(std::int64_t id, bool deleted);
    Conference(std::int64_t id, std::string_view tag, std::string_view name, std::string_view descr,
               std::string_view founder, std::int64_t founder_id, ConferenceType type, std::uint32_t grants,
               std::uint32_t duration, const std::vector<Member>& members, bool connect_members, bool temp,
               bool deleted);

    // Reads one conference object; "id" is required. Conversion failures raise (the library's
    // type error, std::out_of_range for a missing "id") and leave the fields read so far set.
    bool Parse(const JsonMap& obj);
    std::string Serialize() const;
    // Appends the object's text to out (lists of records are written without copies).
    void SerializeTo(std::string& out) const;

    bool operator==(const Conference&) const = default;
    // Every field back to its default.
    void Clear();

    std::int64_t id = 0;
    std::string tag;
    std::string name;
    std::string descr;
    std::string avatar;
    std::string founder;
    std::int64_t founder_id = 0;
    ConferenceType type = ConferenceType::Undefined;
    std::uint32_t grants = 0;  // option flags
    std::uint64_t duration = 0;
    std::uint64_t schedule_time = 0;       // Unix seconds
    std::uint32_t schedule_week_days = 0;  // bit 0 Sunday ... bit 6 Saturday; 0: one-time
    std::uint64_t schedule_duration = 0;   // seconds; 0: no limit
    std::uint64_t schedule_soon_time = 0;  // Unix seconds of the next start; 0: none known
    bool schedule_clear = false;
    std::uint32_t participants_count = 0;
    std::vector<Member> members;
    bool connect_members = false;
    bool temp = false;
    bool deleted = false;
};

}  // namespace Proto
