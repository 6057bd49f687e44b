// Runs one copy and nothing else, so that a test can kill it half-way. With "--hold" it stops
// once the bytes are copied, before the copy is proven and named, and says so on its output.
#include "backup/FileCopy.h"

#include <QString>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

int main(int argc, char** argv)
{
    if (argc != 3 && !(argc == 4 && std::strcmp(argv[3], "--hold") == 0))
        return 2;
    CopyOptions options;
    if (argc == 4)
        options.afterPass = [] {
            std::puts("copied");
            std::fflush(stdout);
            for (;;)
                std::this_thread::sleep_for(std::chrono::hours(1));
        };
    return copyFileReplacing(QString::fromLocal8Bit(argv[1]), QString::fromLocal8Bit(argv[2]),
                             options)
               ? 1
               : 0;
}
