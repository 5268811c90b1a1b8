/*
 * Opens the INI settings store only after checking its file by name, and returns null with a
 * one-time note on standard error when that file is not regular or is too large. syncAppSettings
 * writes the store and, if the written file exceeds the same limit, keeps only the server's own
 * keys, so the next open accepts the file again.
 */
#include "ui/app_settings.h"

#include <QFileInfo>
#include <QString>
#include <atomic>
#include <iterator>
#include <cstdio>

namespace zavo {

std::unique_ptr<QSettings> openAppSettings() {
    // The file QSettings reads, named as the headless program names it.
    const QString path = QString::fromLocal8Bit(settingsFilePath().c_str());
    const QFileInfo file(path);
    QString problem;
    // Tested by name before anything opens it: a FIFO would block the open, a huge file
    // would be read whole.
    if (file.exists() && !file.isFile())
        problem = QLatin1String("it is not a regular file");
    else if (file.exists() && file.size() > kMaxSettingsFileBytes)
        problem = QString::fromLatin1("it has %1 bytes, more than %2").arg(file.size()).arg(
            kMaxSettingsFileBytes);
    if (problem.isEmpty()) {
        return std::make_unique<QSettings>(QSettings::IniFormat, QSettings::UserScope,
                                           QString::fromLatin1(kSettingsOrganization),
                                           QString::fromLatin1(kSettingsApplication));
    }
    // The first caller to get here prints, and later callers, on any thread, stay silent.
    static std::atomic<bool> told{false};
    if (!told.exchange(true))
        std::fprintf(stderr,
                     "zavo-server: ignoring the settings file %s: %s; using the defaults and "
                     "storing nothing\n",
                     path.toLocal8Bit().constData(), problem.toLocal8Bit().constData());
    return nullptr;
}

void syncAppSettings(QSettings& settings) {
    settings.sync();
    // The size is read after the write, because only the written file shows how far other keys'
    // escapes grew it.
    if (QFileInfo(settings.fileName()).size() <= kMaxSettingsFileBytes) return;
    const char* const ownKeys[] = {kDriverNameKey, kProcessorKeeperKey, kGeometryKey};
    // The values are read before clear() drops every key; keys that were never set stay absent
    // instead of being written back empty.
    QVariant kept[std::size(ownKeys)];
    for (size_t k = 0; k < std::size(ownKeys); ++k) kept[k] = settings.value(QLatin1String(ownKeys[k]));
    settings.clear();
    for (size_t k = 0; k < std::size(ownKeys); ++k)
        if (kept[k].isValid()) settings.setValue(QLatin1String(ownKeys[k]), kept[k]);
    settings.sync();
}

}  // namespace zavo
