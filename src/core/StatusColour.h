#pragma once

#include <QtGlobal>

// Colours of the status line, as 0xRRGGBB.
enum class StatusColour : quint32 { DarkGreen = 0x008000, Red = 0xFF0000 };
