#pragma once

#include <QDialog>
#include <QString>

#include <functional>

class Clock;
class FileDialogs;
class MailDelivery;
class MailPasswordStore;
class MessagePort;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSpinBox;
struct AdvancedSettings;
struct Settings;

// frmNotification ("Datei" → "Benachrichtigung …"): the mail keys of BCK_Erweitert.ini, the mail
// password in the credential store, and a test mail that shows the server's answer. The keys of
// other dialogs in the same file stay as they are. The credential store and the mail server are
// asked beside the window, which keeps answering meanwhile.
class NotificationDialog final : public QDialog {
    Q_OBJECT
public:
    struct Services {
        QString programFolder;
        const Settings& settings; // the database the test mail names
        const Clock& clock;
        MailPasswordStore& passwords;
        MessagePort& messages;
        FileDialogs& dialogs;
        MailDelivery* delivery = nullptr; // none: libcurl
    };

    explicit NotificationDialog(Services services, QWidget* parent = nullptr);

    // The fields as the file would hold them.
    AdvancedSettings fields() const;

signals:
    // The answer to "Test-E-Mail senden" is on the screen.
    void testMailAnswered(bool sent, const QString& text);
    // The settings and the password were stored; the dialog closes.
    void saved();

private:
    void buildControls();
    void fill();
    void securityChanged();
    void browseCertificateClicked();
    void testMailClicked();
    void saveClicked();
    void setBusy(bool busy);
    // Runs `work` on a thread of its own and `done` with its result here, if the dialog still is.
    void beside(std::function<QString()> work, std::function<void(const QString&)> done);

    Services m_services;

    QLineEdit* txtMailServer = nullptr;
    QLineEdit* txtMailPort = nullptr;
    QComboBox* cboMailSicherheit = nullptr;
    QLineEdit* txtMailBenutzer = nullptr;
    QLineEdit* txtMailKennwort = nullptr;
    QCheckBox* chkKennwortEntfernen = nullptr;
    QLineEdit* txtMailAbsender = nullptr;
    QLineEdit* txtMailEmpfaenger = nullptr;
    QSpinBox* spnMailNachStunden = nullptr;
    QLineEdit* txtMailZertifikat = nullptr;
    QPushButton* cmdMailZertifikat = nullptr;
    QLabel* lblHinweis = nullptr;
    QPushButton* cmdTestMail = nullptr;
    QLabel* lblTestAntwort = nullptr;
    QPushButton* cmdSave = nullptr;
    QPushButton* cmdCancel = nullptr;
};
