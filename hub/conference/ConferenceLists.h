#pragma once
// The conference list every client keeps: built from one read of the conferences, their schedule
// rows and their members, and written to one session, to a few, or to every live command session.
// Users who see the same list share one text. A session gets at most one list per spacing while
// nothing else goes out to it (NoticeKeys::ConferenceListTiming: longer for longer lists): a newer
// list waits for the rest of the spacing, replacing the one waiting, and any other message takes
// the waiting list along ahead of it.
#include <ctime>
#include <functional>
#include <vector>

#include "seam/IProcessor.h"
#include "state/Client.h"
#include "state/ConferenceContainer.h"

namespace Processor {

class HubContext;

class ConferenceLists {
public:
    using Session = IProcessor::Session;
    // Unix time in seconds (tests pass their own).
    using Clock = std::function<std::time_t()>;

    struct Hooks {
        // Logs out for good the command sessions stale past their grace.
        std::function<void()> sweep_stale_sessions;
    };

    ConferenceLists(HubContext& ctx, Hooks hooks, Clock now = {});

    // The session's user gets its list; an unknown session gets nothing (logged).
    void ConferencesList(const Session& session);
    // Every live command session gets its list (stale sessions are swept first).
    void RefreshConferenceLists();
    // Each of the sessions gets its list, all built from one read; rows that could not be read are
    // left out (logged). `initial`: the list is part of a logon's initial state
    // (IWSSession::write_initial).
    void SendLists(const std::vector<SessionPtr>& sessions, bool initial = false);
    // Every live command session gets its list, stale sessions not swept (a join's, a leave's or an
    // invitation's change).
    void SendListsToAll();
    // Every live conference with its founder's name and its start later today (2,000,000,000
    // when none), the earliest start first. Rows that could not be read are left out (logged).
    std::vector<ConferenceContainer::Conference> GetConferencesList() const;

private:
    HubContext& ctx_;
    Hooks hooks_;
    Clock now_;
};

}  // namespace Processor
