// The main window against a real server and a real driver catalogue: layout, texts, the
// driver menu and its defaults, the client table, the close guard and the stored settings.

#include <QComboBox>
#include <QLabel>
#include <QMenuBar>
#include <QPushButton>
#include <QStatusBar>
#include <QTableWidget>
#include <QTextDocument>

#include "platform/log.h"
#include "tests/ui/window_fixture.h"
#include "ui/info_text_view.h"

namespace zavo::test {
namespace {

// The two lines the log holds right after the window opens; tests compare the whole log text with
// it, so any extra or missing line fails them.
const QString kWelcomeLines =
    QStringLiteral("Welcome to the ZAVO Multiclient Server.\nServer started successfully.\n");
// The warning shown when no driver name is stored; the headless test expects the same text on
// standard error after the window title and a colon.
const QString kChooseDriverText = QStringLiteral(
    "Please choose the target ZAVO driver from the ZAVO Server window menu before using the "
    "ZAVO client driver!");

// Collects the combo box entries in index order so a whole menu compares with one QStringList
// equality; an empty combo box gives an empty list.
QStringList menuItems(QComboBox* menu) {
    QStringList items;
    for (int i = 0; i < menu->count(); ++i) {
        items << menu->itemText(i);
    }
    return items;
}

// Checks every recorded field of a box. Each warning in this file is expected with the Warning
// icon, only an Ok button and no default button, and its parent is compared by pointer.
void expectWarning(const SeenBox& box, const QString& title, const QString& text, QWidget* parent) {
    EXPECT_EQ(box.title, title);
    EXPECT_EQ(box.text, text);
    EXPECT_EQ(box.parent, parent);
    EXPECT_EQ(box.icon, QMessageBox::Warning);
    EXPECT_EQ(box.buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
    EXPECT_FALSE(box.hasDefaultButton);
}

// The placeholder shape of the client table. An ASSERT failing here leaves only this helper, not
// the calling test, so the later checks in the caller still run.
void expectNoClientRow(QTableWidget* table) {
    ASSERT_EQ(table->rowCount(), 1);
    ASSERT_EQ(table->columnCount(), 1);
    ASSERT_NE(table->horizontalHeaderItem(0), nullptr);
    EXPECT_EQ(table->horizontalHeaderItem(0)->text(), QStringLiteral("Clients"));
    ASSERT_NE(table->item(0, 0), nullptr);
    EXPECT_EQ(table->item(0, 0)->text(), QStringLiteral("No active client"));
    // Only ItemIsEnabled: the placeholder cell can be neither selected nor edited.
    EXPECT_EQ(table->item(0, 0)->flags(), Qt::ItemFlags(Qt::ItemIsEnabled));
}

// Non-asserting twin of expectNoClientRow, used as a polling predicate so that waiting records no
// failures; it checks the item for null before reading its text.
bool showsNoClient(QTableWidget* table) {
    return table->rowCount() == 1 && table->columnCount() == 1 && table->item(0, 0) != nullptr &&
           table->item(0, 0)->text() == QStringLiteral("No active client");
}

using WindowTest = UiFixture;

// What a user sees of the window: its fixed size, its texts, a log readable in its colours,
// and every control on view inside the window, none over another. The handlers behind the
// controls are tried as a user reaches them: the driver menu and closing in the tests below,
// the hidden button here.
TEST_F(WindowTest, TheWindowShowsItsTextsAndKeepsItsShape) {
    // Beta is at index 1, which the menu check at the end of this test relies on.
    installDrivers({"Alpha", "Beta"});
    storeDriverName(QStringLiteral("Beta"));
    {
        // A throwaway widget placed at 40,60 with size 800 x 300 yields a stored geometry unlike
        // the fixed size. The block ends its life once the geometry is saved.
        QWidget elsewhere;
        elsewhere.setGeometry(40, 60, 800, 300);
        openSettings()->setValue(QLatin1String(kGeometryKey), elsewhere.saveGeometry());
    }
    startServer(nullptr);
    ZavoServerWindow& w = openWindow();
    w.show();
    // Lets timers and deferred work run first, so a late box or status change would show up in the
    // checks below.
    processEventsFor(300);
    EXPECT_TRUE(boxes_.seen().empty());

    // Fixed at 410 x 600 whatever was stored, and it stays so.
    EXPECT_EQ(w.size(), QSize(410, 600));
    EXPECT_EQ(w.minimumSize(), QSize(410, 600));
    EXPECT_EQ(w.maximumSize(), QSize(410, 600));
    // Asking for 700 x 700 has no effect because the minimum and maximum sizes are equal.
    w.resize(700, 700);
    EXPECT_EQ(w.size(), QSize(410, 600));

    EXPECT_EQ(w.objectName(), QStringLiteral("ZavoServerWindowClass"));
    EXPECT_EQ(w.windowTitle(), QStringLiteral("ZAVO Multi Server"));
    EXPECT_EQ(w.statusBar(), child<QStatusBar>("statusBar"));
    EXPECT_EQ(w.statusBar()->currentMessage(), QStringLiteral("Ready."));
    // A second look after more event processing shows the status message is neither timed out nor
    // replaced.
    processEventsFor(300);
    EXPECT_EQ(w.statusBar()->currentMessage(), QStringLiteral("Ready."));
    ASSERT_NE(child<QMenuBar>("menuBar"), nullptr);
    EXPECT_EQ(w.menuBar(), child<QMenuBar>("menuBar"));
    // The menu bar exists under its object name but carries no actions; the driver is chosen
    // through the combo box.
    EXPECT_TRUE(w.menuBar()->actions().isEmpty());

    QWidget* central = child<QWidget>("centralWidget");
    ASSERT_NE(central, nullptr);
    EXPECT_EQ(w.centralWidget(), central);
    auto* label = child<QLabel>("label");
    EXPECT_EQ(label->text(), QStringLiteral("Active clients"));
    EXPECT_EQ(label->alignment(), Qt::Alignment(Qt::AlignCenter));
    auto* label2 = child<QLabel>("label_2");
    EXPECT_EQ(label2->text(), QStringLiteral("ZAVO driver"));
    EXPECT_EQ(label2->alignment(), Qt::Alignment(Qt::AlignCenter));
    auto* menu = child<QComboBox>("zavoDriverMenu");
    EXPECT_EQ(menu->toolTip(), QStringLiteral("select ZAVO driver"));
    auto* resetTime = child<QPushButton>("resetTime");
    EXPECT_EQ(resetTime->text(), QStringLiteral("T"));
    // isHidden means the button was hidden on purpose; isVisible also stays false after show().
    EXPECT_TRUE(resetTime->isHidden());
    EXPECT_FALSE(resetTime->isVisible());
    auto* table = child<QTableWidget>("clients");
    EXPECT_TRUE(table->alternatingRowColors());
    expectNoClientRow(table);

    auto* view = w.findChild<InfoTextView*>();
    ASSERT_NE(view, nullptr);
    EXPECT_TRUE(view->isReadOnly());
    EXPECT_TRUE(view->isVisible());
    EXPECT_EQ(view->focusPolicy(), Qt::NoFocus);
    // Menu and its label, the clients' caption, the table, the log: all inside the window,
    // in that order from the top, none covering another (neighbours may share an edge pixel).
    const QList<QWidget*> shown = {menu, label2, label, table, view};
    // Each widget's rectangle is mapped into window coordinates, then checked to lie inside the
    // window and against every other widget for overlap; SCOPED_TRACE names the widget that fails.
    for (QWidget* widget : shown) {
        SCOPED_TRACE(widget->objectName().toStdString());
        const QRect onWindow(widget->mapTo(&w, QPoint(0, 0)), widget->size());
        EXPECT_TRUE(widget->isVisible());
        EXPECT_TRUE(w.rect().contains(onWindow)) << onWindow.x() << "," << onWindow.y();
        for (QWidget* other : shown) {
            if (other == widget) continue;
            const QRect otherOnWindow(other->mapTo(&w, QPoint(0, 0)), other->size());
            const QRect both = onWindow.intersected(otherOnWindow);
            // An overlap only one pixel wide or tall counts as a shared edge, not as covering.
            EXPECT_TRUE(both.isEmpty() || both.width() <= 1 || both.height() <= 1)
                << other->objectName().toStdString();
        }
    }
    // The top edge in window coordinates. The menu's label is not in this order check; only the
    // overlap loop above covers it.
    const auto top = [&](QWidget* widget) { return widget->mapTo(&w, QPoint(0, 0)).y(); };
    EXPECT_LT(top(menu), top(label));
    EXPECT_LT(top(label), top(table));
    EXPECT_LT(top(table), top(view));
    // All three colour groups are checked so the log keeps its colours when the window is inactive
    // or disabled.
    for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        EXPECT_EQ(view->palette().brush(group, QPalette::Base), QBrush(Qt::lightGray));
        EXPECT_EQ(view->palette().brush(group, QPalette::Text), QBrush(Qt::darkBlue));
    }
    EXPECT_EQ(view->document()->toPlainText(), kWelcomeLines);

    // The hidden button does nothing, even when clicked.
    const QByteArray nameBefore(server().driverName().c_str());
    resetTime->click();
    processEventsFor(50);
    EXPECT_EQ(QByteArray(server().driverName().c_str()), nameBefore);
    EXPECT_EQ(view->document()->toPlainText(), kWelcomeLines);
    // Still Beta, the stored name, so the click did not move the menu either.
    EXPECT_EQ(menu->currentIndex(), 1);
    EXPECT_TRUE(boxes_.seen().empty());
}

// The log is a scroll-back of the newest lines: the oldest go as new ones come.
TEST_F(WindowTest, TheLogKeepsOnlyTheNewestLines) {
    startServer(nullptr);
    ZavoServerWindow& w = openWindow();
    // Fifty more lines than the log keeps, so the oldest fifty go and the first line kept is "50".
    const int total = ZavoServerWindow::kLogLines + 50;
    for (int i = 0; i < total; ++i) w.appendLog(QString::number(i));
    const QStringList lines =
        w.findChild<InfoTextView*>()->document()->toPlainText().split(QLatin1Char('\n'));
    // Text that ends in a line break splits into one more part, an empty string, than it has
    // lines.
    ASSERT_EQ(lines.size(), ZavoServerWindow::kLogLines + 1);  // and the empty one at the end
    EXPECT_EQ(lines.front(), QString::number(total - ZavoServerWindow::kLogLines));
    EXPECT_EQ(lines[lines.size() - 2], QString::number(total - 1));
    EXPECT_EQ(lines.back(), QString());
}

// One catalogue case: what names the case, installed is the catalogue, menu and selected are the
// expected combo box entries and index, and chosen is the name the server should get.
struct DefaultCase {
    const char* what;
    std::vector<std::string> installed;
    QStringList menu;
    const char* chosen;
    int selected;
};

// gtest prints parameters through PrintTo in failure messages and test listings; only the case
// name is printed.
void PrintTo(const DefaultCase& c, std::ostream* out) {
    *out << c.what;
}

class DefaultDriverTest : public UiFixture, public ::testing::WithParamInterface<DefaultCase> {};

// With nothing stored: the default is given to the server, the menu shows it, the
// choose-driver warning is shown once, and nothing is stored yet.
TEST_P(DefaultDriverTest, FirstStartPicksTheDefaultAndAsksForAChoice) {
    const DefaultCase& c = GetParam();
    installDrivers(c.installed);
    startServer(nullptr);
    ZavoServerWindow& w = openWindow();

    // Exactly one box: the choose-driver warning, parented to the window.
    ASSERT_EQ(boxes_.seen().size(), 1u);
    expectWarning(boxes_.seen()[0], QStringLiteral("ZAVO Multi Server"), kChooseDriverText, &w);
    EXPECT_STREQ(server().driverName().c_str(), c.chosen);
    auto* menu = child<QComboBox>("zavoDriverMenu");
    EXPECT_EQ(menuItems(menu), c.menu);
    EXPECT_EQ(menu->currentIndex(), c.selected);
    // The default is handed to the server but nothing is written until the window closes.
    EXPECT_FALSE(storedValue(kDriverNameKey).isValid());
}

// The cases show that the entry at index 2 is picked over both entries that contain "directx" in
// any letter case, that of two such entries the later wins, that without a match the first entry
// is taken, that only the exact spelling of the client name is removed from the menu (the
// lower-case spelling stays and becomes the default), and that an empty catalogue gives one
// placeholder entry with an empty server name. The generator names each case after what.
INSTANTIATE_TEST_SUITE_P(
    Catalogues, DefaultDriverTest,
    ::testing::Values(
        DefaultCase{"QuorvexEndsTheWalk",
                    {"Alpha Sound", "Studio directx Out", "QUORVEX Pro", "Mixed DirectX"},
                    {"Alpha Sound", "Studio directx Out", "QUORVEX Pro", "Mixed DirectX"},
                    "QUORVEX Pro",
                    2},
        DefaultCase{"LastDirectxWins",
                    {"DirectX A", "my dIrEcTx b"},
                    {"DirectX A", "my dIrEcTx b"},
                    "my dIrEcTx b",
                    1},
        DefaultCase{"NoMatchTakesTheFirst", {"Alpha", "Beta"}, {"Alpha", "Beta"}, "Alpha", 0},
        DefaultCase{"ExactClientNameLeftOut",
                    {"ZAVO Client", "zavo client", "Beta"},
                    {"zavo client", "Beta"},
                    "zavo client",
                    0},
        DefaultCase{"NothingInstalled", {}, {"NO ZAVO DRIVERS INSTALLED!"}, "", 0}),
    [](const ::testing::TestParamInfo<DefaultCase>& info) { return info.param.what; });

// One stored-name case: what names the case, stored is written to the settings before start, and
// selected is the expected menu index.
struct StoredCase {
    const char* what;
    std::vector<std::string> installed;
    const char* stored;
    int selected;
};

void PrintTo(const StoredCase& c, std::ostream* out) {
    *out << c.what;
}

class StoredDriverTest : public UiFixture, public ::testing::WithParamInterface<StoredCase> {};

// The stored name goes to the server byte for byte even when it is no longer installed; only the
// menu falls back to index 0.
TEST_P(StoredDriverTest, AStoredNameIsGivenToTheServerWithoutABox) {
    const StoredCase& c = GetParam();
    installDrivers(c.installed);
    // Every stored name in these cases is ASCII, so Latin-1 and UTF-8 read it alike.
    storeDriverName(QString::fromLatin1(c.stored));
    startServer(nullptr);
    openWindow();

    EXPECT_TRUE(boxes_.seen().empty());
    EXPECT_STREQ(server().driverName().c_str(), c.stored);
    EXPECT_EQ(child<QComboBox>("zavoDriverMenu")->currentIndex(), c.selected);
}

// Among equal entries the last one is selected (index 2), and matching is case-sensitive, so
// "beta" selects index 1 and not the "Beta" at index 2.
INSTANTIATE_TEST_SUITE_P(
    Names, StoredDriverTest,
    ::testing::Values(StoredCase{"Installed", {"Alpha", "Beta", "Gamma"}, "Beta", 1},
                      StoredCase{"LastEqualEntryWins", {"Beta", "Alpha", "Beta"}, "Beta", 2},
                      StoredCase{"CaseMatters", {"Alpha", "beta", "Beta"}, "beta", 1},
                      StoredCase{"NoLongerInstalled", {"Alpha", "Beta"}, "Gone", 0},
                      StoredCase{"NothingInstalled", {}, "Gone", 0}),
    [](const ::testing::TestParamInfo<StoredCase>& info) { return info.param.what; });

TEST_F(WindowTest, ChoosingADriverWithoutClientsChangesOnlyTheServersName) {
    installDrivers({"Alpha", "Beta"});
    storeDriverName(QStringLiteral("Alpha"));
    startServer(nullptr);
    openWindow();
    auto* menu = child<QComboBox>("zavoDriverMenu");
    ASSERT_EQ(menu->currentIndex(), 0);

    // A programmatic index change emits the change signal at once, so the handler has run before
    // the checks below.
    menu->setCurrentIndex(1);

    EXPECT_TRUE(boxes_.seen().empty());
    EXPECT_STREQ(server().driverName().c_str(), "Beta");
    EXPECT_EQ(menuItems(menu), (QStringList{"Alpha", "Beta"}));
    EXPECT_EQ(menu->currentIndex(), 1);
    // Stored only when the window closes.
    EXPECT_EQ(storedValue(kDriverNameKey).toString(), QStringLiteral("Alpha"));
}

// The catalogue, the server and the settings all hold the name as UTF-8: chosen in the menu,
// stored at close and given to the server at the next start, it is still the same bytes.
TEST_F(WindowTest, ANonAsciiDriverNameSurvivesTheSettings) {
    // The literal is split because "\xa9e" would read as a single hex escape; the separate "e"
    // keeps the name's final letter apart.
    const char* utf8Name = "Cr\xc3\xa8me Br\xc3\xbbl\xc3\xa9" "e";
    const QString name = QString::fromUtf8(utf8Name);
    installDrivers({"Alpha", utf8Name});
    storeDriverName(QStringLiteral("Alpha"));
    startServer(nullptr);
    ZavoServerWindow& w = openWindow();
    auto* menu = child<QComboBox>("zavoDriverMenu");
    // The menu decodes the catalogue name as UTF-8, giving the same QString as name.
    ASSERT_EQ(menuItems(menu), (QStringList{QStringLiteral("Alpha"), name}));

    menu->setCurrentIndex(1);
    EXPECT_STREQ(server().driverName().c_str(), utf8Name);
    w.show();
    // A close that is accepted writes the server's current name to the settings.
    ASSERT_TRUE(w.close());
    EXPECT_EQ(storedValue(kDriverNameKey).toString(), name);

    // A full restart: the window and the server go away, and the new server reads the name stored
    // above.
    closeWindowForGood();
    stopServer();
    startServer(nullptr);
    openWindow();
    EXPECT_STREQ(server().driverName().c_str(), utf8Name);
    // Index 1 means the stored name matched the catalogue entry byte for byte after the round
    // trip.
    EXPECT_EQ(child<QComboBox>("zavoDriverMenu")->currentIndex(), 1);
    EXPECT_TRUE(boxes_.seen().empty());
}

// Without a display nobody can answer the choose-driver box: its text goes to standard error
// and the default is given to the server at once, as OK would have done.
TEST_F(WindowTest, HeadlessTheChooseDriverBoxGoesToStandardError) {
    // The guard sets headless mode and clears it in its destructor, so an ASSERT that ends the
    // test early still restores it.
    struct HeadlessForThisTest {
        HeadlessForThisTest() { setHeadless(true); }
        ~HeadlessForThisTest() { setHeadless(false); }
    } headless;
    installDrivers({"Alpha", "Beta"});
    startServer(nullptr);

    // The capture spans opening the window and a log call made before any window is registered.
    testing::internal::CaptureStderr();
    openWindow();
    // With no registered window and no display, this line goes to standard error rather than into
    // a box.
    logMessage("no window registered yet");
    const std::string written = testing::internal::GetCapturedStderr();

    EXPECT_TRUE(boxes_.seen().empty());
    EXPECT_STREQ(server().driverName().c_str(), "Alpha");
    EXPECT_NE(written.find("ZAVO Multi Server: " + kChooseDriverText.toStdString() + "\n"),
              std::string::npos)
        << written;
    // The default it picked is named in quotes in the same output.
    EXPECT_NE(written.find("'Alpha'"), std::string::npos) << written;
    EXPECT_NE(written.find("Unexpected message:s no window registered yet\n"), std::string::npos)
        << written;
    EXPECT_FALSE(storedValue(kDriverNameKey).isValid());
}

TEST_F(WindowTest, ChoosingADriverWhileAClientIsAttachedIsRefused) {
    installDrivers({"Alpha", "Beta"});
    storeDriverName(QStringLiteral("Alpha"));
    startServer(nullptr);
    ZavoServerWindow& w = openWindow();
    // Slot 5 is taken by a client, which is enough to block a driver change.
    occupySlot(5, u"host", false);
    auto* menu = child<QComboBox>("zavoDriverMenu");

    // The handler refuses the change, puts the menu back on index 0 and leaves the server's name
    // alone.
    menu->setCurrentIndex(1);

    ASSERT_EQ(boxes_.seen().size(), 1u);
    expectWarning(boxes_.seen()[0], QStringLiteral("ZAVO Server Error"),
                  QStringLiteral("Can't change the ZAVO Driver while ZAVO clients are active. "
                                 "Close all applications using the ZAVO Client first."),
                  &w);
    EXPECT_STREQ(server().driverName().c_str(), "Alpha");
    EXPECT_EQ(menuItems(menu), (QStringList{"Alpha", "Beta"}));
    EXPECT_EQ(menu->currentIndex(), 0);
}

TEST_F(WindowTest, ClientTableListsAttachedSlotsInSlotOrder) {
    installDrivers({"Alpha"});
    storeDriverName(QStringLiteral("Alpha"));
    startServer(nullptr);
    openWindow().show();
    auto* table = child<QTableWidget>("clients");
    expectNoClientRow(table);

    // With the driver loaded, occupied slots get names and states in their cells; the test below
    // shows the rows without them.
    openDriver();
    // A name that fills all 128 units has no terminator; nothing after it may show.
    const std::u16string longName(128, u'Z');
    // Slot 7 is occupied before slot 3, yet slot 3 shows as row 0: rows follow slot numbers, not
    // the order clients arrive.
    occupySlot(7, longName, false);
    occupySlot(3, u"Tr\u00e8s \u4e2d", true);
    // Waits until both rows and the state cell of the second row exist.
    ASSERT_TRUE(
        processEventsUntil([&] { return table->rowCount() == 2 && table->item(1, 1) != nullptr; }));

    EXPECT_EQ(table->columnCount(), 2);
    EXPECT_EQ(table->horizontalHeaderItem(0)->text(), QStringLiteral("Name"));
    EXPECT_EQ(table->horizontalHeaderItem(1)->text(), QStringLiteral("Started"));
    // Sorting stays off, so row order remains slot order even when a header is clicked.
    EXPECT_FALSE(table->isSortingEnabled());
    // Row 0 is slot 3 (started, so "Started") and row 1 is slot 7 (not started, so "Stopped"),
    // with exactly 128 characters of name.
    const QString expected[2][2] = {{QString::fromUtf16(u"Tr\u00e8s \u4e2d"), "Started"},
                                    {QString(128, QLatin1Char('Z')), "Stopped"}};
    for (int row = 0; row < 2; ++row) {
        for (int column = 0; column < 2; ++column) {
            SCOPED_TRACE(::testing::Message() << "row " << row << " column " << column);
            QTableWidgetItem* item = table->item(row, column);
            ASSERT_NE(item, nullptr);
            EXPECT_EQ(item->text(), expected[row][column]);
            EXPECT_EQ(item->flags(), Qt::ItemFlags(Qt::ItemIsEnabled));
        }
    }

    // Same count, new state: shown by the periodic rebuild.
    sharedStore(server().region()->slots[7].started, 1);
    EXPECT_TRUE(processEventsUntil(
        [&] { return table->item(1, 1) != nullptr && table->item(1, 1)->text() == "Started"; }));

    releaseSlot(3);
    releaseSlot(7);
    // With every slot released, the table returns to the single placeholder row.
    ASSERT_TRUE(processEventsUntil([&] { return showsNoClient(table); }));
    expectNoClientRow(table);
    // Releasing every client leaves the window open, unlike the driver being closed in the last
    // test.
    EXPECT_TRUE(window().isVisible());
    EXPECT_TRUE(boxes_.seen().empty());
}

TEST_F(WindowTest, AttachedSlotsWithoutALoadedDriverGiveEmptyRows) {
    installDrivers({"Alpha"});
    storeDriverName(QStringLiteral("Alpha"));
    startServer(nullptr);
    // Slots taken before the window opens and without openDriver give rows but leave every cell
    // null, whatever their started flag.
    occupySlot(0, u"one", true);
    occupySlot(9, u"two", false);
    openWindow();

    auto* table = child<QTableWidget>("clients");
    ASSERT_EQ(table->rowCount(), 2);
    EXPECT_EQ(table->columnCount(), 2);
    for (int row = 0; row < 2; ++row) {
        EXPECT_EQ(table->item(row, 0), nullptr);
        EXPECT_EQ(table->item(row, 1), nullptr);
    }
}

TEST_F(WindowTest, CloseIsRefusedWhileADriverIsInUse) {
    installDrivers({"Alpha", "Beta"});
    storeDriverName(QStringLiteral("Alpha"));
    startServer(nullptr);
    ZavoServerWindow& w = openWindow();
    w.show();
    openDriver();

    // close() returns false when the close event is ignored, and the window stays on screen.
    EXPECT_FALSE(w.close());

    EXPECT_TRUE(w.isVisible());
    ASSERT_EQ(boxes_.seen().size(), 1u);
    expectWarning(boxes_.seen()[0], QStringLiteral("ZAVO Server"),
                  QStringLiteral("Can't close ZAVO Server as some applications use the ZAVO "
                                 "Client device."),
                  &w);
    // A refused close stores nothing, not even the geometry.
    EXPECT_FALSE(storedValue(kGeometryKey).isValid());

    // Once the driver is gone the close goes through and stores the server's current name.
    closeDriver();
    // With no driver in use and no client attached, the change goes through without a box.
    child<QComboBox>("zavoDriverMenu")->setCurrentIndex(1);
    EXPECT_TRUE(w.close());
    EXPECT_FALSE(w.isVisible());
    // Still one box: the accepted close adds no further warning.
    EXPECT_EQ(boxes_.seen().size(), 1u);
    EXPECT_EQ(storedValue(kDriverNameKey).toString(), QStringLiteral("Beta"));
    const QByteArray geometry = storedValue(kGeometryKey).toByteArray();
    EXPECT_FALSE(geometry.isEmpty());
    QWidget probe;
    // restoreGeometry accepts the blob, so what was stored is real window geometry.
    EXPECT_TRUE(probe.restoreGeometry(geometry));
}

TEST_F(WindowTest, ClosingWithoutAChosenDriverStoresAnEmptyNameAndAsksAgainNextTime) {
    // No drivers are installed and nothing is stored, so the choose-driver box appears when the
    // window opens.
    startServer(nullptr);
    ZavoServerWindow& w = openWindow();
    ASSERT_EQ(boxes_.seen().size(), 1u);
    w.show();

    EXPECT_TRUE(w.close());
    ASSERT_TRUE(storedValue(kDriverNameKey).isValid());
    // An empty name is still written as a valid value rather than left unset.
    EXPECT_EQ(storedValue(kDriverNameKey).toString(), QString());
    EXPECT_TRUE(storedValue(kGeometryKey).isValid());

    closeWindowForGood();
    // Clears the recorded boxes so that the count below concerns the new window only.
    boxes_.forget();
    ZavoServerWindow& again = openWindow();
    // A stored empty name is treated as no choice, so the warning is shown again.
    ASSERT_EQ(boxes_.seen().size(), 1u);
    expectWarning(boxes_.seen()[0], QStringLiteral("ZAVO Multi Server"), kChooseDriverText, &again);
}

// Keys of others in the settings file stay, unless written out by QSettings (whose escapes
// may take several bytes per character) they would make the file bigger than the server
// loads: then only the server's keys are stored, or its next start would refuse its own file.
TEST_F(WindowTest, StoringNeverMakesASettingsFileTheNextStartRefuses) {
    installDrivers({"Alpha"});
    // Two sizes of foreign value: 10 bytes, which fit once rewritten, and 700000 control bytes,
    // which fit raw (asserted below) but not after the settings writer escapes each byte into
    // several.
    for (const size_t junk : {size_t{10}, size_t{700000}}) {
        SCOPED_TRACE(junk);
        std::filesystem::create_directories(settingsFile().parent_path());
        // Written in binary so the raw bytes and the file size are exactly as built here.
        std::ofstream(settingsFile(), std::ios::binary)
            << "[driver]\ndriverName=Alpha\n[other]\njunk=" << std::string(junk, '\x01') << "\n";
        ASSERT_LE(std::filesystem::file_size(settingsFile()), uintmax_t{kMaxSettingsFileBytes});
        startServer(nullptr);
        ZavoServerWindow& w = openWindow();
        w.show();
        ASSERT_TRUE(w.close());
        closeWindowForGood();
        // Stopping the server lets the next loop round and the checks below read the file as a
        // fresh start would.
        stopServer();

        EXPECT_LE(std::filesystem::file_size(settingsFile()), uintmax_t{kMaxSettingsFileBytes});
        // A non-null result means the rewritten file is still within what the server accepts.
        const auto stored = openAppSettings();
        ASSERT_NE(stored, nullptr);
        EXPECT_EQ(stored->value(QLatin1String(kDriverNameKey)).toString(), QStringLiteral("Alpha"));
        EXPECT_TRUE(stored->value(QLatin1String(kGeometryKey)).isValid());
        // The foreign key survives only in the small case; in the large one only the server's own
        // keys were written.
        EXPECT_EQ(stored->contains(QStringLiteral("other/junk")), junk == 10);
    }
}

TEST_F(WindowTest, WindowClosesItselfOnceTheServerHasClosedTheDriver) {
    installDrivers({"Alpha"});
    storeDriverName(QStringLiteral("Alpha"));
    startServer(nullptr);
    ZavoServerWindow& w = openWindow();
    w.show();
    processEventsFor(300);
    ASSERT_TRUE(w.isVisible());

    // Opening and then closing the driver is what leads the window to close itself through event
    // processing.
    openDriver();
    closeDriver();
    ASSERT_TRUE(processEventsUntil([&] { return !w.isVisible(); }));

    EXPECT_TRUE(boxes_.seen().empty());
    // The self-close stores the name and the geometry just as a user's close does, and shows no
    // box.
    EXPECT_EQ(storedValue(kDriverNameKey).toString(), QStringLiteral("Alpha"));
    EXPECT_TRUE(storedValue(kGeometryKey).isValid());
}

}  // namespace
}  // namespace zavo::test
