// Stored content operations of the hub interface, carried out by the stored-content area.
#include "hub/Processor.h"
#include "hub/content/StoredContentArea.h"

namespace Processor {

// Hands the arguments on unchanged and returns what the content area returns. As in the other
// methods here, content_ is dereferenced without a null check, so it must be set before the first
// call.
StoredContent Processor::GetStoredContent(std::string_view token, std::string_view id, std::string_view range) const
{
    return content_->Get(token, id, range);
}

// The references id and error go straight down to the content area, so anything it writes there
// reaches the caller beside the bool result. StoreContent differs in taking id as an input.
bool Processor::CreateStoredContent(std::string_view token, std::string_view data, std::string_view content_type,
                                    std::string& id, StorageError& error, std::string_view address)
{
    return content_->Create(token, data, content_type, id, error, address);
}

bool Processor::StoreContent(std::string_view token, std::string_view id, std::string_view data,
                             std::string_view content_type, StorageError& error, std::string_view address)
{
    return content_->StoreAt(token, id, data, content_type, error, address);
}

// An upload spans several calls: the append and complete steps take an upload_id, and each append
// also states its offset.
StorageUpload Processor::StartStoredContentUpload(std::string_view token, std::string_view content_type,
                                                  std::string_view filename, std::uint64_t total_size,
                                                  std::string_view scope, std::string_view address)
{
    return content_->StartUpload(token, content_type, filename, total_size, scope, address);
}

StorageUpload Processor::AppendStoredContentUpload(std::string_view token, std::string_view upload_id,
                                                   std::uint64_t offset, std::string_view chunk,
                                                   std::string_view address)
{
    return content_->AppendUpload(token, upload_id, offset, chunk, address);
}

StorageUpload Processor::CompleteStoredContentUpload(std::string_view token, std::string_view upload_id)
{
    return content_->CompleteUpload(token, upload_id);
}

// Takes no token, so the call carries no user identity.
void Processor::GarbageCollectStoredContent()
{
    content_->GarbageCollect();
}

bool Processor::BackfillStoredContentMessageAccess()
{
    return content_->BackfillMessageAccess();
}

}  // namespace Processor
