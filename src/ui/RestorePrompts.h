#pragma once

#include <QString>

class QWidget;

// The two questions of the restore window, so that tests can answer them without a modal box.
class RestorePrompts {
public:
    virtual ~RestorePrompts() = default;
    // Where to save a copy of a backup, starting at `preset`; "" when the user cancelled. A file
    // that is there already has been confirmed for replacing.
    virtual QString saveCopyPath(QWidget* parent, const QString& preset) = 0;
    // A yes/no question, in rich text, whose safe answer, no, is the default.
    virtual bool confirm(QWidget* parent, const QString& text) = 0;
};

class QtRestorePrompts final : public RestorePrompts {
public:
    QString saveCopyPath(QWidget* parent, const QString& preset) override;
    bool confirm(QWidget* parent, const QString& text) override;
};
