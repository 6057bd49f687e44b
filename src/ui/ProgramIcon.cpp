#include "ui/ProgramIcon.h"

#include <QSize>

// The images are compiled into this static library; without this call the linker would drop
// them, because nothing else refers to them. Must stay outside any namespace.
static void registerIconImages()
{
    static const bool registered = [] {
        Q_INIT_RESOURCE(KM_Backup);
        return true;
    }();
    Q_UNUSED(registered);
}

QIcon programIcon()
{
    registerIconImages();
    QIcon icon;
    for (const int size : {16, 32, 48, 256})
        icon.addFile(QStringLiteral(":/icons/KM_Backup-%1.png").arg(size), QSize(size, size));
    return icon;
}
