/*
 * Starts the service, handing it a factory that builds a Processor from each settings record.
 */
#include "Server/Service.h"
#include "foundation/Memory.h"
#include "hub/Processor.h"

int main(int argc, char** argv)
{
    Common::MapBigBlocksOnTheirOwn();
    return ServiceMain(argc, argv, [](const Common::ServerConfig& config) {
        return std::make_unique<Processor::Processor>(config);
    });
}
