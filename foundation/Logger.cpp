/*
 * Sets up two named spdlog loggers that write through one list of sinks, each sink with its own
 * formatter that escapes the message. CreateLogger asks CheckAllowFileWrite first, then opens the
 * rotating file, narrows the modes of what is on disk and adds the console. Registration comes
 * last, so a logger found by name already has its sinks and level.
 */
#include "foundation/Logger.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include "foundation/LogText.h"

namespace Common {

namespace {
constexpr size_t kMaxFileSize = 5242880;  // 5 MiB
constexpr size_t kRotatedFiles = 3;       // kept besides the current file
}  // namespace

namespace {

// The message of a line, its control characters escaped.
class EscapedMessage final : public spdlog::custom_flag_formatter {
public:
    // A message without controls is appended straight from the payload; only one that needs
    // escaping costs a temporary string.
    void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override
    {
        const std::string_view text(msg.payload.data(), msg.payload.size());
        if (!HasControls(text)) {
            dest.append(text.data(), text.data() + text.size());
            return;
        }
        const std::string escaped = EscapeControls(text);
        dest.append(escaped.data(), escaped.data() + escaped.size());
    }
    std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<EscapedMessage>(); }
};

// Takes away what `allowed` does not grant from an existing file or folder of ours.
void Narrow(const std::filesystem::path& p, mode_t allowed)
{
    struct stat st{};
    // Bits are only taken away: 0644 against 0640 has 0004 too many and becomes 0640, while 0600
    // has none and stays. A path that is absent or owned by another user is left alone.
    if (::stat(p.c_str(), &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & 07777 & ~allowed) != 0)
        ::chmod(p.c_str(), st.st_mode & allowed);
}

}  // namespace

std::unique_ptr<spdlog::formatter> MakeLogFormatter()
{
    auto formatter = std::make_unique<spdlog::pattern_formatter>();
    // The flag has to be added before set_pattern, which compiles the pattern and looks up custom
    // flags as it does so.
    formatter->add_flag<EscapedMessage>('*').set_pattern("[%Y-%m-%d %H:%M:%S.%e] [%n] [%^%l%$] %*");
    return formatter;
}

bool CheckAllowFileWrite(std::string_view path)
{
    const std::string p(path);
    struct stat st{};
    if (::stat(p.c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
        return ::faccessat(AT_FDCWD, p.c_str(), W_OK, AT_EACCESS) == 0;

    const std::string parent = std::filesystem::path(p).parent_path().string();
    // A bare name such as "app.log" has no parent part, so the working directory is checked.
    const std::string dir = parent.empty() ? std::string(".") : parent;
    return ::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) == 0;
}

void CreateLogger(std::string_view file, int level)
{
    try {
        std::vector<spdlog::sink_ptr> sinks;
        if (!file.empty() && CheckAllowFileWrite(file)) {
            // The log folder is 0750 at most and the files 0640 (new ones through the umask).
            const std::filesystem::path path(file);
            // The sink opens its file when constructed, so the file exists by the time Narrow
            // reaches it.
            sinks.push_back(std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
                std::string(file), kMaxFileSize, kRotatedFiles));
            if (path.has_parent_path())
                Narrow(path.parent_path(), 0750);
            Narrow(path, 0640);
            // Index 0 would be the current file, narrowed above; 1 to 3 give names such as
            // "app.1.log", which earlier runs may have left.
            for (size_t i = 1; i <= kRotatedFiles; ++i)
                Narrow(spdlog::sinks::rotating_file_sink_mt::calc_filename(std::string(file), i), 0640);
        }
        sinks.push_back(std::make_shared<spdlog::sinks::stdout_color_sink_mt>(spdlog::color_mode::automatic));
        for (auto& sink : sinks)
            sink->set_formatter(MakeLogFormatter());

        auto system = std::make_shared<spdlog::logger>("System", sinks.begin(), sinks.end());
        auto error = std::make_shared<spdlog::logger>("Error", sinks.begin(), sinks.end());
        // Out-of-range numbers mean "everything" below trace and "nothing" above off.
        const auto lv = static_cast<spdlog::level::level_enum>(
            std::clamp(level, static_cast<int>(spdlog::level::trace), static_cast<int>(spdlog::level::off)));
        system->set_level(lv);
        error->set_level(lv);
        // register_logger throws spdlog_ex when the name is taken, so a second CreateLogger ends
        // in the catch below.
        spdlog::register_logger(system);
        spdlog::register_logger(error);
    } catch (const spdlog::spdlog_ex& e) {
        std::fprintf(stderr, "Log initialization failed: %s\n", e.what());
    }
}

}  // namespace Common
