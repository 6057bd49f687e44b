#pragma once

#include <QString>

// The connection text for the Access driver. Filename (as accessDriverPath gives it) and password
// are written as they are, unless a character would let them end the value early or start a new
// key: then they go in braces with "}" doubled, so a path cannot choose the driver library.
QString connectionText(const QString& filename, const QString& password);

// The same connection text for the driver name of the Access Database Engine and of 64-bit
// Office, "Microsoft Access Driver (*.mdb, *.accdb)"; empty when the text names another driver.
QString withNewerAccessDriver(const QString& connectionText);

// The password as it appears in the connection text (braced where needed).
QString passwordValue(const QString& password);

// A driver's description with every trace of the password replaced, for drivers that echo the
// connection text in their messages.
QString redactPassword(QString description, const QString& password);

// Overwrites the text before letting it go, so the password does not linger in freed memory.
void wipe(QString& text);
