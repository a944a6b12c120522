#pragma once
// The hub's chat commands: a client's batch of messages (checked, then stored and delivered, then
// pushed to offline recipients who have not muted the chat), history loading, the blob channel's
// test blob, chat mutes and Web Push subscriptions.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "hub/chat/ChatAllowance.h"

class IWSSession;

namespace Proto {
class Message;
}
namespace Proto::DELIVERY_MESSAGES {
class Command;
}
namespace Proto::LOAD_MESSAGES {
class Command;
}
namespace Proto::LOAD_BLOBS {
class Command;
}
namespace Proto::PUSH_SUBSCRIPTION_UPDATE {
class Command;
}

namespace Processor {

class HubContext;
class IMManager;
class BlobManager;
class StoredContentArea;
class PushNotificationSender;
struct Client;

class ChatArea {
public:
    using Session = std::shared_ptr<IWSSession>;

    struct Hooks {
        // The user's grants word in the conference with this tag (0 when not a member).
        std::function<std::uint32_t(std::int64_t user_id, std::string_view tag)> conference_grants;
        // The conference's running statistics session, 0 when none.
        std::function<std::int64_t(std::string_view tag)> active_session;
        // Whether a push endpoint may be stored (see PushNotificationSender::EndpointAllowed).
        std::function<bool(std::string_view endpoint)> endpoint_allowed;
    };

    ChatArea(HubContext& ctx, IMManager& im, BlobManager& blobs, StoredContentArea& content,
             PushNotificationSender& push, Hooks hooks);

    void DeliveryMessages(const Session& session, const Proto::DELIVERY_MESSAGES::Command& command);
    // A batch the administration API made in its caller's name (authors and senders filled):
    // delivered as it stands unless a message passes [Chat] MaxMessageBytes (logged); whether it
    // was.
    bool DeliverChecked(const Proto::DELIVERY_MESSAGES::Command& batch);
    void LoadMessages(const Session& session, const Proto::LOAD_MESSAGES::Command& request);
    void LoadBlobs(const Session& session, const Proto::LOAD_BLOBS::Command& request);
    // The value of a client's "chat_mute_update" member, as JSON text. A member of the wrong JSON
    // type raises the JSON library's type error (nothing is stored, nothing answered).
    void UpdateChatMute(const Session& session, std::string_view request);
    void PushSubscriptionUpdate(const Session& session, const Proto::PUSH_SUBSCRIPTION_UPDATE::Command& request);

private:
    // What the checks of a batch found for each of its messages: the files it shares with its
    // conversation (those it links that its author may read), and whether the history already
    // held it (a message sent again).
    struct Admitted {
        std::vector<std::vector<std::string>> shares;
        std::vector<bool> stored;
    };
    // The checks of a client's batch; false (logged) refuses the whole batch. A batch that would
    // write a deleted message again is answered with its refusal ("message_deleted").
    bool Admit(const Session& session, const Client& me, Proto::DELIVERY_MESSAGES::Command& batch,
               Admitted& admitted);
    // Whether the message's texts together pass [Chat] MaxMessageBytes (logged).
    bool TooLarge(const Proto::Message& m, std::int64_t sender_id) const;
    // The bytes the batch stores (its messages but typing notices, the names the server fills
    // in included).
    static std::uint64_t StoredBytes(const Client& me, const Proto::DELIVERY_MESSAGES::Command& batch);
    void Push(const Client& me, const Proto::DELIVERY_MESSAGES::Command& batch,
              const std::vector<bool>& already_stored);

    HubContext& ctx_;
    IMManager& im_;
    BlobManager& blobs_;
    StoredContentArea& content_;
    PushNotificationSender& push_;
    Hooks hooks_;
    ChatAllowance allowance_;  // [Chat] BytesPerUserPerHour
};

}  // namespace Processor
