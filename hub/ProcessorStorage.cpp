// Stored content operations (download with ranges, whole objects, chunked uploads).
// Operations whose subsystem is not built yet refuse with a logged "not implemented".
#include "hub/Processor.h"

#include <spdlog/spdlog.h>

namespace Processor {

namespace {

StorageUpload NotInitialized()
{
    StorageUpload up;
    up.error = "Storage is not initialized";
    return up;
}

}  // namespace

// Without an object store every read is answered as the store itself would answer then.
StoredContent Processor::GetStoredContent(std::string_view /*token*/, std::string_view /*id*/,
                                          std::string_view /*range*/) const
{
    NotImplemented("GetStoredContent");
    StoredContent sc;
    sc.status = 503;
    sc.error = "Storage is not initialized";
    return sc;
}

bool Processor::CreateStoredContent(std::string_view /*token*/, std::string_view /*data*/,
                                    std::string_view /*content_type*/, std::string& /*id*/, std::string& error)
{
    NotImplemented("CreateStoredContent");
    error = "Storage is not initialized";
    return false;
}

bool Processor::StoreContent(std::string_view /*token*/, std::string_view /*id*/, std::string_view /*data*/,
                             std::string_view /*content_type*/, std::string& error)
{
    NotImplemented("StoreContent");
    error = "Storage is not initialized";
    return false;
}

StorageUpload Processor::StartStoredContentUpload(std::string_view /*token*/, std::string_view /*content_type*/,
                                                  std::string_view /*filename*/, std::uint64_t /*total_size*/,
                                                  std::string_view /*scope*/)
{
    NotImplemented("StartStoredContentUpload");
    return NotInitialized();
}

StorageUpload Processor::AppendStoredContentUpload(std::string_view /*token*/, std::string_view /*upload_id*/,
                                                   std::uint64_t /*offset*/, std::string_view /*chunk*/)
{
    NotImplemented("AppendStoredContentUpload");
    return NotInitialized();
}

StorageUpload Processor::CompleteStoredContentUpload(std::string_view /*token*/, std::string_view /*upload_id*/)
{
    NotImplemented("CompleteStoredContentUpload");
    return NotInitialized();
}

void Processor::GarbageCollectStoredContent()
{
    Skipped("GarbageCollectStoredContent");
}

void Processor::BackfillStoredContentMessageAccess()
{
    Skipped("BackfillStoredContentMessageAccess");
}

}  // namespace Processor
