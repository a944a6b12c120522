// The server settings document and its saving in a started hub: the document against a fixture,
// the save's rules as a table (what reaches the INI file, the environment and the restart flag),
// and a save whose file cannot be written (saves while other threads read the settings are in race/).
#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "foundation/Config.h"
#include "foundation/ServerConfig.h"
#include "hub/logon/tokens/AccessToken.h"
#include "protocol/CmdConnectRequest.h"
#include "tests/hub/LogCapture.h"
#include "tests/hub/RunningHub.h"
#include "tests/hub/ServerSettingsFixture.h"
#include "tests/support/Peers.h"

using nlohmann::json;

namespace {

using hubtest::CleanEnvironment;
using hubtest::Organisation;
using hubtest::ServerSettings;
using hubtest::Settings;

}  // namespace

// The whole document is compared with a stored JSON file, after the parts that differ from run to
// run have been filled in or taken out. The overrides are set before Start, on top of the
// environment the fixture has cleared, so that the hub comes up with them in force.
TEST_F(ServerSettings, DocumentShowsWhatTheServerUsesWithoutSecrets)
{
    zvtest::ScopedEnv port("ZV_PORT", "8443");
    zvtest::ScopedEnv ttl("ZV_PUSH_TTL", "60");
    ASSERT_NO_FATAL_FAILURE(Start());
    json doc = Document();
    json expected = json::parse(zvtest::ReadFile(zvtest::SourceDir() / "tests/hub/data/server-settings.json"));
    const std::string dir = hub_.dir().str();
    for (auto& [name, value] : expected.items())
        if (value.is_string() && value.get<std::string>().find("@DIR@") != std::string::npos) {
            // The text is copied, changed and assigned back through the reference into expected.
            // Only the first @DIR@ of a string is replaced, so a value in the data file can hold
            // the marker once.
            std::string s = value;
            s.replace(s.find("@DIR@"), 5, dir);
            value = s;
        }
    // The fixture picks a free port for each test, so the stored file cannot hold this number.
    expected["first_av_port"] = relay_port_;
    // The id is made by the hub and cannot be predicted. Only its length of 36 is checked, then it
    // leaves both sides so that the rest can be compared as a whole.
    EXPECT_EQ(doc["installation_id"].get<std::string>().size(), 36u);
    doc.erase("installation_id");
    expected.erase("installation_id");
    EXPECT_EQ(doc, expected) << doc.dump(1);
    // Members in ascending order, compact.
    const std::string text = hub_.hub().GetAdminServerSettings();
    // Parsed objects compare equal whatever their member order or spacing, so this needs the raw
    // text. The 14 characters show "address" coming first and no space after the brace or the
    // colon.
    EXPECT_EQ(text.substr(0, 14), R"({"address":"zv)");
    // Searching the raw text finds a secret under whatever member name it might appear.
    EXPECT_EQ(text.find("relay-secret"), std::string::npos);
    EXPECT_EQ(text.find("vapid-private"), std::string::npos);
}

// Every case gets a hub, a configuration file and a database of its own, because a successful save
// changes the file, the environment and the restart flag. The file says port 443 while ZV_PORT
// says 8443, so the expected values also show which source a save starts from: an empty object
// writes 8443, the value in force, into the file.
TEST_F(ServerSettings, SavingAppliesTheRulesAndWritesTheFile)
{
    // Numbers out of range do not fail the save. A push_ttl of 2592001 becomes 3600 and not the 60
    // in force, while a chunk size of 0 leaves the stored 2048. Related limits are fitted to each
    // other: a WebRTC range of 50000 to 40000 ends at 50000, and a chunk of 8388608 is cut to the
    // object limit of 1048576.
    struct Case {
        const char* name;
        json body;
        // Some texts are refused only when their feature is on: mail_security "ssl" is stored
        // while mail is off and is an error once mail is enabled.
        std::string error;                                  // "" when the save succeeds
        // Just the keys a case is about are listed. The error cases leave this empty, since they
        // compare the whole file instead.
        std::map<std::string, std::string> ini;             // "Section.Key" -> value in the written file
    } cases[] = {
        {"empty object keeps everything", json::object(), "",
         {{"Network.Port", "8443"}, {"Mail.Password", "relay-secret"}, {"Push.VapidPrivateKey", "vapid-private"},
          {"Network.Address", "zv.example.org"}, {"Storage.MaxChunkSize", "2048"}, {"Translator.Count", "1"},
          {"Push.TTL", "60"}, {"Mail.ResetTokenTtlSec", "1800"}, {"Push.Subject", "mailto:push@zentrovia.invalid"}}},
        {"ports and counts out of range",
         {{"command_port", 70000}, {"translators_count", 65}, {"max_output_bitrate", -1},
          {"mail_port", 0}, {"mail_timeout_sec", 2}, {"mail_max_queue_size", 10001},
          {"mail_reset_token_ttl_sec", 299}, {"push_ttl", 2592001}},
         "",
         {{"Network.Port", "443"}, {"Translator.Count", "1"}, {"Translator.MaxOutputBitrate", "0"},
          {"Mail.Port", "587"}, {"Mail.TimeoutSec", "15"},
          {"Mail.MaxQueueSize", "256"}, {"Mail.ResetTokenTtlSec", "1800"}, {"Push.TTL", "3600"}}},
        {"values in range",
         {{"command_port", 9443}, {"max_output_bitrate", 100000}, {"mail_reset_token_ttl_sec", 86400},
          {"command_port_ignored", 1}, {"first_av_port", 7.5}, {"command_port_text", "1"}},
         "",
         {{"Network.Port", "9443"}, {"Translator.MaxOutputBitrate", "100000"}, {"Mail.ResetTokenTtlSec", "86400"}}},
        {"webrtc range end below begin", {{"webrtc_port_range_begin", 50000}, {"webrtc_port_range_end", 40000}}, "",
         {{"WebRTC.PortRangeBegin", "50000"}, {"WebRTC.PortRangeEnd", "50000"}}},
        {"chunk larger than the object",
         {{"storage_max_chunk_size", 8388608}, {"storage_max_object_size", 1048576}}, "",
         {{"Storage.MaxChunkSize", "1048576"}, {"Storage.MaxObjectSize", "1048576"}}},
        {"chunk size 0 is not taken", {{"storage_max_chunk_size", 0}}, "", {{"Storage.MaxChunkSize", "2048"}}},
        {"secrets: empty keeps, a new one replaces",
         {{"mail_password", ""}, {"push_vapid_private_key", "new-private"}, {"mail_password_set", false}}, "",
         {{"Mail.Password", "relay-secret"}, {"Push.VapidPrivateKey", "new-private"}}},
        {"scheme cut and trimming",
         {{"address", "https://host.example/"}, {"internal_address", "ftp://"}, {"mail_host", "  relay.example \t"},
          {"mail_security", "STARTTLS"}},
         "",
         {{"Network.Address", "host.example/"}, {"Network.BindAddress", ""}, {"Mail.Host", "relay.example"},
          {"Mail.Security", "starttls"}}},
        {"mail off stores anything", {{"mail_enabled", false}, {"mail_security", "ssl"}, {"mail_from_address", "x"}},
         "", {{"Mail.Security", "ssl"}, {"Mail.FromAddress", "x"}, {"Mail.Enabled", "0"}}},
        {"mail on with a valid relay",
         {{"mail_enabled", true}, {"mail_from_address", "noreply@acme.example"}, {"mail_security", "TLS"}}, "",
         {{"Mail.Enabled", "1"}, {"Mail.Security", "tls"}}},
        {"push on with both keys", {{"push_enabled", true}}, "", {{"Push.Enabled", "1"}}},
        {"not an object", json::array({1}), "Bad request", {}},
        {"no company", {{"company", ""}}, "Company and server id are required", {}},
        {"a company past its bound", {{"company", std::string(1025, 'c')}}, "Company is too long", {}},
        {"a sender's name past its bound", {{"mail_from_name", std::string(1025, 'n')}}, "Mail from name is too long",
         {}},
        {"no storage root", {{"storage_root", ""}}, "Storage root is required", {}},
        {"push on without a private key", {{"push_enabled", true}, {"push_vapid_public_key", ""}},
         "VAPID public and private keys are required when Push is enabled", {}},
        {"mail on, From without @", {{"mail_enabled", true}, {"mail_from_address", "noreply.acme.example"}},
         "SMTP relay host and a valid From address are required when Mail is enabled", {}},
        {"mail on, From with the dot right after @", {{"mail_enabled", true}, {"mail_from_address", "a@.b"}},
         "SMTP relay host and a valid From address are required when Mail is enabled", {}},
        {"mail on, bad security",
         {{"mail_enabled", true}, {"mail_from_address", "a@acme.example"}, {"mail_security", "ssl"}},
         "SMTP security must be starttls, tls or none", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // This must come before the two overrides, or it would clear them as well. Each round sets
        // them again because a successful save removes them from the process.
        CleanEnvironment clean;
        zvtest::ScopedEnv port("ZV_PORT", "8443");
        zvtest::ScopedEnv ttl("ZV_PUSH_TTL", "60");
        // The fixture's own hub_ stays unstarted in this test. Each hub here is gone before the
        // next one starts, so they can share relay_port_ and the process-wide configuration that
        // Start switches to the new file.
        zvtest::RunningHub hub;
        ASSERT_NO_FATAL_FAILURE(hub.Start(Settings(relay_port_), Organisation));
        const std::string conf = (hub.dir() / "hub.conf").string();
        // Taken after Start, so the comparison below covers the save alone.
        const std::string before = zvtest::ReadFile(conf);
        std::string error;
        const bool saved = hub.hub().SaveAdminServerSettings(c.body.dump(), error);
        // A refused save must leave no trace: the file is the same byte for byte, the override
        // still stands and no restart is asked for.
        if (!c.error.empty()) {
            EXPECT_FALSE(saved);
            EXPECT_EQ(error, c.error);
            EXPECT_EQ(zvtest::ReadFile(conf), before);
            EXPECT_STREQ(std::getenv("ZV_PORT"), "8443");
            EXPECT_FALSE(hub.hub().GetNeedRestart());
            continue;
        }
        ASSERT_TRUE(saved) << error;
        EXPECT_TRUE(hub.hub().GetNeedRestart());
        // The file holds the values at once; every override is gone.
        kiv::config::config_impl_ini written(conf);
        // These values come from a separate reader opened on the path, so they show what is on
        // disk and not what the running hub holds in memory.
        for (const auto& [where, value] : c.ini) {
            // The first dot parts section from key: "Mail.Password" is looked up as Password in
            // section Mail.
            const auto dot = where.find('.');
            EXPECT_EQ(written.get_string(where.substr(0, dot), where.substr(dot + 1), "<absent>"), value) << where;
        }
        // An override left in place would go on hiding the value just saved, as ZV_PORT hid the
        // file's 443 before.
        EXPECT_EQ(std::getenv("ZV_PORT"), nullptr);
        EXPECT_EQ(std::getenv("ZV_PUSH_TTL"), nullptr);
        const json doc = json::parse(hub.hub().GetAdminServerSettings());
        // Secrets come back as empty strings, with a flag saying that one is stored. As an empty
        // password in a save means "keep", a client can send the document back without wiping it.
        // The flag is output only: one case sends it as false and it still reads true.
        EXPECT_EQ(doc["mail_password"], "");
        EXPECT_EQ(doc["mail_password_set"], true);
        EXPECT_EQ(doc["push_vapid_private_key"], "");
    }
}

// One save goes to two places: the organisation's values to the enterprise table and the address
// to the configuration file. Both must show in the document straight away, without a restart.
TEST_F(ServerSettings, SavedOrganisationRowsAndLiveValues)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    std::string error;
    ASSERT_TRUE(hub_.hub().SaveAdminServerSettings(
        json{{"company", "Beta"}, {"server_id", "srv-2"}, {"admin_email", "a@beta.example"},
             {"allow_register_on_client", false}, {"address", "beta.example"}}
            .dump(),
        error))
        << error;
    // Six keys are asked for and four rows expected: record_path and use_ipv6 must not turn up in
    // this table. The false flag is stored as 0.
    EXPECT_EQ(zvtest::Sqlite(hub_.Main(), "select key, value from enterprise where key in ('name','id','email',"
                                          "'allow_register_on_client','record_path','use_ipv6') order by key"),
              "allow_register_on_client|0\nemail|a@beta.example\nid|srv-2\nname|Beta\n");
    const json doc = Document();
    EXPECT_EQ(doc["company"], "Beta");
    EXPECT_EQ(doc["server_id"], "srv-2");
    EXPECT_EQ(doc["allow_register_on_client"], false);
    EXPECT_EQ(doc["address"], "beta.example");
    // The running hub itself must follow the new value, not just the row and the document.
    EXPECT_FALSE(hub_.hub().GetAllowRegisterOnClient());
}

// Each member a save writes is read back from where it was written: by the document and, for
// the settings the server runs on, by the settings record of the next pass.
TEST_F(ServerSettings, WhatASaveWritesIsWhatTheDocumentAndTheRecordRead)
{
    using Record = Common::ServerConfig;
    // All the values go into one save, so they have to be valid together: the WebRTC range rises,
    // the chunk is smaller than the object, and mail and push have what they need when enabled. A
    // new row should differ from the value already in place, as 9443 does from 443, or a member
    // that is never written would pass.
    struct Case {
        const char* member;
        json value;
        // Wrapping each field in json lets one table compare texts, numbers and flags. For the
        // optional fields value_or turns a missing value into "", which then fails the comparison
        // instead of throwing.
        std::function<json(const Record&)> record;  // none: the record does not hold it
    };
    const Case cases[] = {
        {"address", "a.example", [](const Record& r) { return json(r.network.address); }},
        {"internal_address", "10.1.1.1", [](const Record& r) { return json(r.network.bind_address); }},
        {"command_port", 9443, [](const Record& r) { return json(r.network.port); }},
        {"use_ipv6", true, [](const Record& r) { return json(r.network.use_ipv6); }},
        {"disable_update_check", true, [](const Record& r) { return json(r.update.disable_check); }},
        {"first_av_port", 7000, [](const Record& r) { return json(r.media.translator_start_port); }},
        {"translators_count", 3, [](const Record& r) { return json(r.media.translator_count); }},
        {"max_output_bitrate", 5000, [](const Record& r) { return json(r.media.max_output_bitrate); }},
        {"record_enabled", true, [](const Record& r) { return json(r.media.recording_enabled); }},
        {"record_path", "/srv/rec", [](const Record& r) { return json(r.media.recording_path); }},
        {"record_mp3", true, [](const Record& r) { return json(r.media.recording_mp3); }},
        {"certificate_path", "/srv/c.pem", [](const Record& r) { return json(r.security.cert); }},
        {"private_key_path", "/srv/k.pem", [](const Record& r) { return json(r.security.private_key); }},
        {"webrtc_bind_address", "10.2.2.2", [](const Record& r) { return json(r.webrtc.bind_address); }},
        {"webrtc_advertise_address", "203.0.113.7", [](const Record& r) { return json(r.webrtc.advertise_address); }},
        {"webrtc_port_range_begin", 44000, [](const Record& r) { return json(r.webrtc.port_range_begin); }},
        {"webrtc_port_range_end", 44100, [](const Record& r) { return json(r.webrtc.port_range_end); }},
        {"storage_type", "s3", [](const Record& r) { return json(r.storage.type); }},
        {"storage_root", "/srv/store", [](const Record& r) { return json(r.storage.root.value_or("")); }},
        {"storage_max_object_size", 5000000, nullptr},
        {"storage_max_chunk_size", 4000, nullptr},
        {"storage_pending_upload_ttl_sec", 700, nullptr},
        {"storage_orphan_upload_ttl_sec", 800, nullptr},
        {"push_enabled", true, [](const Record& r) { return json(r.push.enabled); }},
        {"push_ttl", 120, [](const Record& r) { return json(r.push.ttl); }},
        {"push_subject", "mailto:ops@acme.example", [](const Record& r) { return json(r.push.subject.value_or("")); }},
        {"push_vapid_public_key", "public-2", [](const Record& r) { return json(r.push.vapid_public_key); }},
        {"mail_enabled", true, [](const Record& r) { return json(r.mail.enabled); }},
        {"mail_host", "relay.acme.example", [](const Record& r) { return json(r.mail.host); }},
        {"mail_port", 2525, [](const Record& r) { return json(r.mail.port); }},
        {"mail_security", "tls", [](const Record& r) { return json(r.mail.security); }},
        {"mail_verify_tls", false, [](const Record& r) { return json(r.mail.verify_tls); }},
        {"mail_username", "mailer-2", [](const Record& r) { return json(r.mail.username); }},
        {"mail_from_address", "noreply@acme.example", [](const Record& r) { return json(r.mail.from_address); }},
        {"mail_from_name", "Acme Mail", [](const Record& r) { return json(r.mail.from_name); }},
        {"mail_timeout_sec", 30, [](const Record& r) { return json(r.mail.timeout_sec); }},
        {"mail_max_queue_size", 50, [](const Record& r) { return json(r.mail.max_queue_size); }},
        {"mail_reset_token_ttl_sec", 600, [](const Record& r) { return json(r.mail.reset_token_ttl_sec); }},
    };
    ASSERT_NO_FATAL_FAILURE(Start());
    // The two secrets stay out of the table because the document answers them with an empty
    // string, so the comparison with the document would fail for them.
    json body = {{"mail_password", "secret-2"}, {"push_vapid_private_key", "private-2"}};
    for (const auto& c : cases)
        body[c.member] = c.value;
    std::string error;
    ASSERT_TRUE(hub_.hub().SaveAdminServerSettings(body.dump(), error)) << error;

    const json doc = Document();
    // Read again after the save, by the same call that gives a hub its settings at start. A record
    // taken earlier would still hold the old values.
    const Record record = Record::Read();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.member);
        EXPECT_EQ(doc[c.member], c.value);
        // A row with nullptr makes an empty function, and calling one throws, so such members are
        // checked through the document alone.
        if (c.record) {
            EXPECT_EQ(c.record(record), c.value);
        }
    }
    // The record is the one place here where the new secrets can be read back.
    EXPECT_EQ(record.mail.password, "secret-2");
    EXPECT_EQ(record.push.vapid_private_key, "private-2");
}

// The request is valid, so the write of the file is the step that fails. Each place a save can
// touch is then checked: restart flag, environment, configuration in memory, database rows and
// document.
TEST_F(ServerSettings, FailedWriteIsAFailureAndChangesNothing)
{
    zvtest::ScopedEnv port("ZV_PORT", "8443");
    ASSERT_NO_FATAL_FAILURE(Start());
    Document();  // makes the installation id, which is stored once
    // The whole table is kept, in key order, so that any row added, changed or lost shows up in
    // the comparison after the save.
    const std::string rows = zvtest::Sqlite(hub_.Main(), "select key, value from enterprise order by key");
    // The file's place is taken by a folder: the new file cannot be renamed over it.
    std::filesystem::remove(Conf());
    std::filesystem::create_directory(Conf());

    std::string error;
    // One member belongs to the database and one to the file, so a save that stored its rows
    // before failing on the file would be noticed.
    EXPECT_FALSE(hub_.hub().SaveAdminServerSettings(json{{"company", "Beta"}, {"command_port", 9000}}.dump(), error));
    EXPECT_EQ(error, "Settings could not be saved");
    EXPECT_FALSE(hub_.hub().GetNeedRestart());
    EXPECT_STREQ(std::getenv("ZV_PORT"), "8443");
    // The file is gone by now, so this answer comes from memory. It must be the loaded 443,
    // neither the refused 9000 nor the 8443 of the environment.
    EXPECT_EQ(kiv::config::get_string("Network", "Port", ""), "443");
    // A save also writes settings that the request leaves out, as the empty object case shows with
    // Mail.ResetTokenTtlSec. This key was not in the file, so finding it would mean that part of
    // the failed save stayed in memory.
    EXPECT_EQ(kiv::config::get_string("WebRTC", "PortRangeBegin", "<absent>"), "<absent>");
    EXPECT_EQ(zvtest::Sqlite(hub_.Main(), "select key, value from enterprise order by key"), rows);
    EXPECT_EQ(Document()["company"], "Acme");
    EXPECT_TRUE(logs_.Has("the configuration file could not be written"));
    // This call removes a folder only if it is empty and throws otherwise, so it would also fail
    // the test if something had been left inside.
    std::filesystem::remove(Conf());
}
