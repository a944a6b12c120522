#include "Server/Service.h"
#include "hub/Processor.h"

int main(int argc, char** argv)
{
    return ServiceMain(argc, argv, [] { return std::make_unique<Processor::Processor>(); });
}
