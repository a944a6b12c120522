#pragma once
// One connected WebSocket peer as the hub sees it: a client's control, media or blob channel, or a
// worker node on "/can". Always held by std::shared_ptr; the pointer is the session's identity.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

class IWSSession {
public:
    // Queues one whole message and returns at once; callable from any thread. A message that
    // begins with '{' goes out as a text message, anything else (the empty one too) as binary.
    // A closing session drops it silently; a peer over its pending limits is cut off.
    virtual void write(std::string&& message) = 0;
    // Queues the newest state of one thing (`key`, say a user's presence): a notice of the same key
    // that still waits to go out is dropped, unless another message was written after it (that one
    // is read after it, as written), and only the notices' bytes count against the pending limits.
    // The text may be shared by many sessions.
    virtual void write_latest(std::uint64_t key, std::shared_ptr<const std::string> message)
    {
        (void)key;
        write(std::string(*message));
    }
    // How a keyed notice may wait (write_notice), while only notices wait to go out:
    struct NoticeTiming {
        // The notices of its key go out at most once per spacing: one that comes sooner after the
        // last waits for the rest of it (a newer one replacing it meanwhile). For large states
        // sent often (a conference list).
        std::chrono::milliseconds spacing{0};
        // It waits up to this long after the session's last write for other notices to go out
        // with. For small states that change in bursts (participants' states while many join).
        std::chrono::milliseconds linger{0};
    };
    // As write_latest, with its timing; any other message goes out at once and takes the notices
    // waiting along, ahead of itself.
    virtual void write_notice(std::uint64_t key, std::shared_ptr<const std::string> message, NoticeTiming timing)
    {
        (void)timing;
        write_latest(key, std::move(message));
    }
    // Queues one list of the state a control session receives right after its logon (groups,
    // contacts, conferences), as write does, but held to no pending limit and not counted against
    // them: those lists grow with what other users create, and a peer that has only just logged
    // on cannot have fallen behind, so nothing other users create can cut a logon off.
    virtual void write_initial(std::string&& message) { write(std::move(message)); }
    // Queues one message of what a session is told of a conference it has just entered, or whose
    // media it may now see (the announcements of the devices there), as write_initial does: held
    // to no pending limit, and written as fast as the peer reads: their number grows with the
    // conference's participants, and a peer cut off for it could never join a large one.
    virtual void write_catch_up(std::string&& message) { write(std::move(message)); }
    // Starts a graceful close (close code 1000) once; later calls do nothing.
    virtual void close() = 0;
    // The same for a session whose place went to another's (a relay socket): the peer is told to
    // try again later (close code 1013).
    virtual void close_to_make_room() { close(); }
    // The peer's address and port (decimal) as text; empty when the socket is gone.
    virtual std::string client_ip() = 0;
    virtual std::string client_port() = 0;
    // Called by the hub once the peer has logged on (a client, a media or blob channel, a node
    // whose token was accepted), with the login of the account it logged on as (empty for a
    // node); from any thread, more than once is harmless (the first call counts). Until then the
    // front end holds the connection to the limits of an unknown peer; from then on it counts the
    // session's credential checks against that account.
    virtual void logged_on(std::string_view account) { (void)account; }
    // Called by the hub once a control logon's credentials proved good, before it registers the
    // session, with the login it logs on as (from the thread running the logon): whether the
    // front end has a place for one more control session of the account. The sessions are shared
    // by account first: one of the account holding the most may give way to it (closed and told
    // so). False: there is none (the account holds its part), and the logon is refused as busy.
    virtual bool admit_logon(std::string_view account)
    {
        (void)account;
        return true;
    }
    // Called by the hub instead of logged_on when the peer logged on as a media (1) or blob (2)
    // channel, numbered as connect_request numbers them: from then on the session carries what
    // such a channel carries, and no control command.
    virtual void logged_on_channel(std::string_view account, int channel)
    {
        (void)channel;
        logged_on(account);
    }
    // Whether the peer's address logged on to the account lately (the front end remembers each
    // account's last few addresses, as the credential line counts their checks); from any thread.
    // A wrong password for the account from there is its own user's mistype, which the ban list
    // counts against the account there rather than against the address. False when nothing is
    // remembered.
    virtual bool logged_on_from_here_lately(std::string_view account)
    {
        (void)account;
        return false;
    }
    virtual ~IWSSession() = default;
};
