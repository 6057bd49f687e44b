/*
 * Edits the mail settings and the mail password, and sends a test mail with what the fields hold.
 * The controls are built first, then filled from the settings file; fields() reads them back for
 * both the test and the save. The test mail and changes to the stored password run on a thread of
 * their own through beside(), which brings the result back to the window's thread. A save checks
 * the account, writes the file, then changes the password, and closes the window only when each
 * step it needed has succeeded.
 */
#include "ui/NotificationDialog.h"

#include "core/Clock.h"
#include "core/DetachedThread.h"
#include "core/MessagePort.h"
#include "notify/MailAccount.h"
#include "notify/MailDelivery.h"
#include "notify/MailPasswordStore.h"
#include "notify/TestMail.h"
#include "settings/AdvancedSettings.h"
#include "settings/Settings.h"
#include "ui/FileDialogs.h"
#include "ui/ProgramIcon.h"

#include <QBoxLayout>
#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QDir>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QPointer>

#include <memory>

namespace {

// The order is shared: the combo box lists the entries in it, fill() selects by its index, and
// securityAt() turns that index into the enum. A change here has to be made there too.
const QString kSecurities[] = {QStringLiteral("STARTTLS"), QStringLiteral("SSL"),
                               QStringLiteral("keine")};

// Any index other than 1 or 2 means STARTTLS, even the -1 of a combo box without a selection.
MailSecurity securityAt(int index)
{
    return index == 1 ? MailSecurity::Ssl : index == 2 ? MailSecurity::None : MailSecurity::StartTls;
}

QString colourStyle(bool good)
{
    return good ? QStringLiteral("color: rgb(0, 128, 0);") : QStringLiteral("color: rgb(255, 0, 0);");
}

} // namespace

NotificationDialog::NotificationDialog(Services services, QWidget* parent)
    : QDialog(parent), m_services(std::move(services))
{
    setObjectName(QStringLiteral("frmNotification"));
    setWindowTitle(QStringLiteral("Benachrichtigung"));
    setWindowIcon(programIcon());
    // fill() writes into the controls, so they have to exist first.
    buildControls();
    fill();
}

void NotificationDialog::buildControls()
{
    auto* form = new QFormLayout;
    const auto lineEdit = [this](const char* name, const QString& placeholder) {
        auto* edit = new QLineEdit(this);
        edit->setObjectName(QLatin1String(name));
        edit->setPlaceholderText(placeholder);
        return edit;
    };

    txtMailServer = lineEdit("txtMailServer", QStringLiteral("z. B. smtp.firma.de; leer: keine E-Mails"));
    form->addRow(QStringLiteral("&Mailserver:"), txtMailServer);

    cboMailSicherheit = new QComboBox(this);
    cboMailSicherheit->setObjectName(QStringLiteral("cboMailSicherheit"));
    for (const QString& security : kSecurities)
        cboMailSicherheit->addItem(security);
    txtMailPort = lineEdit("txtMailPort", QString());
    txtMailPort->setMaximumWidth(80);
    auto* connection = new QHBoxLayout;
    connection->addWidget(cboMailSicherheit);
    connection->addWidget(new QLabel(QStringLiteral("Port:"), this));
    connection->addWidget(txtMailPort);
    connection->addStretch();
    auto* securityLabel = new QLabel(QStringLiteral("&Verschlüsselung:"), this);
    // addRow sets the buddy itself only for a label text with a single widget. This row holds a
    // layout, so without this line Alt+V would not reach the combo box.
    securityLabel->setBuddy(cboMailSicherheit);
    form->addRow(securityLabel, connection);

    txtMailBenutzer = lineEdit("txtMailBenutzer", QStringLiteral("leer: ohne Anmeldung"));
    form->addRow(QStringLiteral("&Benutzer:"), txtMailBenutzer);
    txtMailKennwort = lineEdit("txtMailKennwort",
                               QStringLiteral("leer lassen: das gespeicherte Kennwort bleibt"));
    // fill() never puts the stored password in here. An empty field therefore means "unchanged",
    // and removing the password needs the check box below.
    txtMailKennwort->setEchoMode(QLineEdit::Password);
    form->addRow(QStringLiteral("&Kennwort:"), txtMailKennwort);
    chkKennwortEntfernen = new QCheckBox(QStringLiteral("Gespeichertes Kennwort entfernen"), this);
    chkKennwortEntfernen->setObjectName(QStringLiteral("chkKennwortEntfernen"));
    form->addRow(QString(), chkKennwortEntfernen);

    txtMailAbsender = lineEdit("txtMailAbsender", QStringLiteral("z. B. backup@firma.de"));
    form->addRow(QStringLiteral("&Absender:"), txtMailAbsender);
    txtMailEmpfaenger = lineEdit("txtMailEmpfaenger",
                                 QStringLiteral("mehrere durch ; getrennt, z. B. it@firma.de; chef@firma.de"));
    form->addRow(QStringLiteral("&Empfänger:"), txtMailEmpfaenger);

    spnMailNachStunden = new QSpinBox(this);
    spnMailNachStunden->setObjectName(QStringLiteral("spnMailNachStunden"));
    // setValue clamps to this range, so a larger number in the file shows as 999.
    spnMailNachStunden->setRange(1, 999);
    spnMailNachStunden->setSuffix(QStringLiteral(" volle Stunden des Zeitfensters ohne Backup"));
    form->addRow(QStringLiteral("E-Mail &nach:"), spnMailNachStunden);

    txtMailZertifikat = lineEdit("txtMailZertifikat",
                                 QStringLiteral("nur für ein eigenes Zertifikat des Servers"));
    cmdMailZertifikat = new QPushButton(QStringLiteral("Durchsuchen …"), this);
    cmdMailZertifikat->setObjectName(QStringLiteral("cmdMailZertifikat"));
    auto* certificate = new QHBoxLayout;
    certificate->addWidget(txtMailZertifikat);
    certificate->addWidget(cmdMailZertifikat);
    auto* certificateLabel = new QLabel(QStringLiteral("&Zertifikat:"), this);
    certificateLabel->setBuddy(txtMailZertifikat);
    form->addRow(certificateLabel, certificate);

    lblHinweis = new QLabel(this);
    lblHinweis->setObjectName(QStringLiteral("lblHinweis"));
    lblHinweis->setWordWrap(true);

    cmdTestMail = new QPushButton(QStringLiteral("&Test-E-Mail senden"), this);
    cmdTestMail->setObjectName(QStringLiteral("cmdTestMail"));
    lblTestAntwort = new QLabel(this);
    lblTestAntwort->setObjectName(QStringLiteral("lblTestAntwort"));
    lblTestAntwort->setWordWrap(true);
    // Lets the user copy the answer, for instance to pass on a server's error text.
    lblTestAntwort->setTextInteractionFlags(Qt::TextSelectableByMouse);
    lblTestAntwort->hide();

    cmdSave = new QPushButton(QStringLiteral("&Speichern"), this);
    cmdSave->setObjectName(QStringLiteral("cmdSave"));
    cmdSave->setDefault(true);
    cmdCancel = new QPushButton(QStringLiteral("Abbrechen"), this);
    cmdCancel->setObjectName(QStringLiteral("cmdCancel"));
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(cmdTestMail);
    buttons->addStretch();
    buttons->addWidget(cmdSave);
    buttons->addWidget(cmdCancel);

    auto* layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addWidget(lblHinweis);
    layout->addWidget(lblTestAntwort);
    layout->addLayout(buttons);
    setMinimumWidth(560);

    // Both signals lead to securityChanged because the hint depends on the encryption and on
    // whether a user is entered. Their arguments are dropped; the slot reads the controls.
    connect(cboMailSicherheit, &QComboBox::currentIndexChanged, this,
            &NotificationDialog::securityChanged);
    connect(txtMailBenutzer, &QLineEdit::textChanged, this, &NotificationDialog::securityChanged);
    connect(cmdMailZertifikat, &QPushButton::clicked, this,
            &NotificationDialog::browseCertificateClicked);
    connect(cmdTestMail, &QPushButton::clicked, this, &NotificationDialog::testMailClicked);
    connect(cmdSave, &QPushButton::clicked, this, &NotificationDialog::saveClicked);
    connect(cmdCancel, &QPushButton::clicked, this, &QDialog::reject);
}

void NotificationDialog::fill()
{
    AdvancedSettings mail;
    // After a failed load the window still opens.
    if (const MaybeFailure failure = AdvancedSettingsStore(m_services.programFolder).load(mail))
        m_services.messages.showMessage(failure->message(), MessageIcon::None);
    txtMailServer->setText(mail.MailServer);
    txtMailPort->setText(mail.MailPort);
    const QString security = mail.MailSicherheit.trimmed();
    // Text that matches none of the three, such as an empty value, leaves the index at 0, where
    // the combo box stands after its first item was added: STARTTLS.
    for (int i = 0; i < 3; ++i) {
        if (security.compare(kSecurities[i], Qt::CaseInsensitive) == 0)
            cboMailSicherheit->setCurrentIndex(i);
    }
    txtMailBenutzer->setText(mail.MailBenutzer);
    txtMailAbsender->setText(mail.MailAbsender);
    txtMailEmpfaenger->setText(mail.MailEmpfaenger);
    // Goes through mailAfterHours() because the raw text may be empty or no number; the spin box
    // then shows the default of 3.
    spnMailNachStunden->setValue(mail.mailAfterHours());
    txtMailZertifikat->setText(mail.MailZertifikat);
    // Needed although the signals are connected: with STARTTLS and no user in the file, neither
    // index nor text changes, no signal comes, and the port and hint would stay empty.
    securityChanged();
}

// Reads the controls into a record without checking it. Zweitziel has no control here and stays
// empty, so the result must not be saved as a whole: that would erase the second backup folder.
// The password is not part of the record either.
AdvancedSettings NotificationDialog::fields() const
{
    AdvancedSettings mail;
    mail.MailServer = txtMailServer->text().trimmed();
    mail.MailPort = txtMailPort->text().trimmed();
    mail.MailSicherheit = cboMailSicherheit->currentText();
    mail.MailBenutzer = txtMailBenutzer->text().trimmed();
    mail.MailAbsender = txtMailAbsender->text().trimmed();
    mail.MailEmpfaenger = txtMailEmpfaenger->text().trimmed();
    mail.MailNachStunden = QString::number(spnMailNachStunden->value());
    mail.MailZertifikat = txtMailZertifikat->text().trimmed();
    return mail;
}

// Brings the two texts that depend on other controls up to date. The port appears as a placeholder
// only, so it follows the encryption while the field is empty, and a port typed by the user stays.
void NotificationDialog::securityChanged()
{
    const MailSecurity security = securityAt(cboMailSicherheit->currentIndex());
    txtMailPort->setPlaceholderText(QString::number(defaultMailPort(security)));
    QString hint = QStringLiteral(
        "Eine E-Mail geht an die Empfänger, wenn ein geplantes Backup fehlschlägt (danach einmal am "
        "Tag, solange es fehlschlägt), wenn es danach wieder gelingt, und wenn die eingestellten "
        "Stunden ohne Backup vergangen sind. Was nicht gesendet werden kann, wartet im Ordner "
        "BCK_Postausgang neben dem Programm.");
    if (security == MailSecurity::None && !txtMailBenutzer->text().trimmed().isEmpty())
        hint += QStringLiteral("\nOhne Verschlüsselung gehen Benutzer und Kennwort lesbar über das Netz.");
    lblHinweis->setText(hint);
}

void NotificationDialog::browseCertificateClicked()
{
    const QString chosen = m_services.dialogs.openFile(
        this, txtMailZertifikat->text(),
        QStringLiteral("Zertifikate (*.pem *.crt *.cer);;Alle Dateien (*)"));
    // Cancelling gives an empty text and leaves the path as it is.
    if (!chosen.isEmpty())
        txtMailZertifikat->setText(QDir::toNativeSeparators(chosen));
}

// Blocks the two actions that start a thread, so that one runs at a time. Cancel and the input
// fields stay usable, which is why the work gets copies of the values.
void NotificationDialog::setBusy(bool busy)
{
    for (QWidget* widget : {static_cast<QWidget*>(cmdTestMail), static_cast<QWidget*>(cmdSave)})
        widget->setEnabled(!busy);
}

// Runs `work` on a thread of its own and then `done` with its result on the application's thread.
// `work` must not touch the dialog or its controls, as the window may be gone before it ends;
// `done` may, because it runs only while the dialog exists.
void NotificationDialog::beside(std::function<QString()> work,
                                std::function<void(const QString&)> done)
{
    setBusy(true);
    // Turns null when the dialog is destroyed. It is tested on the thread that also destroys the
    // dialog, so the dialog cannot vanish between the test and the calls after it.
    const QPointer<NotificationDialog> dialog(this);
    startDetachedThread([work = std::move(work), done = std::move(done), dialog] {
        const QString result = work();
        // Bound to the dialog: closed meanwhile, it hears nothing.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [dialog, done, result] {
                if (!dialog)
                    return;
                // Comes before `done`, which may show a message or close the window; after a
                // failure the buttons are ready for another try.
                dialog->setBusy(false);
                done(result);
            },
            Qt::QueuedConnection);
    });
}

void NotificationDialog::testMailClicked()
{
    // Everything the thread needs is copied here on the window's thread: the user can go on
    // typing, and the shared settings record can change while the mail is on its way.
    const AdvancedSettings mail = fields();
    const QString typed = txtMailKennwort->text();
    const Settings backup = m_services.settings;
    const QDateTime now = m_services.clock.now();
    // Pointers in local variables, so that [=] copies them and does not capture `this`. The
    // services behind them have to outlive the thread, which may end later than the dialog.
    MailPasswordStore* passwords = &m_services.passwords;
    MailDelivery* delivery = m_services.delivery;
    // Carries the yes or no beside the text that beside() hands over. The thread writes it before
    // it queues the call that reads it, so no lock is needed.
    auto sent = std::make_shared<bool>(false);
    // Clears the colour of an earlier test, or the waiting text would appear in its red or green.
    lblTestAntwort->setStyleSheet(QString());
    lblTestAntwort->setText(QStringLiteral("Die Test-E-Mail wird gesendet …"));
    lblTestAntwort->show();
    beside(
        [=]() -> QString {
            QString password = typed;
            // A typed password is tried before it is saved. The stored one is looked up only when
            // the field is empty and a user is given; without a user there is no login to make.
            // The lookup happens here on the thread, so a slow store does not freeze the window.
            if (password.isEmpty() && !mail.MailBenutzer.isEmpty())
                password = passwords->lookUpMailPassword().password;
            CurlMailDelivery curl;
            // Nothing sets this flag, so a test mail runs to its own end.
            const std::atomic_bool stop{false};
            const TestMailAnswer answer =
                sendTestMail(mail, password, backup, delivery ? *delivery : curl, now, stop);
            *sent = answer.sent;
            return answer.text;
        },
        [this, sent](const QString& text) {
            // Using `this` is allowed here because beside() has just found the dialog alive.
            lblTestAntwort->setStyleSheet(colourStyle(*sent));
            lblTestAntwort->setText(text);
            emit testMailAnswered(*sent, text);
        });
}

void NotificationDialog::saveClicked()
{
    const AdvancedSettings mail = fields();
    // An empty server means no mails, so the other fields are saved unchecked and mails can be
    // turned off with a half-filled form.
    if (!mail.MailServer.isEmpty()) {
        if (const MaybeFailure problem = mailAccountFrom(mail).problem) {
            m_services.messages.showMessage(
                problem->description + QStringLiteral("\nDie Einstellungen wurden nicht gespeichert."),
                MessageIcon::Critical);
            return;
        }
    }
    // Only the mail keys: the second backup folder and whatever else the file holds stay.
    QList<QPair<QString, QString>> values;
    for (const auto& value : advancedSettingsValues(mail)) {
        if (value.first.startsWith(QLatin1String("Mail")))
            values.append(value);
    }
    // The file is written before the password is touched: if this fails, the stored password stays
    // as it was. If the password step fails later, the file keeps its new values, and the message
    // speaks of the password alone.
    if (const MaybeFailure failure = AdvancedSettingsStore(m_services.programFolder).saveValues(values)) {
        m_services.messages.showMessage(failure->message(), MessageIcon::None);
        return;
    }

    const QString typed = txtMailKennwort->text();
    // A typed password wins over the check box: with "abc" typed and the box ticked, clear is
    // false and "abc" is stored.
    const bool clear = typed.isEmpty() && chkKennwortEntfernen->isChecked();
    // Nothing to change in the password store, so the save ends here without a thread.
    if (typed.isEmpty() && !clear) {
        emit saved();
        accept();
        return;
    }
    MailPasswordStore* passwords = &m_services.passwords;
    beside(
        [=]() -> QString {
            const MaybeFailure failure =
                clear ? passwords->clearMailPassword() : passwords->storeMailPassword(typed);
            // An empty text stands for success, which is how the function below tells the two
            // apart.
            return failure ? failure->message() : QString();
        },
        [this, clear](const QString& failure) {
            if (!failure.isEmpty()) {
                m_services.messages.showMessage(
                    failure + (clear ? QStringLiteral("\nDas Kennwort wurde nicht entfernt.")
                                     : QStringLiteral("\nDas Kennwort wurde nicht gespeichert.")),
                    MessageIcon::Critical);
                // The window stays open with the typed password still in its field, so the user
                // can try again.
                return;
            }
            txtMailKennwort->clear();
            // Sent only now, so whoever listens finds both the file and the password in their new
            // state.
            emit saved();
            accept();
        });
}
