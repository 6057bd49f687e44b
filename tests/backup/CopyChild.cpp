// Runs one copy and nothing else, so that a test can kill it half-way.
#include "backup/FileCopy.h"

#include <QString>

int main(int argc, char** argv)
{
    if (argc != 3)
        return 2;
    return copyFileReplacing(QString::fromLocal8Bit(argv[1]), QString::fromLocal8Bit(argv[2])) ? 1
                                                                                               : 0;
}
