#pragma once
// The user's settings store shared by start-up and the window: INI format in the user scope,
// so on Linux $XDG_CONFIG_HOME/Vandrell/ZAVO Server.ini (~/.config when unset).

#include <QSettings>
#include <memory>

#include "server/driver_choice.h"

namespace zavo {

// The file's name and the driver key are in server/driver_choice.h, which the headless
// program reads without Qt.
inline constexpr char kGeometryKey[] = "mainwindow/geometry";

// The settings hold a driver name, the processor keeper setting and a window geometry; a file far bigger than that is
// not ours to load (QSettings reads all of it, and again on every store).
inline constexpr qint64 kMaxSettingsFileBytes = 1024 * 1024;

// The settings store, or null when its file is not a regular file or is bigger than
// kMaxSettingsFileBytes: then the caller goes with the defaults and stores nothing, and
// standard error gets one line (once per process) saying why.
std::unique_ptr<QSettings> openAppSettings();

// Writes the settings out. Keys of others in the file are kept, unless written out they would
// make the file bigger than openAppSettings loads (their escapes may grow it several times):
// then only the server's own keys are kept, so that its next start reads them again.
void syncAppSettings(QSettings& settings);

}  // namespace zavo
