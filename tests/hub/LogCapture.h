#pragma once
// Captures what the "System" and "Error" loggers write while the object lives: both are
// registered at trace level on one in-memory sink, and dropped again at the end.
#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

namespace zvtest {

class LogCapture {
public:
    struct Line {
        std::string logger;
        spdlog::level::level_enum level;
        std::string text;
    };

    LogCapture()
    {
        sink_ = std::make_shared<Sink>();
        for (const char* name : {"System", "Error"}) {
            spdlog::drop(name);
            auto log = std::make_shared<spdlog::logger>(name, sink_);
            log->set_level(spdlog::level::trace);
            spdlog::register_logger(log);
        }
    }
    ~LogCapture()
    {
        spdlog::drop("System");
        spdlog::drop("Error");
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<Line> Lines() const
    {
        std::lock_guard guard(sink_->lines_mutex);
        return sink_->lines;
    }
    // Lines whose text contains the fragment.
    std::vector<Line> Find(std::string_view fragment) const
    {
        std::vector<Line> found;
        for (auto& l : Lines())
            if (l.text.find(fragment) != std::string::npos)
                found.push_back(l);
        return found;
    }
    size_t Count(std::string_view fragment) const { return Find(fragment).size(); }
    bool Has(std::string_view fragment) const { return Count(fragment) > 0; }
    // Lines at error level or worse.
    std::vector<Line> Errors() const
    {
        std::vector<Line> found;
        for (auto& l : Lines())
            if (l.level >= spdlog::level::err)
                found.push_back(l);
        return found;
    }
    void Clear()
    {
        std::lock_guard guard(sink_->lines_mutex);
        sink_->lines.clear();
    }

private:
    struct Sink : spdlog::sinks::base_sink<std::mutex> {
        void sink_it_(const spdlog::details::log_msg& msg) override
        {
            std::lock_guard guard(lines_mutex);
            lines.push_back({std::string(msg.logger_name.begin(), msg.logger_name.end()), msg.level,
                             std::string(msg.payload.begin(), msg.payload.end())});
        }
        void flush_() override {}
        mutable std::mutex lines_mutex;
        std::vector<Line> lines;
    };
    std::shared_ptr<Sink> sink_;
};

// All captured lines, one per row, for failure messages.
inline std::string Dump(const std::vector<LogCapture::Line>& lines)
{
    std::string out;
    for (auto& l : lines)
        out += "[" + l.logger + "] " + l.text + "\n";
    return out;
}

}  // namespace zvtest
