#pragma once

#include <QIcon>

// The program's icon in every size we ship; the windows and the tray icon all use it.
QIcon programIcon();
