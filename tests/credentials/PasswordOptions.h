#pragma once

#include "credentials/KeychainPasswordStore.h"

#include <QTest>

// The rows for the two passwords the command line sets and clears: options and the store's key.
inline void addPasswordOptionRows()
{
    QTest::addColumn<QString>("setOption");
    QTest::addColumn<QString>("clearOption");
    QTest::addColumn<QString>("key");
    QTest::newRow("database password") << QStringLiteral("--set-database-password")
                                       << QStringLiteral("--clear-database-password")
                                       << KeychainPasswordStore::kKey;
    QTest::newRow("mail password") << QStringLiteral("--set-mail-password")
                                   << QStringLiteral("--clear-mail-password")
                                   << KeychainPasswordStore::kMailKey;
}
