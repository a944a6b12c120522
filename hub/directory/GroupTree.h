#pragma once
// The group tree of main.db held in memory: every group row read once, then walked, tested and
// listed without another query. A walk is depth-first pre-order (each group followed by its live
// descendants), siblings in the order the rows came in (by name), levels counted from the walk's
// start; a cycle in parent ids is cut where it closes and reported through `on_cycle`.
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "hub/stores/GroupGrants.h"
#include "protocol/Group.h"

namespace Processor {

class GroupTree {
public:
    // Called for a branch cut by the cycle guard: the message to log.
    using CycleReport = std::function<void(const std::string&)>;

    GroupTree() = default;
    // Every groups row, deleted ones included (`deleted` set), in the order siblings are listed.
    explicit GroupTree(std::vector<Proto::Group> rows, CycleReport on_cycle = {});

    // Appends the live subtree below `parent` (0: the whole tree) to `out`, direct children at
    // level + 1. `visited` guards one walk against cycles.
    void Walk(std::int64_t parent, int level, std::vector<Proto::Group>& out, std::set<std::int64_t>& visited) const;
    // The live subtree below `parent`, direct children at level 0.
    std::vector<Proto::Group> Subtree(std::int64_t parent) const;

    // True unless one of the groups exists (live or not) and is neither limited nor private.
    bool IsLimitedUser(const std::vector<Proto::Group>& user_groups) const;
    // The group is one of the user's groups or lies below one of them.
    bool Sees(std::int64_t group, const std::vector<Proto::Group>& user_groups) const;
    // The row of the group, live or not; null when there is none.
    const Proto::Group* Find(std::int64_t id) const;
    // The ids of the private groups (live or not), ascending, each with its owner.
    std::vector<std::pair<std::int64_t, std::int64_t>> PrivateGroups() const;
    bool IsLive(std::int64_t id) const;

private:
    std::vector<Proto::Group> rows_;
    std::unordered_map<std::int64_t, std::size_t> by_id_;
    std::unordered_map<std::int64_t, std::vector<std::size_t>> children_;  // live rows by parent
    CycleReport on_cycle_;
};

// Display names of the top-level groups in the full view.
inline constexpr const char* kOwnContactsName = "Личные контакты";
inline constexpr const char* kCompanyContactsName = "Контакты компании";

// The whole live tree as users in an unrestricted group see it, top-level groups renamed, before
// other users' private groups are taken out (ShownTo).
std::vector<Proto::Group> FullView(const GroupTree& tree);
inline bool ShownTo(const Proto::Group& g, std::int64_t user)
{
    return !GroupGrants::PrivateLike(g.grants) || g.owner_id == user;
}
// Whether a contact card shown to `receiver` lists the group (by id): private groups only to
// their owner; a group the tree does not hold is listed.
inline bool ShownOnCard(const GroupTree& tree, std::int64_t group, std::int64_t receiver)
{
    const Proto::Group* g = tree.Find(group);
    return !g || ShownTo(*g, receiver);
}

// The group list a user receives. A user in at least one unrestricted group sees the whole live
// tree without other users' private groups, top-level groups renamed; a limited user sees his own
// live groups as roots, each followed by its live subtree, except those already listed (as a
// root or below an earlier one).
std::vector<Proto::Group> BuildGroupList(const GroupTree& tree, const std::vector<Proto::Group>& user_groups,
                                         std::int64_t user_id);

// The users a limited user may see: the members of his groups and of every group below them,
// given the members of each group. A private group (his personal contacts) adds its owner alone:
// the contacts a user adds never widen what he sees.
std::set<std::int64_t> VisibleUsers(const GroupTree& tree, const std::vector<Proto::Group>& user_groups,
                                    const std::unordered_map<std::int64_t, std::vector<std::int64_t>>& members);

}  // namespace Processor
