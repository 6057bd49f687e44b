/*
 * Declares the test class whose methods are spread over two source files, with the helpers that
 * both share: moments in one fixed week and a set of settings with all fields filled. Tests start
 * from those settings and spoil single fields.
 */
#pragma once

#include "core/Clock.h"
#include "settings/Settings.h"

#include <QObject>

// Monday 15.12.2025 at the given time, plus `days`.
inline QDateTime at(const char* time, int days = 0)
{
    // Text that doesn't fit HH:mm:ss gives an invalid time, so "07:00" won't do. at("00:00:01", 1)
    // is one second past midnight on the 16th.
    return wallClock(QDate(2025, 12, 15).addDays(days), QTime::fromString(QLatin1String(time), QStringLiteral("HH:mm:ss")));
}

inline Settings completeSettings(const QString& von = QStringLiteral("07:00"), const QString& bis = QStringLiteral("18:00"))
{
    Settings settings;
    settings.Filename = QStringLiteral("/data/kestrelmontagen.mdb");
    settings.TargetDir = QStringLiteral("/data/Backup/");
    settings.Von = von;
    settings.Bis = bis;
    settings.LastBackupName = QStringLiteral("/data/Backup/kestrelmontagen_06_00.mdb");
    return settings;
}

// Qt Test runs the private slots in this order and takes the rows for a test from the slot of the
// same name ending in _data.
class TestScheduler : public QObject {
    Q_OBJECT

private slots:
    // TestDecision.cpp
    void parseWindowTime_data();
    void parseWindowTime();
    void decision_data();
    void decision();

    // TestTick.cpp
    void tickCarriesOutTheDecision_data();
    void tickCarriesOutTheDecision();
    void dueTick_data();
    void dueTick();
    void secondTickInTheSameSecond();
    void nestedTickDoesNothing_data();
    void nestedTickDoesNothing();
    void promptOncePerRun();
    void failureInPromptIsShownAndRetried();
    void catchUp_data();
    void catchUp();
    void failureBoxDoesNotHoldTheSchedule();
    void weekOfIrregularTicks();
    void millisecondsToNextLook_data();
    void millisecondsToNextLook();
    void weekOfLooksBetweenTheHours();
    void mainFormTicksEverySecond();
};
