// Widget tests need one QApplication for the whole run. It runs on the offscreen platform, and
// the user's own settings are never touched: XDG_CONFIG_HOME points at a scratch directory.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <QApplication>
#include <filesystem>
#include <string>

#include "ui/window_log.h"

int main(int argc, char** argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    std::string config = (std::filesystem::temp_directory_path() / "zavo-ui-config-XXXXXX");
    if (mkdtemp(config.data()) != nullptr) {
        setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    }
    testing::InitGoogleTest(&argc, argv);
    int result;
    {
        QApplication application(argc, argv);
        zavo::installWindowLogHandler();
        result = RUN_ALL_TESTS();
    }
    std::error_code error;
    std::filesystem::remove_all(config, error);
    return result;
}
