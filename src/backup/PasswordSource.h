#pragma once

#include <QString>

// Supplies the database password of the main application when the second connection attempt
// needs it; the empty text when none is set or no store can be reached.
class PasswordSource {
public:
    virtual ~PasswordSource() = default;
    virtual QString databasePassword() = 0;
};

class NoPassword final : public PasswordSource {
public:
    QString databasePassword() override { return {}; }
};
