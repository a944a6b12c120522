/*
 * Indexes the group rows by id and by parent and answers questions about the hierarchy from those
 * two maps. Deleted rows can be found by id but are left out of the parent map, so a walk neither
 * lists them nor passes through them. Walk does the recursion for Subtree, on which Sees, FullView
 * and VisibleUsers rest; BuildGroupList also calls it directly, to put a limited user's roots in
 * front of their branches. The tree is not changed after construction, and the lists handed out
 * are copies that callers may alter.
 */
#include "hub/directory/GroupTree.h"

#include <algorithm>

#include <fmt/format.h>

namespace Processor {

GroupTree::GroupTree(std::vector<Proto::Group> rows, CycleReport on_cycle)
    : rows_(std::move(rows)), on_cycle_(std::move(on_cycle))
{
    by_id_.reserve(rows_.size());
    for (std::size_t i = 0; i < rows_.size(); ++i) {
        // emplace keeps the first row when an id occurs twice. Indexes are stored instead of
        // pointers, so both maps stay valid when the tree is copied or moved.
        by_id_.emplace(rows_[i].id, i);
        if (!rows_[i].deleted)
            children_[rows_[i].parent_id].push_back(i);
    }
}

void GroupTree::Walk(std::int64_t parent, int level, std::vector<Proto::Group>& out,
                     std::set<std::int64_t>& visited) const
{
    // 0 stands for the top of the tree and not for a group, so it is not entered in `visited`.
    if (parent != 0 && !visited.insert(parent).second) {
        if (on_cycle_)
            on_cycle_(fmt::format("Processor::GetChildGroups skipped cyclic group tree branch (parent_id: {})", parent));
        return;
    }
    const auto it = children_.find(parent);
    if (it == children_.end())
        return;
    for (const std::size_t i : it->second) {
        const Proto::Group& row = rows_[i];
        // With 5 under 7 and 7 under 5, a walk from 5 marks 5, lists 7, marks 7 and then finds 5
        // marked: that is reported and the recursion ends.
        if (visited.count(row.id)) {
            if (on_cycle_)
                on_cycle_(fmt::format("Processor::GetChildGroups skipped cyclic group (id: {}, parent_id: {})", row.id,
                                      parent));
            continue;
        }
        Proto::Group& g = out.emplace_back(row);
        // Set before the recursion, because nested calls append to `out` and a reallocation there
        // leaves `g` dangling.
        g.level = level + 1;
        Walk(row.id, level + 1, out, visited);
    }
}

std::vector<Proto::Group> GroupTree::Subtree(std::int64_t parent) const
{
    std::vector<Proto::Group> out;
    std::set<std::int64_t> visited;
    Walk(parent, -1, out, visited);
    return out;
}

bool GroupTree::IsLimitedUser(const std::vector<Proto::Group>& user_groups) const
{
    // Ids without a row are passed over, and an empty list gives true, so BuildGroupList tests for
    // emptiness first.
    return std::none_of(user_groups.begin(), user_groups.end(), [this](const Proto::Group& g) {
        const Proto::Group* row = Find(g.id);
        return row && !GroupGrants::Restricted(row->grants);
    });
}

bool GroupTree::Sees(std::int64_t group, const std::vector<Proto::Group>& user_groups) const
{
    for (const Proto::Group& g : user_groups) {
        // The user's own group matches by id alone, even when it is deleted or has no row; below
        // it only live groups match.
        if (g.id == group)
            return true;
        const auto below = Subtree(g.id);
        if (std::any_of(below.begin(), below.end(), [group](const Proto::Group& d) { return d.id == group; }))
            return true;
    }
    return false;
}

const Proto::Group* GroupTree::Find(std::int64_t id) const
{
    const auto it = by_id_.find(id);
    // The pointer leads into rows_, so it is good only while the tree lives and is not assigned
    // to.
    return it == by_id_.end() ? nullptr : &rows_[it->second];
}

std::vector<std::pair<std::int64_t, std::int64_t>> GroupTree::PrivateGroups() const
{
    std::vector<std::pair<std::int64_t, std::int64_t>> out;
    for (const Proto::Group& g : rows_)
        if (GroupGrants::PrivateLike(g.grants))
            out.emplace_back(g.id, g.owner_id);
    std::sort(out.begin(), out.end());
    return out;
}

bool GroupTree::IsLive(std::int64_t id) const
{
    const Proto::Group* g = Find(id);
    return g && !g->deleted;
}

std::vector<Proto::Group> BuildGroupList(const GroupTree& tree, const std::vector<Proto::Group>& user_groups,
                                         std::int64_t user_id)
{
    std::vector<Proto::Group> out;
    if (!user_groups.empty() && tree.IsLimitedUser(user_groups)) {
        // A group of the user already in the answer (as a root, or below an earlier root) is not
        // sent again as a root; subtrees are sent whole.
        std::set<std::int64_t> listed;
        for (const Proto::Group& mine : user_groups) {
            const Proto::Group* row = tree.Find(mine.id);
            if (!row || row->deleted || listed.count(mine.id))
                continue;
            const std::size_t from = out.size();
            Proto::Group& root = out.emplace_back(*row);
            root.parent_id = 0;
            root.level = 0;
            // A fresh set per root lets a branch be sent whole again. If 2 lies below 1, the order
            // 2, 1 gives 2 as a root and once more below 1; in the order 1, 2 the second is
            // skipped through `listed`.
            std::set<std::int64_t> visited;
            tree.Walk(mine.id, 0, out, visited);
            for (std::size_t i = from; i < out.size(); ++i)
                listed.insert(out[i].id);
        }
        return out;
    }
    out = FullView(tree);
    std::erase_if(out, [user_id](const Proto::Group& g) { return !ShownTo(g, user_id); });
    return out;
}

std::vector<Proto::Group> FullView(const GroupTree& tree)
{
    std::vector<Proto::Group> out = tree.Subtree(0);
    for (Proto::Group& g : out)
        if (g.parent_id == 0)
            g.name = GroupGrants::PrivateLike(g.grants) ? kOwnContactsName : kCompanyContactsName;
    return out;
}

std::set<std::int64_t> VisibleUsers(const GroupTree& tree, const std::vector<Proto::Group>& user_groups,
                                    const std::unordered_map<std::int64_t, std::vector<std::int64_t>>& members)
{
    std::set<std::int64_t> users;
    const auto add = [&](std::int64_t group) {
        if (const auto it = members.find(group); it != members.end())
            users.insert(it->second.begin(), it->second.end());
    };
    for (const Proto::Group& g : user_groups) {
        // His personal contacts are people he added himself: his own contacts group shows him
        // himself, never its other members (nor another user's private group its members).
        const Proto::Group* row = tree.Find(g.id);
        if (row && GroupGrants::PrivateLike(row->grants))
            users.insert(row->owner_id);
        else
            add(g.id);
        for (const Proto::Group& d : tree.Subtree(g.id))
            add(d.id);
    }
    return users;
}

}  // namespace Processor
