#include <cstdio>

int main(int argc, char** argv)
{
    (void)argc;
    (void)argv;
    std::puts("zvserver: the service host is not built yet");
    return 0;
}
