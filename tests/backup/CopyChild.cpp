// Runs copies and nothing else. With "--hold" it stops once the bytes are copied, before the copy
// is proven and named, and says so on its output, so that a test can kill it half-way; with
// "--repeat <n>" it copies n times and tells the first failure on its error output.
#include "backup/FileCopy.h"

#include <QString>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

int main(int argc, char** argv)
{
    const bool hold = argc == 4 && std::strcmp(argv[3], "--hold") == 0;
    const bool repeat = argc == 5 && std::strcmp(argv[3], "--repeat") == 0;
    if (argc != 3 && !hold && !repeat)
        return 2;
    CopyOptions options;
    if (hold)
        options.afterPass = [] {
            std::puts("copied");
            std::fflush(stdout);
            for (;;)
                std::this_thread::sleep_for(std::chrono::hours(1));
        };
    const int times = repeat ? std::atoi(argv[4]) : 1;
    for (int time = 0; time < times; ++time) {
        if (const MaybeFailure failure = copyFileReplacing(
                QString::fromLocal8Bit(argv[1]), QString::fromLocal8Bit(argv[2]), options)) {
            std::fprintf(stderr, "%s\n", failure->message().toLocal8Bit().constData());
            return 1;
        }
    }
    return 0;
}
