// The window's settings file as anyone who can write the user's configuration may leave it:
// malformed INI (sections and keys of any bytes, escapes cut short, unbalanced quotes),
// huge values, serialised values of any type, binary junk, and files that are not regular
// files or are too big to be ours. The file is opened as start-up and the window open it,
// the two values are read as they read them, and a value is stored back.
//
// Built with Qt Core only (QSettings needs no display). Qt itself is not instrumented, so the
// coverage that guides the input is that of the project's code around it.
//
// What must hold: no fault, undefined behaviour or hang; a file that is not a regular file
// or is bigger than the bound is never opened; what the server stores it reads back at its
// next start.
//
// Input: one byte choosing what lies under the file's name, then the file's bytes as they are
// or as pieces of INI lines to put together (Qt not being instrumented, plain bytes would
// seldom look like INI at all).

#include <sys/stat.h>
#include <unistd.h>

#include <fuzzer/FuzzedDataProvider.h>

#include <QByteArray>
#include <QString>
#include <QVariant>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "ui/app_settings.h"

namespace {

namespace fs = std::filesystem;

fs::path file;

// INI text from pieces that mean something to the reader, with any bytes between them.
std::string iniText(FuzzedDataProvider& in) {
    static const char* const kPieces[] = {
        "[driver]\n", "[mainwindow]\n", "[General]\n", "[", "]", "driverName=", "geometry=",
        "driver/driverName=", "driver\\driverName=", "@ByteArray(", "@Variant(\\0\\0\\0\\x7f",
        "@Variant(", "@Rect(1 2 3 4)", "@Size(-1 -1)", "@Point(", ")", "\"", "\\", "\\x",
        "\\u", "\\0", "%U", "%", ",", ";", "=", "\n", "\r\n", "\t", " ", "\xff\xfe", "\xc3"};
    std::string text;
    while (in.remaining_bytes() > 0 && text.size() < 4096) {
        if (in.ConsumeBool())
            text += kPieces[in.ConsumeIntegralInRange<size_t>(0, std::size(kPieces) - 1)];
        else
            text += in.ConsumeRandomLengthString(16);
    }
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char pattern[] = "/tmp/zavo-fuzz-config-XXXXXX";
    const fs::path root = ::mkdtemp(pattern);
    ::setenv("XDG_CONFIG_HOME", root.c_str(), 1);
    file = root / zavo::kSettingsOrganization /
           (std::string(zavo::kSettingsApplication) + ".ini");
    fs::create_directories(file.parent_path());
    // The one line about a refused file goes to standard error once; the run is quiet.
    std::atexit([] { fs::remove_all(file.parent_path().parent_path()); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    std::error_code error;
    fs::remove_all(file, error);
    const uint8_t kind = data[0] % 8;
    const char* bytes = reinterpret_cast<const char*>(data + 1);
    const size_t length = size - 1;
    FuzzedDataProvider in(data + 1, length);
    const fs::path aside = file.string() + ".aside";
    fs::remove_all(aside, error);
    switch (kind) {
        case 0:
            fs::create_directory(file, error);
            break;
        case 1:
            ::mkfifo(file.c_str(), 0600);
            break;
        case 2: {
            // Just over the bound, whatever the input says.
            std::ofstream out(file, std::ios::binary);
            out.write(bytes, static_cast<std::streamsize>(length));
            out.close();
            fs::resize_file(file, zavo::kMaxSettingsFileBytes + 1, error);
            break;
        }
        case 3:
            // A link to a FIFO, or to a sparse file over the bound: judged by what it leads to.
            if (length % 2 == 0) {
                ::mkfifo(aside.c_str(), 0600);
            } else {
                std::ofstream(aside).close();
                fs::resize_file(aside, uintmax_t{1} << 40, error);
            }
            fs::create_symlink(aside, file, error);
            break;
        case 4:
            std::ofstream(file, std::ios::binary).write(bytes, static_cast<std::streamsize>(length));
            break;
        case 5: {
            // A value as big as a file of ours may hold.
            const std::string value(in.ConsumeIntegralInRange<size_t>(0, 1000000),
                                    static_cast<char>(in.ConsumeIntegral<uint8_t>()));
            std::ofstream(file, std::ios::binary) << "[driver]\ndriverName=" << value << "\n"
                                                  << iniText(in);
            break;
        }
        default:
            std::ofstream(file, std::ios::binary) << iniText(in);
            break;
    }
    const bool ours = kind >= 4;

    QString stored;
    {
        const auto settings = zavo::openAppSettings();
        if ((settings != nullptr) != ours) std::abort();
        if (settings != nullptr) {
            const QVariant name = settings->value(QLatin1String(zavo::kDriverNameKey), QString());
            const QByteArray geometry =
                settings->value(QLatin1String(zavo::kGeometryKey), QByteArray()).toByteArray();
            // Stored back as the window stores them when it closes: the name as the server
            // keeps it (254 bytes of UTF-8 at most), the geometry as it was.
            stored = QString::fromUtf8(name.toString().toUtf8().left(254));
            settings->setValue(QLatin1String(zavo::kDriverNameKey), stored);
            settings->setValue(QLatin1String(zavo::kGeometryKey), geometry);
            zavo::syncAppSettings(*settings);
        }
    }
    // What the server stored, it reads again at its next start, however the file looked.
    if (ours) {
        const auto again = zavo::openAppSettings();
        if (again == nullptr ||
            again->value(QLatin1String(zavo::kDriverNameKey)).toString() != stored)
            std::abort();
    }
    return 0;
}
