// An outside application: it sees only the installed headers and the shared library.
#include <cstdio>

#include "VL/ColorFrame.h"

int main() {
    const VL::ColorFrame frame;
    std::printf("shared-memory size of an empty colour frame: %llu bytes\n",
                static_cast<unsigned long long>(frame.serializeToSharedMemory(nullptr, 0, VL::OwnImage)));
    return 0;
}
