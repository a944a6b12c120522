#pragma once
// The server side of single sign-on negotiations in progress, one per session: a negotiation
// spans several request/response exchanges on the same session and its security context must
// survive between them.
//
// Context is a pair of handles (security context and credential) that is copied as plain values
// and released only by its Reset(). The registry owns what it stores: Get hands out an unowned
// copy, the negotiation advances it and stores it back with Update, and Delete (or the registry's
// end) releases it exactly once. The release runs after the lock is gone.
//
// The hub uses it as `using SSPIManager = BasicSSPIManager<Auth::ServerCtx>;`.
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "state/Client.h"

namespace Processor {

template <class Context>
class BasicSSPIManager {
public:
    BasicSSPIManager() = default;
    // Negotiations that never reached Delete still hold live handles.
    ~BasicSSPIManager()
    {
        for (auto& [key, entry] : entries_)
            entry.context.Reset();
    }
    BasicSSPIManager(const BasicSSPIManager&) = delete;
    BasicSSPIManager& operator=(const BasicSSPIManager&) = delete;

    bool Exists(const SessionPtr& session) const
    {
        std::shared_lock lock(mutex_);
        return entries_.count(session.get()) != 0;
    }

    // Files an empty context unless the session has one already (which stays untouched).
    void Add(const SessionPtr& session)
    {
        std::unique_lock lock(mutex_);
        entries_.try_emplace(session.get(), Entry{session, Context()});
    }

    // Takes the handle values as they are, without releasing the ones held before (they are the
    // same negotiation, advanced). Unknown session: nothing, so no entry is created.
    void Update(const SessionPtr& session, const Context& context)
    {
        std::unique_lock lock(mutex_);
        if (const auto it = entries_.find(session.get()); it != entries_.end())
            it->second.context = context;
    }

    // Removes the entry and releases its handles; unknown session: nothing.
    void Delete(const SessionPtr& session)
    {
        Entry removed;
        {
            std::unique_lock lock(mutex_);
            const auto it = entries_.find(session.get());
            if (it == entries_.end())
                return;
            removed = std::move(it->second);
            entries_.erase(it);
        }
        removed.context.Reset();
    }

    // An unowned copy of the stored handles; unknown session: an empty context.
    Context Get(const SessionPtr& session) const
    {
        std::shared_lock lock(mutex_);
        const auto it = entries_.find(session.get());
        return it == entries_.end() ? Context() : it->second.context;
    }

private:
    struct Entry {
        SessionPtr session;  // kept alive while its negotiation is filed
        Context context;
    };

    mutable std::shared_mutex mutex_;
    std::unordered_map<const IWSSession*, Entry> entries_;
};

}  // namespace Processor
