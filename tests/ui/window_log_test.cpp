// logMessage as the program routes it: into the window's log on the GUI thread, through
// queued calls from other threads, and into a message box or standard error while no window
// is registered.

#include <QScrollBar>
#include <QTextCursor>
#include <QTextDocument>
#include <string>
#include <thread>

#include "platform/log.h"
#include "tests/ui/window_fixture.h"
#include "ui/info_text_view.h"

namespace zavo::test {
namespace {

const QString kWelcomeLines =
    QStringLiteral("Welcome to the ZAVO Multiclient Server.\nServer started successfully.\n");

class WindowLogTest : public UiFixture {
protected:
    void SetUp() override {
        UiFixture::SetUp();
        installDrivers({"Alpha"});
        storeDriverName(QStringLiteral("Alpha"));
        startServer(nullptr);
    }
    InfoTextView* view() { return window().findChild<InfoTextView*>(); }
    QString logText() { return view()->document()->toPlainText(); }
    // Whether the last line of text (the block before the empty one that the final line end
    // opens) lies wholly inside the view.
    bool newestLineInSight() {
        QTextCursor cursor(view()->document());
        cursor.movePosition(QTextCursor::End);
        cursor.movePosition(QTextCursor::PreviousBlock);
        const QRect line = view()->cursorRect(cursor);
        return line.top() >= 0 && line.bottom() <= view()->viewport()->height();
    }
};

TEST_F(WindowLogTest, LinesGoToTheEndOfTheLogInCallOrder) {
    openWindow();
    setTheWindow(&window());

    logMessage("abc");
    EXPECT_EQ(logText(), kWelcomeLines + "abc\n");
    logMessage("");
    window().appendLog(QString());
    EXPECT_EQ(logText(), kWelcomeLines + "abc\n");
    logMessage("first");
    window().appendLog(QStringLiteral("second"));
    // Not UTF-8, so Latin-1: one byte is one character.
    logMessage("caf\xe9");
    EXPECT_EQ(logText(), kWelcomeLines + QString::fromUtf8("abc\nfirst\nsecond\ncaf\u00e9\n"));
    EXPECT_TRUE(boxes_.seen().empty());
}

TEST_F(WindowLogTest, TheViewFollowsTheNewestLine) {
    openWindow().show();
    setTheWindow(&window());
    for (int i = 0; i < 100; ++i) {
        logMessage(("line " + std::to_string(i)).c_str());
    }
    processEventsFor(200);
    QScrollBar* bar = view()->verticalScrollBar();
    ASSERT_GT(bar->maximum(), 0);
    EXPECT_TRUE(newestLineInSight()) << bar->value() << " of " << bar->maximum();

    // Scrolled up by the user: the next line brings the view back down.
    bar->setValue(0);
    ASSERT_FALSE(newestLineInSight());
    logMessage("newest");
    processEventsFor(200);
    EXPECT_TRUE(newestLineInSight()) << bar->value() << " of " << bar->maximum();
    EXPECT_TRUE(logText().endsWith(QStringLiteral("line 99\nnewest\n")));
}

TEST_F(WindowLogTest, LinesFromAnotherThreadArriveInTheirOrder) {
    openWindow();
    setTheWindow(&window());
    constexpr int kWorkerLines = 300;
    constexpr int kGuiLines = 50;
    std::thread worker([] {
        for (int i = 0; i < kWorkerLines; ++i) {
            logMessage(("worker " + std::to_string(i)).c_str());
        }
    });
    for (int i = 0; i < kGuiLines; ++i) {
        logMessage(("gui " + std::to_string(i)).c_str());
        QCoreApplication::processEvents();
    }
    worker.join();
    ASSERT_TRUE(processEventsUntil(
        [&] { return logText().contains(QStringLiteral("worker %1\n").arg(kWorkerLines - 1)); }));

    QStringList lines = logText().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), 2 + kWorkerLines + kGuiLines);
    int nextWorker = 0;
    int nextGui = 0;
    for (const QString& line : lines.mid(2)) {
        if (line.startsWith(QStringLiteral("worker "))) {
            EXPECT_EQ(line, QStringLiteral("worker %1").arg(nextWorker++));
        } else {
            EXPECT_EQ(line, QStringLiteral("gui %1").arg(nextGui++));
        }
    }
    EXPECT_EQ(nextWorker, kWorkerLines);
    EXPECT_EQ(nextGui, kGuiLines);
}

TEST_F(WindowLogTest, WithoutAWindowTheGuiThreadShowsABox) {
    logMessage("Nobody listens yet");

    ASSERT_EQ(boxes_.seen().size(), 1u);
    const SeenBox& box = boxes_.seen()[0];
    EXPECT_EQ(box.title, QStringLiteral("Unexpected message:s"));
    EXPECT_EQ(box.text, QStringLiteral("Nobody listens yet"));
    EXPECT_EQ(box.parent, nullptr);
    EXPECT_EQ(box.icon, QMessageBox::Information);
    EXPECT_EQ(box.buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
    EXPECT_FALSE(box.hasDefaultButton);

    // The line is not added to a window registered later.
    openWindow();
    setTheWindow(&window());
    processEventsFor(200);
    EXPECT_EQ(logText(), kWelcomeLines);
}

TEST_F(WindowLogTest, WithoutAWindowOtherThreadsWriteToStandardError) {
    testing::internal::CaptureStderr();
    std::thread([] { logMessage("from a worker"); }).join();
    const std::string written = testing::internal::GetCapturedStderr();

    EXPECT_EQ(written, "Unexpected message:s from a worker\n");
    processEventsFor(200);
    EXPECT_TRUE(boxes_.seen().empty());
}

// The program's teardown: the event loop has ended, the server's threads log while it goes
// down, then the window is unregistered and destroyed without another event loop pass.
TEST_F(WindowLogTest, LinesQueuedWhenTheWindowIsUnregisteredReachItsLog) {
    openWindow();
    setTheWindow(&window());
    std::thread([] {
        for (int i = 0; i < 20; ++i) {
            logMessage(("going down " + std::to_string(i)).c_str());
        }
    }).join();
    logMessage("from the GUI thread");

    testing::internal::CaptureStderr();
    setTheWindow(nullptr);
    const QString atUnregistration = logText();
    closeWindowForGood();
    processEventsFor(100);
    const std::string written = testing::internal::GetCapturedStderr();

    QString expected = kWelcomeLines + QStringLiteral("from the GUI thread\n");
    for (int i = 0; i < 20; ++i) {
        expected += QStringLiteral("going down %1\n").arg(i);
    }
    EXPECT_EQ(atUnregistration, expected);
    EXPECT_EQ(written, "");
}

// A thread that logs faster than the window shows lines (a client repeating a mistake, each
// time in other words) must not make the program grow: the queue keeps the newest lines, and
// the log says how many it left out.
TEST_F(WindowLogTest, TheQueueFromOtherThreadsKeepsTheNewestLinesAndCountsTheRest) {
    openWindow();
    setTheWindow(&window());
    constexpr int kLines = 3 * ZavoServerWindow::kLogLines;
    constexpr int kQueued = ZavoServerWindow::kLogLines / 2;
    std::thread([] {
        for (int i = 0; i < kLines; ++i) logMessage(("line " + std::to_string(i)).c_str());
    }).join();
    const QString last = QStringLiteral("line %1\n").arg(kLines - 1);
    ASSERT_TRUE(processEventsUntil([&] { return logText().endsWith(last); }));

    QStringList lines = logText().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), 2 + 1 + kQueued);
    EXPECT_EQ(lines[2], QStringLiteral("%1 lines were left out: they came faster than the log "
                                       "could show them.")
                            .arg(kLines - kQueued));
    for (int i = 0; i < kQueued; ++i)
        ASSERT_EQ(lines[3 + i], QStringLiteral("line %1").arg(kLines - kQueued + i));
}

// Driver names are UTF-8; other 8-bit text (such as a client name cut to bytes) is Latin-1.
TEST_F(WindowLogTest, LinesAreReadAsUtf8WhereValid) {
    openWindow();
    setTheWindow(&window());
    logMessage("Cr\xc3\xa8me Simulator");
    logMessage("caf\xe9 \xc3");
    EXPECT_EQ(logText(),
              kWelcomeLines + QString::fromUtf8("Cr\u00e8me Simulator\ncaf\u00e9 \u00c3\n"));
}

TEST_F(WindowLogTest, AnUnregisteredWindowGetsNoMoreLines) {
    openWindow();
    setTheWindow(&window());
    logMessage("kept");
    setTheWindow(nullptr);
    testing::internal::CaptureStderr();
    std::thread([] { logMessage("after"); }).join();
    const std::string written = testing::internal::GetCapturedStderr();
    processEventsFor(200);

    EXPECT_EQ(logText(), kWelcomeLines + "kept\n");
    EXPECT_EQ(written, "Unexpected message:s after\n");
}

}  // namespace
}  // namespace zavo::test
