#pragma once
// The main-database state behind invitation mail and password reset: the counted mail events
// (table mail_delivery_log) and the reset tokens (table password_reset_tokens, which keeps only
// each token's SHA-256). One connection per object; every statement keeps its result, so callers
// can tell "nothing found" from "could not ask".
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hub/stores/TokenStore.h"

namespace db {
class connection;
}

namespace Processor {

class MailStateStore {
public:
    explicit MailStateStore(const std::string& main_db_path);
    ~MailStateStore();
    MailStateStore(const MailStateStore&) = delete;
    MailStateStore& operator=(const MailStateStore&) = delete;

    // Drops mail events older than seven days and tokens that expired or were used more than a day
    // ago; failures are ignored.
    void Cleanup(std::int64_t now);
    // The events of the sender and purpose since `since` (to that recipient when the hash is not
    // empty); nullopt when the count could not be read.
    std::optional<std::int64_t> CountEvents(std::int64_t sender_id, std::string_view purpose, std::int64_t since,
                                            std::string_view recipient_hash);
    // The events of the purpose to that recipient since `since`, whoever the sender.
    std::optional<std::int64_t> CountToRecipient(std::string_view purpose, std::int64_t since,
                                                 std::string_view recipient_hash);
    bool RecordEvent(std::int64_t sender_id, std::string_view recipient_hash, std::string_view purpose,
                     std::int64_t now);

    struct User {
        std::int64_t id = 0;
        std::string name;
    };
    // The live user with this address (compared without case); nullopt when none, and when
    // several accounts hold it (`shared` then says so): a profile's address is its owner's word,
    // so a link for it could reach an account whose owner never asked.
    std::optional<User> FindUserByEmail(std::string_view email, bool* shared = nullptr);
    // Closes the user's open tokens and stores the new one, in one transaction.
    bool IssueResetToken(std::string_view token_hash, std::int64_t client_id, std::string_view email,
                         std::int64_t now, std::int64_t expires_at);
    void DeleteResetToken(std::string_view token_hash);
    // The user of the reset token when it is open (neither used nor expired) at `now`.
    std::optional<std::int64_t> OpenResetTokenUser(std::string_view token_hash, std::int64_t now);
    // When the token is open at `now`: sets the user's password hash, closes every open token of
    // the user, removes the user's refresh tokens and revokes all of his access tokens (the live
    // ones by jti, TokenStore::RevokeAllTokens), in one transaction. The user's id, or nullopt
    // when the token is unknown, used or expired, or the change could not be stored.
    std::optional<std::int64_t> ConsumeResetToken(std::string_view token_hash, std::int64_t now,
                                                  std::string_view password_hash,
                                                  const std::vector<TokenStore::LiveAccessToken>& live = {});

private:
    std::unique_ptr<db::connection> con_;
};

}  // namespace Processor
