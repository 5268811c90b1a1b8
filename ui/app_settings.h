#pragma once
// The user's settings store shared by start-up and the window: INI format in the user scope,
// so on Linux $XDG_CONFIG_HOME/Vandrell/ZAVO Server.ini (~/.config when unset).

namespace zavo {

inline constexpr char kSettingsOrganization[] = "Vandrell";
inline constexpr char kSettingsApplication[] = "ZAVO Server";

inline constexpr char kDriverNameKey[] = "driver/driverName";
inline constexpr char kGeometryKey[] = "mainwindow/geometry";

}  // namespace zavo
