#pragma once

#include <QString>

// The path that `path` leads to with every symbolic link resolved, in the file's name and in
// its folders (on Windows junctions too), with native separators. For a file that is not there
// yet, where its name would lead: a dangling link is followed, and the folder is resolved.
QString realPath(const QString& path);

// Whether `real`, what realPath() gave for `path`, names the file by another path than `path`
// does (with Windows's case-blind names, "C:\\Daten" and "c:\\daten" are one path).
bool leadsElsewhere(const QString& path, const QString& real);

// Whether `path` itself is a symbolic link (on Windows also a junction or another reparse
// point), as opposed to a file or folder that is what it is named.
bool isLink(const QString& path);
