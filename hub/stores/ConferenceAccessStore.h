#pragma once
// The main-database reads of the conference access check that the transcriber routes share: the
// live conference of a tag with its founder, and a user's stored grants in it. One connection per
// request; a read that fails finds nothing.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace db {
class connection;
}

namespace Processor {

class ConferenceAccessStore {
public:
    explicit ConferenceAccessStore(const std::string& main_db_path);
    ~ConferenceAccessStore();

    struct Conference {
        std::int64_t id = 0;
        std::int64_t founder_id = 0;
    };
    // The conference with the tag that is not marked deleted.
    std::optional<Conference> FindLive(std::string_view tag);
    // The grants word of the user's membership; 0 when the user is no member.
    std::uint32_t MemberGrants(std::int64_t conference_id, std::int64_t client_id);

private:
    std::unique_ptr<db::connection> con_;
};

}  // namespace Processor
