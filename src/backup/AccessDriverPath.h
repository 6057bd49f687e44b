#pragma once

#include <QString>

// The database's path as the Access driver gets it: as written, except for a full path in the
// Windows program under Wine, where the driver is the host's MDB Tools, which knows no drive
// letters: that becomes the Unix path of the file.
QString accessDriverPath(const QString& filename);
