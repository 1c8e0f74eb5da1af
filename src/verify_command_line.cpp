#include <cstdio>

#include "image_verify.h"

int main(int argc, char* argv[])
{
    if (argc < 2) {
        std::fprintf(stderr, "Usage: %s <imageFileName>...\n", argc > 0 ? argv[0] : "bootblock-verify");
        return 1;
    }
    bool allGood = true;
    for (int i = 1; i < argc; ++i) {
        allGood = verifyImage(argv[i]) && allGood;
    }
    return allGood ? 0 : 1;
}
