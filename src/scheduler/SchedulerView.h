#pragma once

#include "core/Failure.h"
#include "core/StatusColour.h"

#include <QString>

// What the scheduler's tick needs of the settings window and the event loop. Every call reaches
// the settings window, loading it again (hidden) if the user closed it.
class SchedulerView {
public:
    virtual ~SchedulerView() = default;
    // Text first, then colour.
    virtual void setStatus(const QString& text, StatusColour colour) = 0;
    virtual void setLastBackupName(const QString& text) = 0;
    // Show, normal state, to the front, visible, focus; in that order.
    virtual MaybeFailure bringUpSettingsWindow() = 0;
    virtual void processPendingEvents() = 0;
};
