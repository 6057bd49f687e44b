#pragma once

#include "core/Failure.h"

#include <QDateTime>
#include <QString>

#include <functional>

inline const QString kNotificationStateFileName = QStringLiteral("BCK_Benachrichtigung.ini");

// What the notices have told so far, so that a restart, the service and the tray program on the
// same program folder neither repeat a notice nor miss one.
struct NotificationState {
    // The first failed scheduled backup of the run that a mail told of; invalid: none told.
    QDateTime failingSince;
    // When the last mail about that run (the first or a reminder) was written.
    QDateTime lastFailureMail;
    int failures = 0;
    // The last good backup any run of the program saw, besides the log's word for it.
    QDateTime lastGoodBackup;
    // When the notices were first switched on here: where no good backup is known, the hours
    // without one count from then.
    QDateTime watchedSince;
    // The good backup after which the hours without one were told (its time in the log's form,
    // or "-" for none); empty while none is told.
    QString missingToldAfter;
    // Why the outbox could not be sent, until a mail goes out again.
    QString deliveryProblem;

    bool alarmed() const { return failingSince.isValid() || !missingToldAfter.isEmpty(); }
};

// BCK_Benachrichtigung.ini beside the program: "Schlüssel=Wert" lines like BCK_Erweitert.ini,
// written by the program only.
class NotificationStateFile {
public:
    explicit NotificationStateFile(const QString& programFolder);

    QString path() const { return m_path; }
    NotificationState read() const;
    // Reads, changes and writes the state under a lock that every instance on this program folder
    // takes. A lock that is not free within a moment is not waited for longer: a notice told
    // twice is better than one lost.
    MaybeFailure update(const std::function<void(NotificationState&)>& change) const;

private:
    QString m_path;
};
