#pragma once

#include <QString>

class QWidget;

// The two dialogs of the settings window, so that tests can answer them without a modal box.
// Both are modal to `parent`; the empty text means the user cancelled.
class FileDialogs {
public:
    virtual ~FileDialogs() = default;
    // Opens on the folder and name of `preset`; `filter` in Qt's form ("Text (*.x);;..."), its
    // first entry in effect.
    virtual QString openFile(QWidget* parent, const QString& preset, const QString& filter) = 0;
    // Only folders can be chosen.
    virtual QString pickFolder(QWidget* parent, const QString& title) = 0;
};

class QtFileDialogs final : public FileDialogs {
public:
    QString openFile(QWidget* parent, const QString& preset, const QString& filter) override;
    QString pickFolder(QWidget* parent, const QString& title) override;
};
