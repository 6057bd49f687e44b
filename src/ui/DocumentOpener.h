#pragma once

#include <QString>

// Opens a file in the program the system has for its type; tests answer instead of launching.
class DocumentOpener {
public:
    virtual ~DocumentOpener() = default;
    // False when the system found no program or could not start it.
    virtual bool openDocument(const QString& path) = 0;
};

class DesktopDocumentOpener final : public DocumentOpener {
public:
    bool openDocument(const QString& path) override;
};
