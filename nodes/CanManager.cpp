// The node registry: settings, sessions opening and closing, the message dispatcher with hello
// and heartbeat, and browser control nodes. Jobs are in CanJobs.cpp, statistics in CanStats.cpp.
#include "nodes/CanManager.h"

#include <openssl/crypto.h>

#include <spdlog/spdlog.h>

#include "foundation/SettingKeys.h"
#include "foundation/Log.h"
#include "nodes/CanInternal.h"

namespace Processor {

using can::json;

namespace can {

// Leaves out elements that are not strings, so ["rtc", 5, "x"] gives two entries. A missing key or
// a value that is not an array gives an empty list, which callers cannot tell from an empty array.
std::vector<std::string> ReadStringArray(const json& object, const char* key)
{
    std::vector<std::string> out;
    const auto it = object.find(key);
    if (it == object.end() || !it->is_array())
        return out;
    for (const auto& e : *it)
        if (e.is_string())
            out.push_back(e.get<std::string>());
    return out;
}

// Works on its own copy and walks nested objects and arrays. The whole value under a matching key
// becomes "***", even if it is an object, so {"a":{"auth":{"k":1},"n":2}} turns into
// {"a":{"auth":"***","n":2}}. Keys match exactly, including case.
json MaskCredentials(json value)
{
    if (value.is_object()) {
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (it.key() == "auth" || it.key() == "access_token" || it.key() == "password")
                it.value() = "***";
            else
                it.value() = MaskCredentials(std::move(it.value()));
        }
    } else if (value.is_array()) {
        for (auto& e : value)
            e = MaskCredentials(std::move(e));
    }
    return value;
}

}  // namespace can

namespace {

std::string Socket(const std::shared_ptr<IWSSession>& s)
{
    return s ? s->client_ip() + ":" + s->client_port() : std::string("-:-");
}

}  // namespace

CanManager::CanManager() = default;
CanManager::~CanManager() = default;

// A configured token is enough by itself: the service counts as enabled even when the setting is
// off.
bool CanManager::IsEnabled() const
{
    return Common::Setting::Get(Common::Setting::kCanEnabled) || !ConfiguredToken().empty();
}

std::string CanManager::ConfiguredToken() const
{
    return Common::Setting::Get(Common::Setting::kCanServiceToken);
}

bool CanManager::CheckToken(std::string_view token) const
{
    const std::string expected = ConfiguredToken();
    // Both tests must come before the comparison. It reads expected.size() bytes from both
    // buffers, so the lengths have to agree, and with no token configured an empty offered token
    // would compare equal over zero bytes.
    if (expected.empty() || token.size() != expected.size())
        return false;
    return CRYPTO_memcmp(expected.data(), token.data(), expected.size()) == 0;
}

// A session whose bearer token fails is still registered, unauthorized, so that it can present the
// token later in its "hello".
void CanManager::Open(Session session, std::string_view bearer_token)
{
    if (!session)
        return;
    if (!IsEnabled()) {
        Outbox out;
        out.Error(session, "can_disabled", "CAN is disabled", true);
        out.Run();
        return;
    }
    Node node;
    node.session = session;
    node.authorized = CheckToken(bearer_token);
    node.connected_at = node.last_seen = Clock::now();
    // Copied out because the node is moved into the map before the flag is used.
    const bool authorized = node.authorized;
    {
        std::lock_guard lock(mutex_);
        // Opening a session that is already registered starts its record afresh, with identity and
        // counters cleared.
        nodes_.insert_or_assign(session, std::move(node));
    }
    // A node that proved the token is known: the limits for unknown peers end.
    if (authorized)
        session->logged_on({});
    Common::SystemLog()->info("CAN session opened (authorized: {}, client_socket: {}:{})", authorized ? "Y" : "N",
                              session->client_ip(), session->client_port());
}

// Parsing and the type check run without the mutex. From the lookup on the lock is held, and each
// branch gives it up before running the outbox, so that errors are not sent under it.
void CanManager::Message(Session session, std::string_view text)
{
    if (!session)
        return;
    Outbox out;
    const json message = can::ParseLoose(text);
    if (message.is_discarded() || !message.is_object()) {
        out.Error(session, "bad_json", "Invalid CAN JSON message", false);
        return out.Run();
    }
    const std::string type = can::TextOrAbsent(message, "type") ? can::Str(message, "type") : std::string();
    if (type.empty()) {
        out.Error(session, "bad_message", "CAN message type is required", false);
        return out.Run();
    }

    std::unique_lock lock(mutex_);
    const auto it = nodes_.find(session);
    if (it == nodes_.end()) {
        lock.unlock();
        out.Error(session, "unknown_session", "CAN session is not registered", true);
        return out.Run();
    }
    // This reference points into the map and may be used only while the lock is held; after that
    // another thread can erase the entry. Erasing other entries, as the duplicate search below
    // does, leaves it valid.
    Node& node = it->second;
    ++node.messages_in;
    node.last_seen = Clock::now();

    if (type == "hello") {
        // A session authorized when it opened, or by an earlier "hello", is not asked for the
        // token again.
        if (!node.authorized) {
            // A token that is not a string is no token.
            node.authorized = can::TextOrAbsent(message, "token") && CheckToken(can::Str(message, "token"));
            if (!node.authorized) {
                lock.unlock();
                out.Error(session, "unauthorized", "Invalid CAN service token", true);
                return out.Run();
            }
            session->logged_on({});
        }
        if (!can::TextOrAbsent(message, "node_id") || !can::TextOrAbsent(message, "role") ||
            !can::TextOrAbsent(message, "version")) {
            lock.unlock();
            out.Error(session, "bad_hello", "CAN hello requires node_id and role", true);
            return out.Run();
        }
        node.node_id = can::Str(message, "node_id");
        node.role = can::Str(message, "role");
        node.version = can::Str(message, "version");
        node.capabilities = can::ReadStringArray(message, "capabilities");
        if (node.node_id.empty() || node.role.empty()) {
            lock.unlock();
            out.Error(session, "bad_hello", "CAN hello requires node_id and role", true);
            return out.Run();
        }
        // The identity, capabilities and handlers are copied here because they are used after the
        // lock is released, when the entry or the handlers may have been changed by another
        // thread.
        const std::string node_id = node.node_id, role = node.role;
        std::vector<std::string> capabilities = node.capabilities;
        const NodeRegisteredHandler registered = node_registered_;
        const NodeClosedHandler closed = node_closed_;
        Common::SystemLog()->info("CAN node registered (node_id: {}, role: {}, capabilities: {}, client_socket: {}:{})",
                                  node_id, role, capabilities.size(), session->client_ip(), session->client_port());

        // Nodes with the same id and role are moved here, which keeps their sessions at hand to be
        // closed once the lock is released.
        std::vector<Node> replaced;
        for (auto d = nodes_.begin(); d != nodes_.end();) {
            // Two pointers are the same session when neither is ordered before the other by owner,
            // the rule the map itself uses. Without this test the node would match its own id and
            // role and remove itself.
            const bool same_session = !d->first.owner_before(session) && !session.owner_before(d->first);
            if (same_session || d->second.node_id != node_id || d->second.role != role) {
                ++d;
                continue;
            }
            // Must precede the move below, since jobs are found by the node's session and the move
            // takes that session away.
            const std::size_t failed = FailAssignedJobsLocked(d->second, "can_duplicate_node_replaced");
            if (failed > 0)
                Common::ErrorLog()->warn("CAN duplicate node jobs failed (node_id: {}, role: {}, jobs: {})", node_id,
                                         role, failed);
            replaced.push_back(std::move(d->second));
            d = nodes_.erase(d);
        }
        // Queued before the dispatch so that the node receives "hello_ok" ahead of its first job.
        SendHelloOk(nodes_.find(session)->second);
        DispatchPendingLocked(out);
        lock.unlock();
        out.Run();
        // The closed handler runs for the old nodes before the registered handler runs for the new
        // one, so a listener keyed by node id ends with the node present. When an old session
        // later reaches Close, its entry is gone and the handler is not called a second time.
        for (auto& old : replaced) {
            Common::ErrorLog()->warn(
                "CAN duplicate node replaced (node_id: {}, role: {}, old_socket: {}, new_socket: {}:{})", node_id, role,
                Socket(old.session), session->client_ip(), session->client_port());
            if (closed)
                closed(old.node_id, old.role);
            if (old.session)
                old.session->close();
        }
        if (registered)
            registered(node_id, role, std::move(capabilities));
        return;
    }

    // "hello" is the one type handled before authorization; everything below relies on this check.
    if (!node.authorized) {
        lock.unlock();
        out.Error(session, "unauthorized", "CAN hello/auth is required", true);
        return out.Run();
    }

    if (type == "heartbeat") {
        ++node.events_in;
        node.last_heartbeat_ms = can::NowMs();
        // Each report replaces the last one and keeps just "load" and "rtc". A heartbeat with
        // neither clears the stored text.
        json report = json::object();
        if (const auto load = message.find("load"); load != message.end())
            report["load"] = *load;
        if (const auto rtc = message.find("rtc"); rtc != message.end())
            report["rtc"] = *rtc;
        node.heartbeat = report.empty() ? std::string() : can::Dump(report);
        // Built while the lock is held because it reads the node; the write follows the unlock.
        std::string ok = can::Dump(json{{"server_time", node.last_heartbeat_ms}, {"type", "heartbeat_ok"}});
        lock.unlock();
        session->write(std::move(ok));
        return;
    }

    if (type == "job_ack" || type == "job_event" || type == "error") {
        ++node.events_in;
        // The lock is passed on and released by the callee, so the node must not be touched after
        // this call.
        HandleJobMessageLocked(node, type, JobMessage{message}, lock, out);
        return;
    }

    lock.unlock();
    out.Error(session, "unknown_type", "Unknown CAN message type", false);
    out.Run();
}

void CanManager::SendHelloOk(Node& node)
{
    node.session->write(can::Dump(json{{"heartbeat_ms", 10000},
                                       {"node_id", node.node_id},
                                       {"role", node.role},
                                       {"server_time", can::NowMs()},
                                       {"type", "hello_ok"}}));
}

// The caller vouches for the session: no token is checked. Unlike "hello", this neither replaces
// another node with the same id and role nor calls the registered handler, and refused input is
// dropped silently.
void CanManager::RegisterControlNode(Session session, std::string_view node_id, std::string_view role,
                                     std::string_view version, std::vector<std::string> capabilities)
{
    if (!session || !IsEnabled() || node_id.empty() || role.empty())
        return;
    Node node;
    node.session = session;
    node.authorized = true;
    node.control = true;
    node.node_id = node_id;
    node.role = role;
    node.version = version;
    node.capabilities = std::move(capabilities);
    node.connected_at = node.last_seen = Clock::now();
    // Taken before the node is moved into the map, for the log line at the end.
    const std::size_t count = node.capabilities.size();
    Outbox out;
    {
        std::lock_guard lock(mutex_);
        nodes_.insert_or_assign(session, std::move(node));
        DispatchPendingLocked(out);
    }
    out.Run();
    Common::SystemLog()->info(
        "CAN control node registered (node_id: {}, role: {}, capabilities: {}, client_socket: {}:{})", node_id, role,
        count, session->client_ip(), session->client_port());
}

// Closing an unknown session does nothing, so repeated calls are harmless.
void CanManager::Close(Session session)
{
    if (!session)
        return;
    Outbox out;
    std::unique_lock lock(mutex_);
    const auto it = nodes_.find(session);
    if (it == nodes_.end())
        return;
    // Copied because the erase below destroys the record; its jobs are failed before that, while
    // the session is still there to find them by.
    const std::string node_id = it->second.node_id, role = it->second.role;
    const std::size_t count = FailAssignedJobsLocked(it->second, "can_node_closed");
    nodes_.erase(it);
    const NodeClosedHandler closed = node_closed_;
    if (count > 0)
        DispatchPendingLocked(out);
    lock.unlock();
    out.Run();
    Common::SystemLog()->info("CAN session closed (node_id: {}, role: {}, client_socket: {}:{})",
                              can::DashIfEmpty(node_id), can::DashIfEmpty(role), session->client_ip(),
                              session->client_port());
    if (count > 0)
        Common::ErrorLog()->warn("CAN node active jobs failed on close (node_id: {}, role: {}, jobs: {})",
                                 can::DashIfEmpty(node_id), can::DashIfEmpty(role), count);
    // A session that never gave an id is not reported. A control node is, although its
    // registration was not announced.
    if (closed && !node_id.empty())
        closed(node_id, role);
}

// Callers copy the handler under the mutex and run it after release, so the previous handler may
// still be running, or start, after this returns.
void CanManager::SetNodeRegisteredHandler(NodeRegisteredHandler handler)
{
    std::lock_guard lock(mutex_);
    node_registered_ = std::move(handler);
}

// An empty handler turns the calls off, as both places that use it test it first.
void CanManager::SetNodeClosedHandler(NodeClosedHandler handler)
{
    std::lock_guard lock(mutex_);
    node_closed_ = std::move(handler);
}

void CanManager::SetJobEventObserver(JobEventObserver observer)
{
    std::lock_guard lock(mutex_);
    observer_ = std::move(observer);
}

}  // namespace Processor
