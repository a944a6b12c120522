#pragma once
// Process start-up and the service loop: every pass builds a hub, the I/O context, the TLS context
// and the listener, serves until the hub asks for a restart or SIGINT, SIGTERM or SIGHUP arrives,
// and tears everything down again. A port that another program holds is tried again every few
// seconds; the service says it is ready only once it listens.
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

namespace boost::asio {
class io_context;
}
namespace Processor {
class IProcessor;
}
namespace Common {
struct ServerConfig;
}

// Builds one pass's hub from the pass's settings record (the server's own Processor::Processor;
// tests give their own).
using HubFactory = std::function<std::unique_ptr<Processor::IProcessor>(const Common::ServerConfig&)>;

inline constexpr std::string_view kDefaultConfigPath = "/opt/Zentrovia/Server/zvserver.conf";

// The executable's entry: "/no-service" in the first argument runs in the foreground, "/help"
// prints the usage, anything else forks and runs the service in the child.
int ServiceMain(int argc, char** argv, const HubFactory& make_hub);

// The whole service; an empty path means the default configuration file. 0 after a stop by
// signal, -1 on a configuration, start-up or certificate failure.
int RunLinuxService(std::string_view config_path, const HubFactory& make_hub);

// Body of every I/O worker thread: runs the context, logging and surviving throwing handlers.
void run_io_context_worker(boost::asio::io_context& ioc);

int SetFdLimit(int n);
