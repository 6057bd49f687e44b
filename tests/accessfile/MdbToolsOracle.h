#pragma once

#include <QByteArray>
#include <QString>

// MDB Tools, a reader of Access files independent of ours, as the judge of whether a damaged
// file still holds the same data: what `mdb-tables` lists (system tables included) and what
// `mdb-export` makes of each table.
struct MdbToolsReading {
    bool complete = false; // every program ended normally with status 0
    QByteArray exports;    // each table's name and export, in the order listed
};

// Empty when the programs are there, otherwise why not.
QString mdbToolsMissing();

MdbToolsReading readWithMdbTools(const QString& path);
