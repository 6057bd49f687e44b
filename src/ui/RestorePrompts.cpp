/*
 * Answers the restore window's two questions with Qt's own modal dialogs, so each call returns
 * only once the user has decided.
 */
#include "ui/RestorePrompts.h"

#include "core/MessagePort.h"

#include <QDir>
#include <QFileDialog>
#include <QMessageBox>

QString QtRestorePrompts::saveCopyPath(QWidget* parent, const QString& preset)
{
    const QString chosen = QFileDialog::getSaveFileName(
        parent, QStringLiteral("Kopie des Backups speichern unter"), preset,
        QStringLiteral("Access Datenbank (*.mdb *.accdb);;Alle Dateien (*.*)"));
    // Qt returns forward slashes; an empty result means cancelled and is passed on.
    return chosen.isEmpty() ? chosen : QDir::toNativeSeparators(chosen);
}

bool QtRestorePrompts::confirm(QWidget* parent, const QString& text)
{
    QMessageBox box(QMessageBox::Warning, kApplicationTitle, text,
                    QMessageBox::Yes | QMessageBox::No, parent);
    box.setTextFormat(Qt::RichText);
    box.setDefaultButton(QMessageBox::No);
    // Escape or closing the box counts as no.
    box.setEscapeButton(QMessageBox::No);
    return box.exec() == QMessageBox::Yes;
}
