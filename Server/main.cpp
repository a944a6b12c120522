#include <malloc.h>

#include "Server/Service.h"
#include "hub/Processor.h"

int main(int argc, char** argv)
{
    // Buffers of a megabyte or more (a big message being read, a request's body) are mapped on
    // their own, so their memory goes back to the system as soon as they are freed rather than
    // staying with the heap after a burst.
    ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
    return ServiceMain(argc, argv, [](const Common::ServerConfig& config) {
        return std::make_unique<Processor::Processor>(config);
    });
}
