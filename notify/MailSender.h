#pragma once
// The mail sender. Minimal form until outbound mail is built: it reads nothing and sends nothing.
#include <memory>

namespace spdlog {
class logger;
}

namespace Processor {

class MailSender {
public:
    MailSender(std::shared_ptr<spdlog::logger> system, std::shared_ptr<spdlog::logger> error);
    // Reads and applies the [Mail] settings.
    void Configure();

private:
    [[maybe_unused]] std::shared_ptr<spdlog::logger> system_, error_;
};

}  // namespace Processor
