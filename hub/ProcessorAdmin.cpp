// Administration API entry, server information and settings, mail, statistics and update check.
// Operations whose subsystem is not built yet refuse with a logged "not implemented".
#include "hub/Processor.h"

#include <spdlog/spdlog.h>

#include "api/API.h"

namespace Processor {

std::string Processor::HandleAPI(std::string_view token, int method, int version, std::string_view category,
                                 std::string_view body, int* status)
{
    if (version == 0) {
        *status = 501;
        return R"({"result":501,"message":"Version unsupported"})";
    }
    if (category.find("auth_refresh") != std::string_view::npos)
        return RefreshAccessToken(body, status);
    if (category.find("auth_logout") != std::string_view::npos)
        return LogoutAccessToken(token, body, status);
    return api_->Handle(token, method, version, category, body, status);
}

void Processor::RedirectUser(std::string_view /*login*/, std::string_view /*address*/)
{
    NotImplemented("RedirectUser");
}

std::string Processor::GetServerInfo(bool /*full*/)
{
    NotImplemented("GetServerInfo");
    return {};
}

std::string Processor::GetAdminServerSettings()
{
    NotImplemented("GetAdminServerSettings");
    return {};
}

bool Processor::SaveAdminServerSettings(std::string_view /*json*/, std::string& error)
{
    NotImplemented("SaveAdminServerSettings");
    error = "Not implemented";
    return false;
}

bool Processor::IsMailEnabled() const
{
    NotImplemented("IsMailEnabled");
    return false;
}

bool Processor::QueueEmail(std::string /*to*/, std::string /*subject*/, std::string /*text*/, std::string /*html*/,
                           std::string& error)
{
    NotImplemented("QueueEmail");
    error = "Not implemented";
    return false;
}

bool Processor::SendTestEmail(std::string /*to*/, std::string& error)
{
    NotImplemented("SendTestEmail");
    error = "Not implemented";
    return false;
}

std::string Processor::GetMediaStats()
{
    NotImplemented("GetMediaStats");
    return {};
}

std::string Processor::GetStorageStats()
{
    NotImplemented("GetStorageStats");
    return {};
}

std::string Processor::GetRecordingsArchive()
{
    NotImplemented("GetRecordingsArchive");
    return {};
}

std::string Processor::GetConferenceStatistics()
{
    NotImplemented("GetConferenceStatistics");
    return {};
}

bool Processor::SubmitConferenceReview(std::int64_t /*client_id*/, std::string_view /*conference_tag*/, int /*rating*/,
                                       std::string_view /*comment*/, std::string& error)
{
    NotImplemented("SubmitConferenceReview");
    error = "Not implemented";
    return false;
}

std::vector<std::string> Processor::GetActiveConferenceTags()
{
    NotImplemented("GetActiveConferenceTags");
    return {};
}

std::string Processor::GetActiveConferencesJson()
{
    NotImplemented("GetActiveConferencesJson");
    return {};
}

void Processor::CheckUpdates()
{
    NotImplemented("CheckUpdates");
}

void Processor::FirstRunActions()
{
    Skipped("FirstRunActions");
}

// The maker's report service has no address configured in this server: nothing is sent.
void Processor::SendUninstalled() {}

}  // namespace Processor
