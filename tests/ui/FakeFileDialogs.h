#pragma once

#include "ui/FileDialogs.h"

#include <QString>

// Answers the dialogs with a prepared result ("" = cancelled) and records how they were opened.
class FakeFileDialogs final : public FileDialogs {
public:
    QString openFile(QWidget*, const QString& preset, const QString& filter) override
    {
        ++openFileCalls;
        lastPreset = preset;
        lastFilter = filter;
        return openFileResult;
    }

    QString pickFolder(QWidget*, const QString& title) override
    {
        ++pickFolderCalls;
        lastTitle = title;
        return pickFolderResult;
    }

    QString openFileResult;
    QString pickFolderResult;
    int openFileCalls = 0;
    int pickFolderCalls = 0;
    QString lastPreset;
    QString lastFilter;
    QString lastTitle;
};
