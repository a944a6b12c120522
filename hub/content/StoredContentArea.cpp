/*
 * Serves, stores and removes users' files: the bytes lie in the object store, the rows about them
 * in BlobStore, and FreeSpaceFloor says whether a write finds room. A write identifies the caller,
 * checks sizes, reserves room, puts bytes on disk and then moves the row, so a row does not run
 * ahead of its bytes. A chunked upload goes from start through appends to completion, resuming at
 * the offset kept in its row. Reads go through one access rule, which chat messages widen by
 * attaching files to their scope. Two one-time passes bring older history under that rule, and
 * garbage collection reloads the reservations of open uploads.
 */
#include "hub/content/StoredContentArea.h"

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include <openssl/rand.h>
#include <spdlog/spdlog.h>

#include "foundation/AddressKey.h"
#include "foundation/Config.h"
#include "foundation/Guid.h"
#include "foundation/MediaType.h"
#include "hub/stores/BlobStore.h"
#include "hub/content/StoredContentRules.h"
#include "protocol/CmdChat.h"
#include "protocol/Message.h"
#include "storage/Store.h"

namespace Processor {

namespace {

namespace K = Common::Setting;
// A one-time pass whose marker is stored is skipped at later starts, so changing one of these
// names makes its pass read the history again from the beginning.
constexpr const char* kBackfillMarker = "blob_acl_messages_v1";
// Conference shares and one-to-one shares are marked apart, so a database where just one kind was
// noted still gets the other. BackfillConversations notes the missing kinds together in one run.
constexpr const char* kSharesMarker = "message_shares_v1";
constexpr const char* kPairSharesMarker = "message_shares_one_to_one_v1";
// Where the shares pass stands: "<what it notes> <the last message row id done>", noted every
// kCheckpointBatches batches once their shares are written, and removed as the pass is marked done.
constexpr const char* kSharesCheckpoint = "message_shares_checkpoint";
// A pass that is killed repeats at most the messages since its last checkpoint: 8 batches of up to
// 512 rows, so up to 4096 messages.
constexpr std::size_t kCheckpointBatches = 8;
// The one-time passes read the history in batches of at most so many messages linking stored
// content, and past the first of a batch at most so many bytes of their texts.
constexpr std::size_t kLinkingBatchRows = 512;
// 4 << 20 is 4,194,304 bytes. It bounds what one batch keeps in memory when messages are long,
// while the row limit bounds batches of short ones.
constexpr std::size_t kLinkingBatchBytes = 4u << 20;

// Read from the configuration at each call, not cached, so a saved setting counts from the next
// request on.
std::uint64_t MaxChunkSize()
{
    return GetStorageLimit(K::kStorageMaxChunkSize);
}
std::uint64_t MaxObjectSize()
{
    return GetStorageLimit(K::kStorageMaxObjectSize);
}

// Whole seconds since the Unix epoch, the unit of the TTL settings that are subtracted from it.
std::int64_t Now() { return static_cast<std::int64_t>(std::time(nullptr)); }

// Unfinished uploads a user may hold at once (those idle past the pending TTL are not counted:
// the next start collects them).
std::uint64_t MaxOpenUploads()
{
    // InsertUpload gets this number together with OpenSince, so the count and the age limit that
    // goes with it are applied in one place.
    return GetStorageLimit(K::kStorageMaxOpenUploadsPerUser);
}

// The seconds since which an unfinished upload counts as open.
std::int64_t OpenSince(std::int64_t now)
{
    const std::uint64_t ttl = GetStorageLimit(K::kStoragePendingUploadTtlSec);
    // With now = 1,000,000 and a TTL of 86,400 the answer is 913,600. A TTL larger than now gives
    // 0 instead of a negative time, so no upload is too old. The comparison is made unsigned and
    // before the cast, which keeps a huge setting from turning negative.
    return ttl > static_cast<std::uint64_t>(now) ? 0 : now - static_cast<std::int64_t>(ttl);
}

constexpr const char* kNoSpace = "Not enough free storage space";
constexpr const char* kUserShareTaken = "This user's share of storage space is taken by unfinished uploads";
constexpr const char* kAddressShareTaken = "This address's share of storage space is taken by unfinished uploads";

// The answer to a write that found no room: the disk is full, or the caller's share is taken.
const char* NoRoom(FreeSpaceFloor::Room room)
{
    // There is no default branch, so a compiler that warns about unhandled enumerators points here
    // when Room gains a value. The callers ask only after a refusal, which is why `fits` needs no
    // text of its own.
    switch (room) {
    case FreeSpaceFloor::Room::user_share:
        return kUserShareTaken;
    case FreeSpaceFloor::Room::address_share:
        return kAddressShareTaken;
    case FreeSpaceFloor::Room::fits:
    case FreeSpaceFloor::Room::disk:
        break;
    }
    return kNoSpace;
}
constexpr const char* kDataMissing = "Stored upload data is missing";

// A random (version 4) UUID in its lower-case text form; empty when no random bytes were had.
std::string NewUuid()
{
    Common::Guid uuid;
    // RAND_bytes answers 1 on success alone; both 0 and -1 are failures. The empty string then
    // tells the callers to give up before a row or an object is made under a half-filled id.
    if (RAND_bytes(uuid.bytes.data(), static_cast<int>(uuid.bytes.size())) != 1)
        return {};
    // These two lines set the version and variant bits and leave the other bits random: a byte 6
    // of 0xFF becomes 0x4F, a byte 8 of 0xFF becomes 0xBF.
    uuid.bytes[6] = static_cast<std::uint8_t>((uuid.bytes[6] & 0x0F) | 0x40);
    uuid.bytes[8] = static_cast<std::uint8_t>((uuid.bytes[8] & 0x3F) | 0x80);
    return uuid.ToString();
}

// The scopes a blob is in while only chat messages hold it: never attached, or attached to a chat.
bool IsMessageScope(std::string_view scope)
{
    // The lengths 7 and 11 are those of "direct:" and "conference:" with the colon. A shorter
    // scope is no problem, since substr from position 0 just returns what there is. "manual"
    // matches none of the three, which is what keeps such objects from being deleted with a
    // message.
    return scope == "upload" || scope.substr(0, 7) == "direct:" || scope.substr(0, 11) == "conference:";
}

// The first two characters become a directory, so an id starting with "3f" lies under "blobs/3f/"
// and no single directory has to take all objects. Rows store the finished key, so changing this
// form affects new objects only.
std::string ObjectKey(const std::string& blob_id) { return "blobs/" + blob_id.substr(0, 2) + "/" + blob_id; }

// Reinterprets the characters without copying them: the pointer is good only as long as the
// caller's data is.
const std::uint8_t* Bytes(std::string_view data) { return reinterpret_cast<const std::uint8_t*>(data.data()); }

// The answers of the upload calls start from this one, so the two size limits reach the caller
// with a refusal as well as with a success.
StorageUpload Upload(const char* error = "")
{
    StorageUpload up;
    up.max_chunk_size = MaxChunkSize();
    up.max_object_size = MaxObjectSize();
    up.error = error;
    return up;
}

// Changes the caller's answer in place and hands it back, so `return Failed(up, ...)` works as one
// statement. The ids and the offset set before stay as they are: a refusal that must tell where to
// resume sets up.offset first.
StorageUpload& Failed(StorageUpload& up, std::string error, StorageFailure failure = StorageFailure::Invalid)
{
    up.ok = false;
    up.failure = failure;
    up.error = std::move(error);
    return up;
}

}  // namespace

// An empty setting gives the built-in default. Otherwise the number is read from the text at every
// call, so two calls within one request may differ if settings are saved between them; a value
// needed twice should be kept in a variable.
std::uint64_t GetStorageLimit(const Common::Setting::Size& limit)
{
    // Through the configuration's environment getter: a settings save removes the variables
    // while other threads read them.
    const std::string setting = Common::Setting::Get(Common::Setting::Text{limit.where, ""});
    return setting.empty() ? limit.def : ReadLeadingDecimal(setting);
}

// Marks an upload id as busy for the length of one call. It does not wait: the second caller goes
// on with held() false and must refuse the work itself, as AppendUpload and CompleteUpload do.
class StoredContentArea::UploadGuard {
public:
    UploadGuard(StoredContentArea& area, std::string id) : area_(area), id_(std::move(id)), held_(area.TryHoldUpload(id_))
    {
    }
    // The mark is removed only by the guard that set it. If a guard that came too late removed it
    // as well, a third call could enter while the first is still writing.
    ~UploadGuard()
    {
        if (held_)
            area_.ReleaseUpload(id_);
    }
    // A copy would release the same id twice, the second time perhaps while another call holds it.
    UploadGuard(const UploadGuard&) = delete;
    UploadGuard& operator=(const UploadGuard&) = delete;
    bool held() const { return held_; }

private:
    StoredContentArea& area_;
    std::string id_;
    // Stays declared after id_: members are initialised in the order of their declaration, and
    // TryHoldUpload is called with id_ while held_ is being set.
    bool held_;
};

// Both callbacks given to space_ capture `this`, so the area must stay at one address for as long
// as it lives. The database names come later, through SetDatabases.
StoredContentArea::StoredContentArea(Storage::Store& store, Hooks hooks, std::shared_ptr<spdlog::logger> system_log,
                                     std::shared_ptr<spdlog::logger> error_log)
    : store_(store),
      hooks_(std::move(hooks)),
      system_log_(std::move(system_log)),
      error_log_(std::move(error_log)),
      db_(std::make_unique<BlobStore>("", "")),
      space_(
          [this](std::uint64_t& free) {
              std::string error;
              if (store_.FreeSpace(free, &error))
                  return true;
              error_log_->warn("Storage free space unknown (error: {0})", error);
              return false;
          },
          [this](const std::string& upload_id, std::int64_t owner, const std::string& address, std::uint64_t bytes) {
              // Runs while the floor's mutex is held, and that mutex is not recursive: calling
              // back into space_ from here would deadlock. It therefore only logs.
              error_log_->warn("Storage reservation given way: the upload reserves again with its next chunk "
                               "(upload_id: {0}, owner_id: {1}, address: {2}, bytes: {3})",
                               upload_id, owner, address.empty() ? "-" : address, bytes);
          })
{
}

// Defined here, where BlobStore.h is included, because a unique_ptr needs the complete type to
// delete what it owns.
StoredContentArea::~StoredContentArea() = default;

// Replaces the row store and destroys the old one without a lock, so it has to be called before
// other calls of this class run.
void StoredContentArea::SetDatabases(std::string storage_db, std::string history_db)
{
    db_ = std::make_unique<BlobStore>(std::move(storage_db), std::move(history_db));
}

// The insertion itself is the test: it succeeds for the first caller and fails while the id is
// still in the set. The mutex covers just the set, not the upload, so work on different uploads is
// not serialised.
bool StoredContentArea::TryHoldUpload(const std::string& id)
{
    std::lock_guard lock(uploads_mutex_);
    return uploads_busy_.insert(id).second;
}

void StoredContentArea::ReleaseUpload(const std::string& id)
{
    std::lock_guard lock(uploads_mutex_);
    uploads_busy_.erase(id);
}

FreeSpaceFloor::When StoredContentArea::SpaceMoment() const
{
    const std::int64_t now = Now();
    // An upload that writes nothing keeps its reservation a few minutes only (it stays open, and
    // reserves its rest again when it goes on).
    const std::uint64_t idle = GetStorageLimit(K::kStorageReservationIdleSec);
    // The later of the two moments wins, so a reservation never outlasts the time its upload
    // counts as open. With now = 1,000,000, a pending TTL of 86,400 and an idle limit of 300 they
    // are 913,600 and 999,700, and the reservation counts from 999,700.
    const std::int64_t held_since =
        std::max(OpenSince(now), idle > static_cast<std::uint64_t>(now) ? 0 : now - static_cast<std::int64_t>(idle));
    // Filled by position, in the order of FreeSpaceFloor::When: the floor, the time, the moment of
    // idleness. The last two have the same type, so the compiler would not notice a swap.
    return {GetStorageLimit(K::kStorageMinFreeBytes), now, held_since};
}

// Shared by the whole-object and the chunked paths. For a chunk the size logged is the whole rest
// of the upload, since that is what an upload holding nothing has to claim.
void StoredContentArea::LogNoRoom(const char* what, std::int64_t user, const std::string& address, std::uint64_t size,
                                  FreeSpaceFloor::Room room, const FreeSpaceFloor::Measure& measure) const
{
    const char* share = room == FreeSpaceFloor::Room::user_share      ? "user"
                        : room == FreeSpaceFloor::Room::address_share ? "address"
                                                                      : "disk";
    error_log_->warn("Storage {0} refused, no room (share: {1}, owner_id: {2}, address: {3}, size: {4}, room: {5}, "
                     "reserved: {6}, part: {7}, held: {8})",
                     what, share, user, address.empty() ? "-" : address, size, measure.room, measure.reserved,
                     measure.part, measure.held);
}

// --- reading ---

bool StoredContentArea::CanRead(std::int64_t user_id, std::uint32_t grants, std::int64_t owner_id,
                                std::string_view scope, std::int64_t visibility, std::string_view blob_id) const
{
    // The usual check, with the hooks as the source of what messages share. The shares pass calls
    // CanReadThrough with lookups of its own, which also see shares not yet written.
    return CanReadThrough(user_id, grants, owner_id, scope, visibility, blob_id, hooks_.links, hooks_.pair_links);
}

bool StoredContentArea::CanReadThrough(std::int64_t user_id, std::uint32_t grants, std::int64_t owner_id,
                                       std::string_view scope, std::int64_t visibility, std::string_view blob_id,
                                       const Links& links, const PairLinks& pair_links) const
{
    // The tests run from cheap to costly: visibility, owner, the blob's own scope, and last the
    // extra scopes, which need a database read. The first one that grants ends the search.
    if (visibility != 0)
        return true;
    // Id 0 stands for a caller who is not identified. The test must come before the comparison
    // with the owner, or a row with owner 0 would count as that caller's own.
    if (user_id == 0)
        return false;
    if (user_id == owner_id)
        return true;
    // A conference's members read what a message of its conversation shares: one whose author
    // could read the file when he wrote it, while it links the file; what was said under the tag
    // in another founder's conference, or posted by one who could not read it, stays out.
    const auto is_member = [&](std::string_view tag) {
        // Membership is required first, and no hook means no member. Where the conversation can be
        // looked up, the tag alone is not enough: the chat must have a founder, and a message of
        // that very conversation must link this blob.
        if (!hooks_.is_member || !hooks_.is_member(tag, user_id))
            return false;
        if (!hooks_.conversation)
            return true;
        const ConferenceChat chat = hooks_.conversation(tag);
        return chat.founder >= 1 && !blob_id.empty() && (!links || links(chat, blob_id));
    };
    const std::function<bool(std::string_view)> reads_recordings = [&](std::string_view tag) {
        return hooks_.reads_recordings && hooks_.reads_recordings(tag, user_id);
    };
    // The same rule between two users: what a one-to-one message of theirs shares (one whose
    // author could read the file when he wrote it, while it links the file).
    const std::function<bool(std::int64_t, std::int64_t)> pair_shares = [&](std::int64_t one, std::int64_t other) {
        // The blob id is needed to look for a linking message, so a call without one gets nothing
        // through a one-to-one scope when the scope rule asks this lambda.
        return !blob_id.empty() && (!pair_links || pair_links(one, other, blob_id));
    };
    if (ScopeGrantsRead(user_id, grants, scope, is_member, reads_recordings, pair_shares))
        return true;
    if (blob_id.empty())
        return false;
    // A blob has one scope in its row and may have further ones kept apart, for instance when it
    // is attached to several chats. Each is judged by the same rule and with the same lambdas as
    // the first.
    const auto extra = db_->ExtraScopes(blob_id);
    return std::any_of(extra.begin(), extra.end(), [&](const std::string& s) {
        return ScopeGrantsRead(user_id, grants, s, is_member, reads_recordings, pair_shares);
    });
}

StoredContent StoredContentArea::Get(std::string_view token, std::string_view id, std::string_view range) const
{
    StoredContent sc;
    const auto row = db_->Find(id);
    // State 1 is the ready state. An unfinished upload is answered as if the id did not exist,
    // before the caller is even identified.
    if (!row || row->state != 1) {
        sc.error = "Not found";
        return sc;
    }
    std::int64_t user = -1;
    std::uint32_t grants = 0;
    if (!token.empty() && hooks_.identify && !hooks_.identify(token, user, grants))
        grants = 0;
    // Without a token `user` is still -1. Raised to 0 it is the unidentified caller of
    // CanReadThrough, who reads only objects whose visibility is not 0.
    user = std::max<std::int64_t>(user, 0);
    if (!CanRead(user, grants, row->owner_id, row->scope, row->visibility, row->id)) {
        // 401 tells a caller without a token to identify himself. Whoever sent a token gets 403,
        // whether it was not recognised or does not reach this object.
        sc.status = token.empty() ? 401 : 403;
        sc.error = token.empty() ? "Unauthorized" : "Forbidden";
        return sc;
    }
    Storage::Meta meta;
    std::string path;
    int fd = -1;
    if (!store_.FilePath(row->object_key, path, &sc.error) || !store_.OpenObject(row->object_key, meta, fd, &sc.error)) {
        // The store reports failures as text, so the status hangs on its wording: "ot found"
        // matches both "Not found" and "not found" and gives 404, other failures give 416.
        // Changing the store's messages changes this answer.
        sc.status = sc.error.find("ot found") != std::string::npos ? 404 : 416;
        return sc;
    }
    // The descriptor is handed to a shared OpenFile before the range is judged, so the early
    // return for a bad range has no raw descriptor to look after.
    auto file = std::make_shared<const OpenFile>(fd);
    // The range is measured against the size of the object just opened, not the size in the row.
    // For an object of 1000 bytes, "bytes=100-199" means offset 100 and length 100.
    RangeAnswer part = AnswerRange(range, meta.size);
    if (part.status == 416) {
        sc.status = 416;
        sc.error = "Range offset is outside object";
        sc.size = meta.size;
        sc.content_range = std::move(part.content_range);
        return sc;
    }
    sc.ok = true;
    sc.status = part.status;
    sc.length = part.length;
    sc.offset = part.offset;
    sc.size = meta.size;
    // Stored before types were checked, or given by the side file: served only as one
    // well-formed type.
    sc.content_type = Common::CanonicalMediaType(row->content_type.empty() ? meta.content_type : row->content_type);
    sc.etag = meta.etag;
    sc.file_path = std::move(path);
    sc.file = std::move(file);
    sc.filename = row->filename;
    sc.content_range = std::move(part.content_range);
    return sc;
}

// --- whole objects ---

namespace {

// Writes the bytes and the ready row of an object; false with the reason. With `only_new` the row
// must not exist yet; when it does, the bytes just written are removed again.
bool WriteObject(Storage::Store& store, BlobStore& db, BlobRow row, std::string_view data,
                 std::string_view content_type, std::string& error, bool only_new = false)
{
    Storage::Meta meta;
    meta.content_type = Common::CanonicalMediaType(content_type);
    // Head after Put makes the row take its size and etag from what the store holds, not from what
    // was sent.
    if (!store.Put(row.object_key, Bytes(data), data.size(), meta, &error) || !store.Head(row.object_key, meta, &error))
        return false;
    // Set on overwriting too: an existing object that StoreAt replaces ends in scope "manual", so
    // deleting a chat message no longer removes it, and its file name becomes its id.
    row.scope = "manual";
    row.content_type = meta.content_type;
    row.filename = row.id;
    row.size = meta.size;
    row.etag = meta.etag;
    if (!db.WriteReady(row, Now(), only_new)) {
        // When two calls create the same id at once, one finds the row taken. Each wrote under a
        // fresh key of its own, so the loser's bytes can go without touching the winner's. Without
        // `only_new` the key may be that of an object already stored, and its bytes are left
        // alone.
        if (only_new)
            store.Remove(row.object_key, nullptr);
        error = "Storage database error";
        return false;
    }
    return true;
}

}  // namespace

bool StoredContentArea::Create(std::string_view token, std::string_view data, std::string_view content_type,
                               std::string& id, StorageError& error, std::string_view address)
{
    std::int64_t user = -1;
    std::uint32_t grants = 0;
    if (token.empty() || !hooks_.identify || !hooks_.identify(token, user, grants)) {
        error = {StorageFailure::Unauthorized, "Unauthorized"};
        return false;
    }
    if (data.size() > MaxObjectSize()) {
        error = {StorageFailure::Invalid, "Object size limit exceeded"};
        return false;
    }
    FreeSpaceFloor::Room why = FreeSpaceFloor::Room::fits;
    FreeSpaceFloor::Measure measure;
    const std::string key = Common::LimitKey(address);
    // The hold must be a named variable: its destructor gives the room back, so the reservation
    // covers the write below and ends with whichever return is taken. A temporary would release it
    // before a byte is written.
    const FreeSpaceFloor::Hold room = space_.HoldObject(user, key, data.size(), SpaceMoment(), &why, &measure);
    if (!room) {
        LogNoRoom("object write", user, key, data.size(), why, measure);
        error = {StorageFailure::NoSpace, NoRoom(why)};
        return false;
    }
    BlobRow row;
    row.id = NewUuid();
    if (row.id.empty()) {
        error = {StorageFailure::Invalid, "Can't make an object id"};
        return false;
    }
    row.owner_id = user;
    row.object_key = ObjectKey(row.id);
    if (!WriteObject(store_, *db_, row, data, content_type, error.text)) {
        // WriteObject fills only the text of the error; the kind is set here.
        error.failure = StorageFailure::Invalid;
        return false;
    }
    id = row.id;
    return true;
}

bool StoredContentArea::StoreAt(std::string_view token, std::string_view id, std::string_view data,
                                std::string_view content_type, StorageError& error, std::string_view address)
{
    std::int64_t user = -1;
    std::uint32_t grants = 0;
    if (token.empty() || !hooks_.identify || !hooks_.identify(token, user, grants)) {
        error = {StorageFailure::Unauthorized, "Unauthorized"};
        return false;
    }
    // The id follows the rules of a key, but names no file: an object made here lives under a key
    // the hub makes, so a caller never chooses where bytes land.
    std::string path;
    // Called for its verdict on the form of the id; the path it yields is not used.
    if (!store_.ResolvePath(id, path, &error.text)) {
        error.failure = StorageFailure::Invalid;
        return false;
    }
    auto row = db_->Find(id);
    // Tested before ownership, so the id of an unfinished upload is answered "Not found" even to
    // its owner, and its object is not overwritten while chunks still arrive.
    if (row && row->state != 1) {
        error = {StorageFailure::NotFound, "Not found"};
        return false;
    }
    if (row && row->owner_id != user) {
        error = {StorageFailure::Forbidden, "Forbidden"};
        return false;
    }
    if (data.size() > MaxObjectSize()) {
        error = {StorageFailure::Invalid, "Object size limit exceeded"};
        return false;
    }
    // Noted before emplace() below, after which the row is present in both cases. It later tells
    // WriteObject that the row must not exist yet.
    const bool created = !row;
    if (created) {
        // A new object at the caller's id, owned by the caller.
        const std::string key_id = NewUuid();
        if (key_id.empty()) {
            error = {StorageFailure::Invalid, "Can't make an object id"};
            return false;
        }
        row.emplace();
        row->id = std::string(id);
        row->owner_id = user;
        row->object_key = ObjectKey(key_id);
    }
    FreeSpaceFloor::Room why = FreeSpaceFloor::Room::fits;
    FreeSpaceFloor::Measure measure;
    const std::string key = Common::LimitKey(address);
    // A replacement claims its full new size and gets no credit for the bytes it replaces: writing
    // 10 MB over an object of 10 MB needs room for 10 MB.
    const FreeSpaceFloor::Hold room = space_.HoldObject(user, key, data.size(), SpaceMoment(), &why, &measure);
    if (!room) {
        LogNoRoom("object write", user, key, data.size(), why, measure);
        error = {StorageFailure::NoSpace, NoRoom(why)};
        return false;
    }
    if (!WriteObject(store_, *db_, *row, data, content_type, error.text, created)) {
        error.failure = StorageFailure::Invalid;
        return false;
    }
    return true;
}

// --- chunked uploads ---

StorageUpload StoredContentArea::StartUpload(std::string_view token, std::string_view content_type,
                                             std::string_view filename, std::uint64_t total_size,
                                             std::string_view scope, std::string_view address)
{
    StorageUpload up = Upload();
    std::int64_t user = -1;
    std::uint32_t grants = 0;
    if (token.empty() || !hooks_.identify || !hooks_.identify(token, user, grants))
        return Failed(up, "Unauthorized", StorageFailure::Unauthorized);
    // Comes before the size limits so that this value is answered as an invalid size and not as an
    // object that is too large.
    if (total_size == kUnreadableUploadNumber)
        return Failed(up, "Invalid upload size");
    if (total_size == 0 || total_size > up.max_object_size)
        return Failed(up, "Object size limit exceeded");
    if (scope.empty())
        scope = "upload";
    // A caller cannot name a chat's scope here; a file comes into one when a message links it.
    // "manual" keeps the object out of the deletion that follows deleted messages.
    if (scope != "upload" && scope != "manual")
        return Failed(up, "Unsupported upload scope");
    BlobRow blob;
    UploadRow upload;
    // Both ids are made before room is claimed, since the reservation is kept under the upload's
    // id and there would otherwise be something to undo.
    upload.id = NewUuid();
    blob.id = NewUuid();
    if (upload.id.empty() || blob.id.empty())
        return Failed(up, "Can't make an object id");
    // What the upload announces is its own from now on: the uploads admitted fit together, and
    // under contention each address and user holds its part.
    upload.limit_key = Common::LimitKey(address);
    FreeSpaceFloor::Measure measure;
    if (const auto room = space_.Announce(upload.id, user, upload.limit_key, total_size, SpaceMoment(), &measure);
        room != FreeSpaceFloor::Room::fits) {
        // A refused announcement has reserved nothing, so there is nothing to forget here. The
        // failures further down have to call Forget, or the announced bytes would stay reserved
        // until the upload counts as idle.
        LogNoRoom("upload start", user, upload.limit_key, total_size, room, measure);
        return Failed(up, NoRoom(room), StorageFailure::NoSpace);
    }
    blob.owner_id = upload.owner_id = user;
    blob.scope = std::string(scope);
    blob.object_key = upload.object_key = ObjectKey(blob.id);
    blob.content_type = upload.content_type = Common::CanonicalMediaType(content_type);
    blob.filename = std::string(filename);
    upload.blob_id = blob.id;
    upload.total_size = total_size;
    upload.max_size = up.max_object_size;
    Storage::Meta meta;
    meta.content_type = blob.content_type;
    std::string error;
    // Creates the object empty. The appends continue an existing object and report a missing one
    // as lost data, so it has to be there before the first chunk.
    if (!store_.Put(blob.object_key, nullptr, 0, meta, &error)) {
        space_.Forget(upload.id);
        error_log_->error("Storage upload start failed: can't create the object (upload_id: {0}, "
                                  "blob_id: {1}, owner_id: {2}, error: {3})",
                                  upload.id, blob.id, user, error);
        return Failed(up, error);
    }
    const auto now = Now();
    // The per-user limit is applied by the insertion itself. One value of `now` serves both the
    // new rows and the age limit, so they are judged by the same second.
    const BlobStore::Inserted inserted = db_->InsertUpload(blob, upload, now, MaxOpenUploads(), OpenSince(now));
    if (inserted != BlobStore::Inserted::ok) {
        // Undoes the two earlier steps, reservation and empty object; without a row nothing else
        // would refer to them. Too many open uploads is the user's own limit and is not logged as
        // an error.
        space_.Forget(upload.id);
        store_.Remove(blob.object_key, nullptr);
        if (inserted == BlobStore::Inserted::too_many)
            return Failed(up, "Too many open uploads", StorageFailure::LimitReached);
        error_log_->error("Storage upload start failed: can't record the upload (upload_id: {0}, "
                                  "blob_id: {1}, owner_id: {2}, db: {3})",
                                  upload.id, blob.id, user, db_->storage_db());
        return Failed(up, "Storage database error");
    }
    up.ok = true;
    up.upload_id = upload.id;
    up.blob_id = blob.id;
    system_log_->info("Storage upload started (upload_id: {0}, blob_id: {1}, owner_id: {2}, size: {3}, db: {4})",
                              upload.id, blob.id, user, total_size, db_->storage_db());
    return up;
}

StorageUpload StoredContentArea::AppendUpload(std::string_view token, std::string_view upload_id,
                                              std::uint64_t offset, std::string_view chunk,
                                              std::string_view address)
{
    StorageUpload up = Upload();
    std::int64_t user = -1;
    std::uint32_t grants = 0;
    if (token.empty() || !hooks_.identify || !hooks_.identify(token, user, grants))
        return Failed(up, "Unauthorized", StorageFailure::Unauthorized);
    // An empty chunk is refused because it would not move the offset.
    if (chunk.empty() || chunk.size() > up.max_chunk_size)
        return Failed(up, "Chunk size limit exceeded");
    // Held from the read of the session to its update: a second append of the same session in
    // the meantime is told to resume where the session stands.
    UploadGuard guard(*this, std::string(upload_id));
    const auto row = db_->FindUpload(upload_id);
    if (!row) {
        error_log_->warn("Storage upload append failed: session not found (upload_id: {0}, owner_id: {1}, "
                                 "offset: {2}, chunk_size: {3}, db: {4})",
                                 upload_id, user, offset, chunk.size(), db_->storage_db());
        return Failed(up, "Upload session not found");
    }
    up.upload_id = row->id;
    up.blob_id = row->blob_id;
    if (row->owner_id != user)
        return Failed(up, "Forbidden", StorageFailure::Forbidden);
    if (row->state != 0)
        return Failed(up, "Upload session is not active");
    // The answer carries the stored offset, so a client whose number could not be used still
    // learns where to go on.
    if (offset == kUnreadableUploadNumber) {
        up.offset = row->received_size;
        return Failed(up, "Invalid upload offset");
    }
    // With 4096 bytes received, a chunk sent for offset 0 or 8192 is refused and the answer says
    // 4096. The same answer goes to a call that did not get the guard, even if its offset matches,
    // because the append in progress is about to move it.
    if (!guard.held() || offset != row->received_size) {
        up.offset = row->received_size;
        return Failed(up, "Unexpected chunk offset", StorageFailure::OffsetMismatch);
    }
    const std::uint64_t new_size = row->received_size + chunk.size();
    // With 8192 of 10,000 bytes received, a chunk of 2000 would make 10,192 and is refused whole,
    // not cut. max_size is the limit noted when the upload started, so a setting lowered since
    // then does not stop it.
    if (new_size > row->max_size || new_size > row->total_size) {
        up.offset = row->received_size;
        return Failed(up, "Object size limit exceeded");
    }
    // The key comes from the address of this chunk, which may differ from the one the upload
    // started at. It counts when the upload holds nothing and has to claim its rest again.
    const std::string key = Common::LimitKey(address);
    FreeSpaceFloor::Measure measure;
    if (const auto room = space_.BeginChunk(row->id, row->owner_id, key, chunk.size(),
                                            row->total_size - row->received_size, SpaceMoment(), &measure);
        room != FreeSpaceFloor::Room::fits) {
        LogNoRoom("upload chunk", row->owner_id, key, row->total_size - row->received_size, room, measure);
        up.offset = row->received_size;
        return Failed(up, NoRoom(room), StorageFailure::NoSpace);
    }
    // Written at the session's position rather than appended: bytes that an append which failed
    // (or a crash) left past it are overwritten by the retry. On disk before the row moves on.
    // Never into a new file: bytes received before must still be there.
    std::string error;
    switch (store_.Continue(row->object_key, row->received_size, Bytes(chunk), chunk.size(), &error)) {
    case Storage::Store::Continued::written:
        // Reduces the reservation to what is still to come: of 10,000 bytes, 1808 are left after
        // 8192. The last chunk passes 0, which ends the reservation before completion is asked
        // for.
        space_.Wrote(row->id, row->total_size - new_size, Now());
        break;
    case Storage::Store::Continued::missing:
        return RestartLostUpload(*row, up, error);
    case Storage::Store::Continued::failed:
        error_log_->error("Storage upload append failed: can't write the chunk (upload_id: {0}, "
                                  "blob_id: {1}, offset: {2}, chunk_size: {3}, error: {4})",
                                  row->id, row->blob_id, row->received_size, chunk.size(), error);
        up.offset = row->received_size;
        return Failed(up, error);
    }
    bool full = false;
    // Given both the old and the new size. If this fails, the row still names the old offset, and
    // the client's retry writes the same chunk over the same place.
    if (!db_->AdvanceUpload(*row, row->received_size, new_size, Now(), &full)) {
        error_log_->error("Storage upload append failed: can't record the chunk (upload_id: {0}, "
                                  "blob_id: {1}, offset: {2}, chunk_size: {3}, db: {4}, disk_full: {5})",
                                  row->id, row->blob_id, row->received_size, chunk.size(), db_->storage_db(), full);
        up.offset = row->received_size;
        // A database whose disk is full takes the chunk once there is room again: the client
        // resumes at the offset it is told.
        return full ? Failed(up, kNoSpace, StorageFailure::NoSpace) : Failed(up, "Storage database error");
    }
    up.ok = true;
    up.offset = new_size;
    return up;
}

StorageUpload& StoredContentArea::RestartLostUpload(const UploadRow& row, StorageUpload& up, const std::string& why)
{
    // The session starts again from an empty object; the client learns to resume at 0.
    error_log_->warn("Storage upload data is missing, the upload starts again (upload_id: {0}, blob_id: {1}, "
                             "received: {2}, error: {3})",
                             row.id, row.blob_id, row.received_size, why);
    Storage::Meta meta;
    meta.content_type = row.content_type;
    std::string error;
    // The object is emptied first and the row set to 0 only if that worked. An empty `error` after
    // a failure therefore means that the database refused, which is how the message below is
    // chosen.
    if (!store_.Put(row.object_key, nullptr, 0, meta, &error) || !db_->RestartUpload(row, row.received_size, Now())) {
        error_log_->error("Storage upload restart failed (upload_id: {0}, blob_id: {1}, error: {2})", row.id,
                                  row.blob_id, error.empty() ? "Storage database error" : error);
        up.offset = row.received_size;
        return Failed(up, error.empty() ? "Storage database error" : error);
    }
    // The whole size is to come again. If the upload's reservation has lapsed, this adds none, and
    // the next chunk claims it.
    space_.Wrote(row.id, row.total_size, Now());
    up.offset = 0;
    // Answers with a failure even though the restart worked: the call that led here was not
    // carried out, and the client has to send from offset 0.
    return Failed(up, kDataMissing, StorageFailure::DataMissing);
}

StorageUpload StoredContentArea::CompleteUpload(std::string_view token, std::string_view upload_id)
{
    StorageUpload up = Upload();
    std::int64_t user = -1;
    std::uint32_t grants = 0;
    if (token.empty() || !hooks_.identify || !hooks_.identify(token, user, grants))
        return Failed(up, "Unauthorized", StorageFailure::Unauthorized);
    // Taken before the row is read, as in AppendUpload, so no chunk can move the session between
    // the checks and the completion. While an append is running, the answer is that the upload is
    // incomplete.
    UploadGuard guard(*this, std::string(upload_id));
    const auto row = db_->FindUpload(upload_id);
    if (!row) {
        error_log_->warn(
            "Storage upload complete failed: session not found (upload_id: {0}, owner_id: {1}, db: {2})", upload_id,
            user, db_->storage_db());
        return Failed(up, "Upload session not found");
    }
    up.upload_id = row->id;
    up.blob_id = row->blob_id;
    if (row->owner_id != user)
        return Failed(up, "Forbidden", StorageFailure::Forbidden);
    if (row->state != 0)
        return Failed(up, "Upload session is not active");
    up.offset = row->received_size;
    if (!guard.held() || row->total_size != row->received_size)
        return Failed(up, "Upload is incomplete");
    Storage::Meta meta;
    // Only the exact text "Object not found" restarts the upload. Another error may pass, so the
    // session keeps its position and the client can ask again.
    std::string error;
    // Completion finds the bytes it acknowledged: the object that only appends wrote to, at least
    // as long as the session.
    if (!store_.Head(row->object_key, meta, &error))
        return error == "Object not found" ? RestartLostUpload(*row, up, error) : Failed(up, error);
    // If 10,000 bytes were acknowledged and 9000 are stored, the rest is lost and the upload
    // starts over. An object that is longer than announced is refused below instead, and the
    // session stays open.
    if (meta.size < row->received_size)
        return RestartLostUpload(*row, up, "Object is shorter than the upload");
    up.offset = meta.size;
    if (meta.size != row->total_size) {
        error_log_->warn("Storage upload complete failed: stored size mismatch (upload_id: {0}, blob_id: {1}, "
                                 "expected: {2}, received: {3}, stored: {4})",
                                 row->id, row->blob_id, row->total_size, row->received_size, meta.size);
        return Failed(up, "Stored object size mismatch");
    }
    if (!db_->CompleteUpload(*row, meta.size, meta.etag, Now())) {
        error_log_->error("Storage upload complete failed: can't record the completion (upload_id: {0}, "
                                  "blob_id: {1}, db: {2})",
                                  row->id, row->blob_id, db_->storage_db());
        up.offset = row->received_size;
        return Failed(up, "Storage database error");
    }
    // Comes after the row is complete. Usually the last chunk has ended the reservation already;
    // this clears whatever is left under the id.
    space_.Forget(row->id);
    up.ok = true;
    system_log_->info("Storage upload completed (upload_id: {0}, blob_id: {1}, owner_id: {2}, size: {3})",
                              row->id, row->blob_id, user, meta.size);
    return up;
}

// --- chat messages ---

std::vector<std::string> StoredContentArea::AttachToMessage(const Proto::Message& message,
                                                            std::uint32_t sender_grants, bool* written)
{
    // Returns the blobs the message may share: ready ones that its sender can read. The others are
    // left out and do not fail the call. `written` speaks only of storing the grants, so it stays
    // true when there is nothing to attach.
    std::vector<std::string> kept;
    if (written)
        *written = true;
    if (message.text.empty())
        return kept;
    const auto ids = ExtractStoredContentBlobIds(message.text);
    if (ids.empty())
        return kept;
    const std::string scope = MessageTargetScope(message.sender_id, message.subscriber_id, message.conference_tag);
    if (scope.empty())
        return kept;
    for (const auto& id : ids) {
        const auto row = db_->Find(id);
        if (!row || row->state != 1)
            continue;
        // Without this check a sender could open somebody else's file to a chat just by writing
        // its id into a message.
        if (CanRead(message.sender_id, sender_grants, row->owner_id, row->scope, row->visibility, id))
            kept.push_back(id);
        else
            error_log_->warn(
                "Storage attachment forwarding denied (blob_id: {0}, sender_id: {1}, target_scope: {2})", id,
                message.sender_id, scope);
    }
    // One call attaches the whole list. When it fails, the ids are still returned, and a caller
    // that depends on the grants must look at `written`.
    if (!kept.empty() && !db_->Attach(kept, scope, message.sender_id, Now()) && written)
        *written = false;
    return kept;
}

void StoredContentArea::DeleteForDeletedMessages(const Proto::DELIVERY_MESSAGES::Command& command)
{
    if (!db_->HasHistory())
        return;
    // Collected over the whole command first, so a file linked by two messages goes when both are
    // deleted together; taken one by one, each would be kept by the other.
    std::set<std::string> deleted;
    for (const auto& m : command.messages)
        if (m.status == Proto::MessageStatus::Deleted && !m.guid.empty())
            deleted.insert(m.guid);
    // A blob goes only when its owner sent the deleted message and it is still in the upload scope
    // or a chat's scope: manual and recording objects stay.
    struct Candidate {
        std::string id, guid;
        std::int64_t sender = 0;
    };
    std::vector<Candidate> candidates;
    for (const auto& m : command.messages) {
        if (m.status != Proto::MessageStatus::Deleted || m.guid.empty())
            continue;
        const auto stored = db_->HistoryByGuid(m.guid);
        if (!stored || !*stored)
            continue;  // without the stored message nobody's ownership can be checked
        // The sender is taken from the stored message, not from the command, because the ownership
        // test below relies on it.
        const HistoryMessage& h = **stored;
        std::set<std::string> ids;
        // Links are gathered from the command's texts and from the stored ones, so a link present
        // in just one of them is found. The set drops repeats.
        for (const std::string* text : {&m.text, &m.preview, &m.url, &h.text, &h.preview, &h.url})
            ids.merge(ExtractStoredContentBlobIds(*text));
        for (const auto& id : ids)
            candidates.push_back({id, m.guid, h.sender_id});
    }
    std::set<std::string> handled;
    int count = 0;
    for (const auto& c : candidates) {
        // A blob that several of the messages link is handled once.
        if (!handled.insert(c.id).second)
            continue;
        const auto linkers = db_->LiveLinkers(c.id);
        // If messages A and B are deleted and A and C link the file, C keeps it. A list that
        // cannot be read keeps the file too, since losing it could not be undone.
        if (!linkers || std::any_of(linkers->begin(), linkers->end(),
                                    [&](const std::string& g) { return !deleted.count(g); }))
            continue;
        const auto row = db_->Find(c.id);
        if (!row || row->state != 1 || row->owner_id != c.sender || row->owner_id == 0 ||
            !IsMessageScope(row->scope))
            continue;
        std::string error;
        // The object goes before its rows. If it cannot be removed, the rows stay and still name
        // the key.
        if (!store_.Remove(row->object_key, &error)) {
            error_log_->warn("Storage attachment delete failed (blob_id: {0}, object_key: {1}, "
                                     "message_guid: {2}, error: {3})",
                                     c.id, row->object_key, c.guid, error);
            continue;
        }
        if (db_->DeleteRows(c.id))
            ++count;
    }
    if (count != 0)
        system_log_->info("Storage attachments deleted for deleted messages (count: {0})", count);
}

bool StoredContentArea::ForEachLinkingMessage(const char* pass, std::int64_t after,
                                              const std::function<bool(const HistoryMessage&)>& visit,
                                              const std::function<bool(std::int64_t last)>& batch_done,
                                              std::size_t& scanned) const
{
    // Pages by message id instead of by position: when a batch ends with id 700, the next asks for
    // messages after 700. This needs MessagesWithLinks to return ids in ascending order. True
    // means the history was read to its end; a failed read, `visit` or `batch_done` gives false,
    // and the caller must not mark its pass done.
    std::vector<HistoryMessage> batch;
    for (;;) {
        batch.clear();
        std::string error;
        if (!db_->MessagesWithLinks(after, kLinkingBatchRows, kLinkingBatchBytes, batch, error)) {
            error_log_->critical("Storage attachment {0} stopped: the history cannot be read whole, the pass is not "
                                 "done (db: {1}, after message: {2}, error: {3})",
                                 pass, db_->history_db(), after, error);
            return false;
        }
        if (batch.empty())
            return true;
        for (const HistoryMessage& h : batch) {
            if (!visit(h))
                return false;
            ++scanned;
        }
        // Called when the whole batch has been visited and before the next is read, so what it
        // notes about `last` holds for every message of the batch.
        if (!batch_done(batch.back().id))
            return false;
        after = batch.back().id;
    }
}

bool StoredContentArea::BackfillMessageAccess()
{
    if (!db_->HasHistory())
        return true;
    // This pass has to be finished before BackfillConversations, which counts a message only where
    // its scope was granted for the file.
    if (!db_->HasMarker(kBackfillMarker)) {
        std::size_t scanned = 0;
        // Replays an old message through AttachToMessage as if it were sent now. The sender's
        // grants are those he has today; without the hook he has none.
        const auto attach = [&](const HistoryMessage& h) {
            Proto::Message m;
            m.sender_id = h.sender_id;
            m.subscriber_id = h.subscriber_id;
            m.conference_tag = h.conference_tag;
            m.text = h.text;
            bool written = true;
            AttachToMessage(m, hooks_.grants_of ? hooks_.grants_of(h.sender_id) : 0, &written);
            if (!written)
                error_log_->critical("Storage attachment ACL backfill stopped: a grant cannot be written (db: {0})",
                                     db_->storage_db());
            return written;
        };
        // Keeps no checkpoint: a pass that stops starts again at the first message.
        if (!ForEachLinkingMessage("ACL backfill", 0, attach, [](std::int64_t) { return true; }, scanned))
            return false;
        if (!db_->SetMarker(kBackfillMarker, std::to_string(Now()))) {
            error_log_->critical("Storage attachment ACL backfill cannot be marked done (db: {0})", db_->storage_db());
            return false;
        }
        system_log_->info("Storage attachment ACL backfill completed (messages_scanned: {0})", scanned);
    }
    return BackfillConversations();
}

bool StoredContentArea::BackfillConversations()
{
    // Each kind has its own marker, and `visit` skips the kind already noted.
    const bool conferences = !db_->HasMarker(kSharesMarker);
    const bool pairs = !db_->HasMarker(kPairSharesMarker);
    if (!conferences && !pairs)
        return true;
    // What the messages an older server wrote share, the conference messages' and (noted by a
    // later pass of their own) the one-to-one messages': each one shares a file it links that its
    // author can read, as a message written now would, where the server had granted the message's
    // scope for the file (it did so only for a message whose author could read it). A message of
    // one who cannot read the file shares nothing, wherever it stands. Messages are met oldest
    // first, and what an earlier one shares counts for the later ones' authors: the shares of the
    // batch not yet written count as the written ones do.
    struct Pending {
        std::string tag;  // empty: a one-to-one message between `one` and `other`
        std::int64_t founder = 0;
        std::int64_t one = 0;
        std::int64_t other = 0;
    };
    std::size_t scanned = 0, noted = 0;
    // `shares` waits to be written, while `pending` holds the same facts by blob so the lambdas
    // can find them. Both are emptied once the batch is stored.
    std::vector<std::pair<std::int64_t, std::string>> shares;  // (message, blob) not yet written
    std::map<std::string, std::vector<Pending>> pending;       // by blob
    // Spares a database read per link when many messages of a batch link the same file. Dropped
    // with the batch so that it does not grow with the history.
    std::map<std::string, std::pair<std::optional<BlobRow>, std::vector<std::string>>> blobs;  // this batch's
    // Looks first at the shares of this batch, then asks the hook for written ones. A share noted
    // with founder 0 counts only for a conversation flagged `unnoted`; otherwise the founders must
    // be equal.
    const Links links = [&](const ConferenceChat& chat, std::string_view blob_id) {
        const auto found = pending.find(std::string(blob_id));
        if (found != pending.end())
            for (const Pending& p : found->second)
                if (!p.tag.empty() && p.tag == chat.tag &&
                    (p.founder == chat.founder || (chat.unnoted && p.founder == 0)))
                    return true;
        return !hooks_.links || hooks_.links(chat, blob_id);
    };
    // The order of the two users does not matter: a share noted for users 5 and 9 also answers for
    // 9 and 5.
    const PairLinks pair_links = [&](std::int64_t one, std::int64_t other, std::string_view blob_id) {
        const auto found = pending.find(std::string(blob_id));
        if (found != pending.end())
            for (const Pending& p : found->second)
                if (p.tag.empty() && ((p.one == one && p.other == other) || (p.one == other && p.other == one)))
                    return true;
        return !hooks_.pair_links || hooks_.pair_links(one, other, blob_id);
    };
    const auto visit = [&](const HistoryMessage& h) {
        const bool direct = h.conference_tag.empty();
        if ((direct ? !pairs : !conferences) || h.status == Proto::MessageStatus::Deleted)
            return true;
        const std::string scope = MessageTargetScope(h.sender_id, h.subscriber_id, h.conference_tag);
        if (scope.empty())
            return true;
        const std::uint32_t grants = hooks_.grants_of ? hooks_.grants_of(h.sender_id) : 0;
        for (const auto& id : ExtractStoredContentBlobIds(h.text)) {
            auto found = blobs.find(id);
            if (found == blobs.end())
                found = blobs.emplace(id, std::pair{db_->Find(id), db_->ExtraScopes(id)}).first;
            const auto& [row, extra] = found->second;
            if (!row || row->state != 1)
                continue;
            // Being able to read the file is not enough: the message's scope must already be the
            // blob's own or one of its extra scopes.
            const bool granted =
                row->scope == scope || std::find(extra.begin(), extra.end(), scope) != extra.end();
            if (granted && CanReadThrough(h.sender_id, grants, row->owner_id, row->scope, row->visibility, id, links,
                                          pair_links)) {
                shares.emplace_back(h.id, id);
                // Entered at once so that it counts within the same batch. If message 10 shares a
                // file with user B, and B links it in message 11, B already passes as one who can
                // read it.
                pending[id].push_back(direct ? Pending{{}, 0, h.sender_id, h.subscriber_id}
                                             : Pending{h.conference_tag, h.conference_founder, 0, 0});
            }
        }
        return true;
    };
    // A pass a start before was stopped in (killed) goes on after the last message its checkpoint
    // names: the shares of every message up to it are written (each batch's shares are committed,
    // and synced, before the checkpoint that follows them), and what a later message shares
    // depends only on them. A checkpoint of a pass that noted other kinds of messages is not this
    // pass's.
    const std::string noting = std::string(conferences ? "conferences" : "") + (pairs ? "+pairs" : "");
    // The checkpoint must begin with the kinds this run notes and a blank. "conferences+pairs
    // 40960" resumes after message 40960 when both are being noted. A run for "conferences" alone
    // does not take it, since a "+" stands where it expects the blank, and starts from 0.
    std::int64_t after = 0;
    if (const std::string checkpoint = db_->MarkerValue(kSharesCheckpoint);
        checkpoint.size() > noting.size() + 1 && checkpoint.compare(0, noting.size() + 1, noting + " ") == 0) {
        after = std::strtoll(checkpoint.c_str() + noting.size() + 1, nullptr, 10);
        // strtoll gives 0 when no digits follow, and a negative number names no message, so both
        // start the pass from the beginning.
        if (after > 0)
            system_log_->info("Storage attachment shares pass resumes after message {0}: a start before noted what "
                              "the messages up to it share",
                              after);
        else
            after = 0;
    }
    std::size_t batches = 0;
    const auto batch_done = [&](std::int64_t last) {
        // The order below matters: the shares are written first, then `pending` is cleared, since
        // from then on the hooks answer for them, and the checkpoint comes last. A checkpoint
        // noted earlier could make a resumed pass skip messages whose shares were not stored.
        blobs.clear();
        if (!shares.empty() && !db_->NoteShares(shares)) {
            error_log_->critical("Storage attachment shares cannot be written, the pass is not done (db: {0})",
                                 db_->history_db());
            return false;
        }
        noted += shares.size();
        shares.clear();
        pending.clear();
        // Noted after batches 8, 16 and so on of this run; a shorter run is covered by the final
        // marker alone.
        if (++batches % kCheckpointBatches == 0) {
            if (!db_->SetMarker(kSharesCheckpoint, noting + " " + std::to_string(last))) {
                error_log_->critical("Storage attachment shares pass cannot note its checkpoint, the pass is not "
                                     "done (db: {0})",
                                     db_->storage_db());
                return false;
            }
            system_log_->info("Storage attachment shares pass checkpoint (after message: {0}, messages_scanned: {1})",
                              last, scanned);
        }
        return true;
    };
    if (!ForEachLinkingMessage("shares backfill", after, visit, batch_done, scanned))
        return false;
    // Only missing markers are set, so one from an earlier pass keeps its time. The checkpoint's
    // name goes into the same call, which removes it as the pass is marked done.
    std::vector<std::string_view> marking;
    for (const char* marker : {kSharesMarker, kPairSharesMarker})
        if (!db_->HasMarker(marker))
            marking.push_back(marker);
    if (!db_->SetMarkers(marking, std::to_string(Now()), kSharesCheckpoint)) {
        error_log_->critical("Storage attachment shares backfill cannot be marked done (db: {0})", db_->storage_db());
        return false;
    }
    system_log_->info("Storage attachment shares noted (messages_scanned: {0}, noted: {1})", scanned, noted);
    return true;
}

// Load at the end replaces whatever reservations are held, so this belongs to the start, before
// uploads are admitted.
void StoredContentArea::GarbageCollect()
{
    const std::int64_t now = Now();
    // The same cut-off as OpenSince: a TTL longer than the time since the epoch gives 0.
    const auto ttl = [&](const Common::Setting::Size& limit) {
        const std::uint64_t t = GetStorageLimit(limit);
        return t > static_cast<std::uint64_t>(now) ? std::int64_t{0} : now - static_cast<std::int64_t>(t);
    };
    const std::int64_t pending_limit = ttl(K::kStoragePendingUploadTtlSec);
    const std::int64_t orphan_limit = ttl(K::kStorageOrphanUploadTtlSec);
    const auto pending = db_->PendingBefore(pending_limit);
    const auto orphans = db_->OrphansBefore(orphan_limit);
    int removed = 0;
    // An object that cannot be removed is logged and does not stop the rest, so the number removed
    // may be smaller than the two lists together.
    const auto remove = [&](const std::vector<KeyedBlob>& list, const char* what) {
        for (const auto& b : list) {
            std::string error;
            if (store_.Remove(b.object_key, &error))
                ++removed;
            else
                error_log_->warn("Storage GC failed to remove {0} object (blob_id: {1}, object_key: {2}, "
                                         "error: {3})",
                                         what, b.id, b.object_key, error);
        }
    };
    remove(pending, "pending");
    remove(orphans, "orphan");
    // Gets the same two limits the lists were chosen by, not fresh ones; a later moment could take
    // in rows whose objects were not removed above.
    db_->DeleteCollected(pending_limit, orphan_limit);
    std::size_t unfinished = 0;
    std::string error;
    if (!store_.RemoveUnfinishedWrites(unfinished, &error))
        error_log_->warn("Storage GC failed to remove unfinished writes (error: {0})", error);
    // Logged apart from the error, since some leftovers may have been removed before a failure.
    if (unfinished != 0)
        system_log_->info("Storage GC removed unfinished object writes (count: {0})", unfinished);
    if (!pending.empty() || !orphans.empty())
        system_log_->info("Storage GC completed (pending: {0}, orphan: {1}, removed_objects: {2}, db: {3})",
                                  pending.size(), orphans.size(), removed, db_->storage_db());
    // The uploads that go on after the restart keep the room they announced.
    if (const auto open = db_->OpenUploads(OpenSince(now)))
        space_.Load(*open);
    else
        error_log_->error("Storage open uploads unreadable, none holds free space (db: {0})", db_->storage_db());
}

}  // namespace Processor
