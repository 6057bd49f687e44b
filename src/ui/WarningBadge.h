#pragma once

#include <QIcon>

// `icon` with a red badge holding a white "!" in its upper right corner, drawn on each size the
// icon has, so that the tray shows the mark at whatever size it asks for.
QIcon withWarningBadge(const QIcon& icon);
