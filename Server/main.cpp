#include "Server/Service.h"
#include "hub/Processor.h"

int main(int argc, char** argv)
{
    return ServiceMain(argc, argv, [](const Common::ServerConfig& config) {
        return std::make_unique<Processor::Processor>(config);
    });
}
