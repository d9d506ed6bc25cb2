// The main window against the real core signed in to the cloud stand-in, whose tree holds "/docs/"
// with a.txt and b.txt: a fresh window, the left bar's switch, the movable title strip, the
// title-bar menu and the web pages it asks for, the about box, the exit box and the exits, the
// user pop-up's place, upload, download and delete of tiles, search and its scope, typing in the
// address bar, and the registration with the core event receiver. The folder views are fed from
// the core's index as the window's notifications feed them.
#include "main/AddressItem.h"
#include "main/CElementItem.h"
#include "main/CImageListView.h"
#include "main/CImageListViewMgr.h"
#include "main/CMainWnd.h"
#include "main/CPopUserInfoWnd.h"
#include "main/FileChooser.h"
#include "main/QCUIEventReceiver.h"
#include "main/QtAddressBar.h"

#include "support/SignedInCore.h"
#include "support/UiWait.h"

#include "common/FileInfo.h"
#include "common/PathUtils.h"
#include "sync/VUZeroz.h"
#include "widgets/CAbout.h"
#include "widgets/CMsgBox.h"
#include "widgets/CTabButton.h"

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPointer>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>
#include <list>
#include <string>

namespace {

// A list of UTF-8 texts.
QStringList Texts(std::initializer_list<const char*> texts) {
    // The literals in this source are UTF-8 bytes, so each one is read with fromUtf8 before it is
    // compared with the window's Chinese texts.
    QStringList list;
    for (const char* text : texts)
        list.append(QString::fromUtf8(text));
    return list;
}

// Answers each window of type T once its own loop runs (queued behind its show).
template <typename T>
class AnswerWindows : public QObject {
public:
    // The filter goes on the application object, so every event of every object passes through
    // eventFilter while this instance lives. The destructor takes it off again, so a test-local
    // instance answers only inside its own test.
    explicit AnswerWindows(std::function<void(T*)> answer) : m_answer(std::move(answer)) {
        qApp->installEventFilter(this);
    }
    ~AnswerWindows() override { qApp->removeEventFilter(this); }

    // Counted when the Show event arrives, whether or not the answer later runs. Tests compare it
    // to check that a window of type T appeared.
    int shown = 0;

protected:
    // qobject_cast also matches subclasses of T. The answer is posted on a zero timer instead of
    // running here, because the Show event comes before a menu's or a box's own exec loop starts.
    // The posted call runs once that loop processes events, so the answer acts inside it, and
    // closing the window ends that loop. The timer's context is the window, and the QPointer check
    // skips the answer if the window is gone. Returning false lets the Show event carry on as
    // usual.
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Show) {
            if (T* window = qobject_cast<T*>(watched)) {
                ++shown;
                QPointer<T> guard(window);
                QTimer::singleShot(0, window, [this, guard] {
                    if (guard)
                        m_answer(guard.data());
                });
            }
        }
        return false;
    }

private:
    std::function<void(T*)> m_answer;
};

// The chooser's answers, and how often it was asked.
class ScriptedChooser : public FileChooser {
public:
    // Each call adds to asked and returns the scripted value. With the defaults, an empty list and
    // an empty folder, the tests expect the window to start nothing, as after a cancelled chooser.
    QStringList openFiles(QWidget*, const QString&) override {
        ++asked;
        return files;
    }
    QString existingFolder(QWidget*, const QString&) override {
        ++asked;
        return folder;
    }
    QStringList files;
    QString folder;
    int asked = 0;
};

// The icon is rendered at a fixed 32 by 32 and converted to one pixel format, so two icons compare
// equal only when their pixels do.
QImage IconImage(const QIcon& icon) {
    return icon.pixmap(QSize(32, 32)).toImage().convertToFormat(QImage::Format_ARGB32);
}

// A file that cannot be opened reads as the marker "<missing>", which never equals the expected
// contents. A wait on the bytes therefore stays false until the file exists and holds them.
QByteArray ReadAll(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

// A menu's entries in order, "-" for a separator, a submenu as its title followed by its
// entries in brackets.
QStringList Entries(QMenu* menu) {
    // The recursion turns a nested menu into one string per top-level entry. The help submenu, for
    // example, becomes "帮助[在线客服,帮助中心,问题反馈,-,关于]".
    QStringList entries;
    for (QAction* action : menu->actions()) {
        if (action->isSeparator()) {
            entries << QStringLiteral("-");
        } else if (QMenu* sub = action->menu()) {
            entries << action->text() + QStringLiteral("[") + Entries(sub).join(QLatin1Char(',')) + QStringLiteral("]");
        } else {
            entries << action->text();
        }
    }
    return entries;
}

// Triggers the entry at `path` (a submenu's title, then its entry) as a click does: the menus go
// away before the entry acts.
bool TriggerPath(QMenu* menu, const QStringList& path) {
    // The first action at this level whose text equals the path's first element is taken, so the
    // path must hold at least one text. That menu is hidden; then, with one text left, the action
    // is triggered, otherwise the search goes into its submenu with the rest. The result is false
    // when nothing matches, or when a matched action has no submenu while texts remain.
    for (QAction* action : menu->actions()) {
        if (action->text() != path.first())
            continue;
        menu->hide();
        if (path.size() == 1) {
            action->trigger();
            return true;
        }
        return action->menu() && TriggerPath(action->menu(), path.mid(1));
    }
    return false;
}

// Only the fields the folder views need here are filled, with the default file or folder icon from
// the resources.
_IMAGELISTITEMINFO_ Record(const QString& folder, const QString& name, bool isDir) {
    _IMAGELISTITEMINFO_ info;
    info.folderPath = folder;
    info.name = name;
    info.isDir = isDir;
    info.icon = isDir ? QStringLiteral(":/skin/main/default_icon/dir.png")
                      : QStringLiteral(":/skin/main/default_icon/file.png");
    return info;
}

// A missing child records a non-fatal failure naming the object and still returns null. Callers
// therefore check the pointer before use instead of the test stopping here.
template <typename T>
T* Child(QObject* parent, const char* name) {
    T* child = parent->findChild<T*>(QString::fromLatin1(name));
    EXPECT_NE(child, nullptr) << name;
    return child;
}

// Only a visible pop-up counts. One that exists but is hidden yields null, as does no pop-up at
// all.
CPopUserInfoWnd* ShownPopUp() {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        auto* popup = qobject_cast<CPopUserInfoWnd*>(widget);
        if (popup && popup->isVisible())
            return popup;
    }
    return nullptr;
}

// The form's strips keep their heights and the left bar its width at every size of the window.
TEST(MainWndForm, KeepsItsStripsAtEverySize) {
    CMainWnd window(nullptr);
    EXPECT_EQ(window.windowTitle(), QStringLiteral("Nimbo安全云盘"));
    // The minimum is the smallest size tried below, and 1920 caps the width.
    EXPECT_EQ(window.minimumSize(), QSize(1050, 680));
    EXPECT_EQ(window.maximumWidth(), 1920);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    const struct {
        const char* name;
        int height;
    } strips[] = {{"hWidget_TitleArea", 50}, {"hW_MyFilePageTitleArea", 50}, {"hW_MyFilePageMiddleArea", 40},
                  {"vWidget_rightAreaBottom", 40}};
    // Each size is applied and the posted layout events are processed before measuring. For 2500
    // the expected width is qMin(2500, 1920) = 1920, while the strips keep their fixed heights.
    for (QSize size : {QSize(1050, 680), QSize(1600, 1000), QSize(2500, 700)}) {
        SCOPED_TRACE(size.width());
        window.resize(size);
        QCoreApplication::processEvents();
        EXPECT_EQ(window.width(), qMin(size.width(), 1920));
        for (const auto& strip : strips)
            EXPECT_EQ(Child<QWidget>(&window, strip.name)->height(), strip.height) << strip.name;
        EXPECT_EQ(Child<QWidget>(&window, "hWidget_LeftArea")->width(), 139);
        EXPECT_EQ(Child<QWidget>(&window, "labelSeparater")->width(), 1);
    }
    // The transfer page's tab strip, once shown.
    Child<QPushButton>(&window, "tabTransfer")->click();
    QCoreApplication::processEvents();
    EXPECT_EQ(Child<QWidget>(&window, "widget_transfer_tab")->height(), 36);
    EXPECT_EQ(Child<QWidget>(&window, "pushButton_2")->size(), QSize(266, 36));
}

class MainWndTest : public SignedInCore {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(SignedInCore::SetUp());
        pair.onlineService = "kefu-alice";
        StandInTree& tree = pair.api->tree();
        tree.addFolder("/docs");
        tree.addFileBytes("/docs/a.txt", "alpha");
        tree.addFileBytes("/docs/b.txt", "beta");
        ASSERT_NO_FATAL_FAILURE(SignIn(true));
        docs = Mirror() + QStringLiteral("/docs/");
        window = new CMainWnd(nullptr);
        auto scripted = std::make_unique<ScriptedChooser>();
        chooser = scripted.get();
        window->setFileChooser(std::move(scripted));
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
        mgr = window->findChild<CImageListViewMgr*>();
        bar = window->findChild<QtAddressBar*>();
        ASSERT_NE(mgr, nullptr);
        ASSERT_NE(bar, nullptr);
    }
    // window is a QPointer, so if the window already deleted itself, data() is null and the delete
    // does nothing. Flushing deferred deletes then destroys anything scheduled with deleteLater
    // before the base fixture's tear-down runs.
    void TearDown() override {
        delete window.data();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        SignedInCore::TearDown();
    }

    // Goes to `folder` as the address bar does and fills its view from the core's index.
    void Open(const QString& folder) {
        emit bar->SCurrentPathChanged(folder);
        ASSERT_EQ(mgr->GetWorkPath(), folder);
        std::list<FileInfo> entries;
        ASSERT_TRUE(VUZeroz::GetInstance()->GetPathInfo(folder, false, entries)) << folder.toStdString();
        QList<_IMAGELISTITEMINFO_> records;
        for (const FileInfo& entry : entries)
            records.append(Record(folder, GetOnlyFilename(entry.path), entry.is_dir));
        mgr->BeginItemUpdate();
        mgr->fill(folder, records);
        mgr->EndItemUpdate();
    }
    CImageListView* View(const QString& folder) { return mgr->getImageListView(folder); }
    // Tiles are looked up by full path, folder plus name. An unknown name fails fatally, but that
    // only returns from this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE.
    void Select(const QString& folder, const QStringList& names) {
        QList<CImageListItem*> tiles;
        for (const QString& name : names) {
            CImageListItem* tile = View(folder)->findItem(folder + name);
            ASSERT_NE(tile, nullptr) << name.toStdString();
            tiles.append(tile);
        }
        View(folder)->addSelected(tiles);
    }
    // An absent button clicks nothing; Child has already recorded the failure.
    void Click(const char* name) {
        if (auto* button = Child<QPushButton>(window, name))
            button->click();
    }
    // Opens the title bar's menu and runs `answer` inside it.
    void Menu(const std::function<void(QMenu*)>& answer) {
        const int before = menus;
        onMenu = answer;
        Click("btnMenu");
        onMenu = nullptr;
        ASSERT_EQ(menus, before + 1);
    }
    // After the request, the core's status is polled for up to 60 seconds until its status field
    // reads 7.
    void StopSync() {
        VUZeroz::GetInstance()->Request(REQUEST_STOP_SYNC);
        ASSERT_TRUE(UiWaitFor([] { return VUZeroz::GetInstance()->Status().status == 7; }, 60000));
    }
    // The number of requests the test API recorded under that method name. Tests compare two such
    // counts.
    size_t Calls(const char* method) { return pair.api->calls(method).size(); }

    QString docs; // "<mirror>/docs/"
    QPointer<CMainWnd> window;
    ScriptedChooser* chooser = nullptr; // owned by the window
    CImageListViewMgr* mgr = nullptr;
    QtAddressBar* bar = nullptr;
    // The menus and message boxes shown, answered in place of the user: `onMenu` runs inside each
    // menu's loop, then the menu closes; each message is recorded and closed with OK.
    int menus = 0;
    // When set, this runs inside each menu's loop; when null, the menu is closed with no entry
    // chosen.
    std::function<void(QMenu*)> onMenu;
    // The guard matters because onMenu may trigger an entry whose effect destroys the menu. Only a
    // live menu is closed, and closing it ends its loop so that the click which opened it returns.
    AnswerWindows<QMenu> menuAnswer{[this](QMenu* menu) {
        ++menus;
        QPointer<QMenu> guard(menu);
        if (onMenu)
            onMenu(menu);
        if (guard)
            guard->close();
    }};
    QStringList messages;
    // done(Ok) ends the box's exec with Ok. The texts are kept in the order the boxes appeared,
    // for tests to compare.
    AnswerWindows<QMessageBox> messageAnswer{[this](QMessageBox* box) {
        messages.append(box->text());
        box->done(QMessageBox::Ok);
    }};
};

// A new window registers itself with the event receiver and starts with exit code -1, which the
// exit tests expect to see replaced. WA_DeleteOnClose is what lets those tests find the window
// gone once it closes.
TEST_F(MainWndTest, AFreshWindowShowsTheFilePage) {
    EXPECT_EQ(QCUIEventReceiver::GetInstance()->getMainWnd(), window.data());
    EXPECT_TRUE(window->testAttribute(Qt::WA_Moved));
    EXPECT_EQ(CMainWnd::getExitCode(), -1);
    EXPECT_FALSE(Child<QPushButton>(window, "btnBack")->isEnabled());
    EXPECT_FALSE(Child<QPushButton>(window, "btnNext")->isEnabled());
    EXPECT_TRUE(Child<QPushButton>(window, "btnHome")->isEnabled());
    EXPECT_TRUE(Child<QWidget>(window, "vWidget_MyFilePage")->isVisible());
    EXPECT_FALSE(Child<QWidget>(window, "vWidget_TransferPage")->isVisible());
    EXPECT_TRUE(Child<QPushButton>(window, "pushButton_2")->isChecked());
    EXPECT_FALSE(Child<QPushButton>(window, "pushButton")->isChecked());
    EXPECT_TRUE(Child<QPushButton>(window, "tabMyFiles")->isChecked());
    EXPECT_FALSE(Child<QPushButton>(window, "tabTransfer")->isChecked());
    EXPECT_EQ(Child<QLineEdit>(window, "editSearch")->placeholderText(), QStringLiteral("搜索所有文件"));
    EXPECT_EQ(Child<QWidget>(window, "hWidget_LeftArea")->width(), 139);
    EXPECT_TRUE(window->testAttribute(Qt::WA_DeleteOnClose));

    // The tabs switch the pages; the transfer page's own tabs exclude each other.
    Click("tabTransfer");
    EXPECT_FALSE(Child<QWidget>(window, "vWidget_MyFilePage")->isVisible());
    EXPECT_TRUE(Child<QWidget>(window, "vWidget_TransferPage")->isVisible());
    EXPECT_FALSE(Child<QPushButton>(window, "tabMyFiles")->isChecked());
    // The transfer page's two buttons act as exclusive choices: checking "pushButton" unchecks
    // "pushButton_2", which a fresh window starts with checked.
    Click("pushButton");
    EXPECT_FALSE(Child<QPushButton>(window, "pushButton_2")->isChecked());
    Click("tabMyFiles");
    EXPECT_TRUE(Child<QWidget>(window, "vWidget_MyFilePage")->isVisible());
    EXPECT_FALSE(Child<QWidget>(window, "vWidget_TransferPage")->isVisible());
}

TEST_F(MainWndTest, TheWindowButtonsAndADoubleClickChangeItsState) {
    Click("btnMax");
    EXPECT_TRUE(window->isMaximized());
    Click("btnMax");
    EXPECT_FALSE(window->isMaximized());
    // (600, 20) lies inside the 50-pixel title strip, so each double click toggles the maximized
    // state as the button does.
    QTest::mouseDClick(window, Qt::LeftButton, Qt::NoModifier, QPoint(600, 20));
    EXPECT_TRUE(window->isMaximized());
    QTest::mouseDClick(window, Qt::LeftButton, Qt::NoModifier, QPoint(600, 20));
    EXPECT_FALSE(window->isMaximized());
    Click("btnMin");
    EXPECT_TRUE(window->isMinimized());
}

TEST_F(MainWndTest, TheSwitchNarrowsTheLeftBarAndWidensItAgain) {
    auto* area = Child<QWidget>(window, "hWidget_LeftArea");
    auto* myFiles = Child<CTabButton>(window, "tabMyFiles");
    auto* transfer = Child<CTabButton>(window, "tabTransfer");
    auto* barSwitch = Child<QPushButton>(window, "btnBarSwitch");
    const QImage wide = IconImage(QIcon(QStringLiteral(":/skin/main/icon_more.png")));
    const QImage narrow = IconImage(QIcon(QStringLiteral(":/skin/main/icon_more_copy.png")));
    // The two resource icons must differ, or the icon checks below could not tell the two states
    // apart.
    ASSERT_NE(wide, narrow);
    EXPECT_EQ(IconImage(barSwitch->icon()), wide);

    Click("btnBarSwitch");
    QCoreApplication::processEvents();
    // In the narrow state the bar is pinned to 56 pixels by equal minimum and maximum widths. Only
    // the "My files" tab takes the small size mode, and both tab texts stay as they were.
    EXPECT_EQ(area->minimumWidth(), 56);
    EXPECT_EQ(area->maximumWidth(), 56);
    EXPECT_EQ(area->width(), 56);
    EXPECT_EQ(IconImage(barSwitch->icon()), narrow);
    EXPECT_EQ(myFiles->sizeMode(), CTabButton::Sizemode_Small);
    EXPECT_EQ(myFiles->text(), QStringLiteral("我的文件"));
    EXPECT_EQ(transfer->sizeMode(), CTabButton::Sizemode_Normal);
    EXPECT_EQ(transfer->text(), QStringLiteral("传输列表"));

    Click("btnBarSwitch");
    QCoreApplication::processEvents();
    // A second click brings back the 139-pixel width, the wide icon and the normal size mode.
    EXPECT_EQ(area->width(), 139);
    EXPECT_EQ(IconImage(barSwitch->icon()), wide);
    EXPECT_EQ(myFiles->sizeMode(), CTabButton::Sizemode_Normal);
    EXPECT_EQ(myFiles->text(), QStringLiteral("我的文件"));
}

TEST_F(MainWndTest, OnlyTheTitleStripDragsTheWindowAtEveryWidth) {
    window->resize(1300, 800);
    QCoreApplication::processEvents();
    ASSERT_EQ(window->size(), QSize(1300, 800));
    // A press right of the old 640-pixel area, below and inside the 50-pixel strip.
    auto drag = [&](QPoint from) {
        // The press, move and release go straight to the window, and the lambda returns how far
        // the window moved. At a width of 1300, x = 1250 lies right of 640. y = 60 is below the
        // strip and must not move the window; y = 49 is the strip's last row and must move it by
        // the gesture's (30, 40).
        const QPoint before = window->pos();
        const QPoint to = from + QPoint(30, 40);
        QMouseEvent press(QEvent::MouseButtonPress, from, window->mapToGlobal(from), Qt::LeftButton, Qt::LeftButton,
                          Qt::NoModifier);
        QApplication::sendEvent(window, &press);
        QMouseEvent move(QEvent::MouseMove, to, window->mapToGlobal(to), Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(window, &move);
        QMouseEvent release(QEvent::MouseButtonRelease, to, window->mapToGlobal(to), Qt::LeftButton, Qt::NoButton,
                            Qt::NoModifier);
        QApplication::sendEvent(window, &release);
        QCoreApplication::processEvents();
        return window->pos() - before;
    };
    EXPECT_EQ(drag(QPoint(1250, 60)), QPoint(0, 0));
    EXPECT_EQ(drag(QPoint(1250, 49)), QPoint(30, 40));
    // Smaller than its minimum it does not get.
    window->resize(800, 500);
    // The 800 by 500 request is clamped to the 1050 by 680 minimum.
    EXPECT_EQ(window->size(), QSize(1050, 680));
    EXPECT_EQ(window->maximumWidth(), 1920);
}

TEST_F(MainWndTest, TheMenuOffersThePagesHelpAndQuit) {
    QStringList entries;
    ASSERT_NO_FATAL_FAILURE(Menu([&](QMenu* menu) { entries = Entries(menu); }));
    EXPECT_EQ(entries, Texts({"打开云盘官网", "回收站", "-", "帮助[在线客服,帮助中心,问题反馈,-,关于]", "退出"}));
    // Nothing was chosen: the window stays.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // Deferred deletes were flushed just before, so a window that had scheduled its own deletion
    // would already read null here.
    EXPECT_FALSE(window.isNull());
    EXPECT_EQ(CMainWnd::getExitCode(), -1);
}

struct WebPageCase {
    const char* name;
    // The chain of menu texts from the title bar's menu down to the item; destination is the value
    // expected in the request's dest_addr cookie.
    QStringList entry;
    const char* destination;
};

void PrintTo(const WebPageCase& c, std::ostream* out) {
    *out << c.name;
}

class WebPageTest : public MainWndTest, public ::testing::WithParamInterface<WebPageCase> {};

TEST_P(WebPageTest, AsksTheServiceForThePage) {
    const WebPageCase& c = GetParam();
    // Taking the count first, waiting up to 30 seconds for it to grow, and checking that it grew
    // by one make the last recorded call the one this entry caused. For "OnlineService" the
    // expected value is the service name the fixture set before sign-in.
    const size_t before = Calls("User.getJumpUrl");
    ASSERT_NO_FATAL_FAILURE(Menu([&](QMenu* menu) { EXPECT_TRUE(TriggerPath(menu, c.entry)); }));
    ASSERT_TRUE(UiWaitFor([&] { return Calls("User.getJumpUrl") > before; }, 30000));
    const std::vector<RecordedRequest> calls = pair.api->calls("User.getJumpUrl");
    ASSERT_EQ(calls.size(), before + 1);
    EXPECT_EQ(calls.back().cookie("dest_addr"), c.destination);
}

INSTANTIATE_TEST_SUITE_P(
    Pages, WebPageTest,
    ::testing::Values(WebPageCase{"Home", Texts({"打开云盘官网"}), "my"}, WebPageCase{"Recycle", Texts({"回收站"}), "recycle"},
                      WebPageCase{"Help", Texts({"帮助", "帮助中心"}), "help"},
                      WebPageCase{"Feedback", Texts({"帮助", "问题反馈"}), "feedback"},
                      WebPageCase{"OnlineService", Texts({"帮助", "在线客服"}), "kefu-alice"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(MainWndTest, TheAboutBoxIgnoresEscapeAndEndsByItsCloseButton) {
    bool openAfterEscape = false;
    AnswerWindows<CAbout> answer([&](CAbout* about) {
        QTest::keyClick(about, Qt::Key_Escape);
        // Read right after Escape, inside the box's own loop. The close button then ends that
        // loop.
        openAfterEscape = about->isVisible();
        if (auto* close = Child<QPushButton>(about, "closebtn"))
            close->click();
    });
    ASSERT_NO_FATAL_FAILURE(Menu([](QMenu* menu) { EXPECT_TRUE(TriggerPath(menu, Texts({"帮助", "关于"}))); }));
    // Once the box has closed, no CAbout remains among the top-level widgets, so each opening
    // builds its own box.
    EXPECT_EQ(answer.shown, 1);
    EXPECT_TRUE(openAfterEscape);
    // Built for the one opening and gone after it.
    for (QWidget* widget : QApplication::topLevelWidgets())
        EXPECT_EQ(qobject_cast<CAbout*>(widget), nullptr);
    EXPECT_FALSE(window.isNull());
}

TEST_F(MainWndTest, TheCloseButtonAsksFirst) {
    // Any CMsgBox shown during this test is answered with its cancel button. After the close
    // button is pressed, the window must stay visible and the exit code must stay -1.
    AnswerWindows<CMsgBox> cancel([](CMsgBox* box) {
        if (auto* button = Child<QPushButton>(box, "cancelbtn"))
            button->click();
    });
    Click("btnClose");
    EXPECT_EQ(cancel.shown, 1);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    ASSERT_FALSE(window.isNull());
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(CMainWnd::getExitCode(), -1);
}

// ---- The exits ----

struct ExitCase {
    const char* name;
    // Performs the exit from inside the application loop; exitCode is what getExitCode must report
    // afterwards.
    std::function<void(CMainWnd*)> act;
    int exitCode;
    const char* eid; // g_sChangeEID afterwards ("stale" is what the test put there)
};

void PrintTo(const ExitCase& c, std::ostream* out) {
    *out << c.name;
}

// Opens the user pop-up from its button.
CPopUserInfoWnd* OpenPopUp(CMainWnd* window) {
    // Null when the button is absent or when the click leaves no visible pop-up, so each caller
    // asserts on the result.
    if (auto* button = Child<QPushButton>(window, "btnUserInfo"))
        button->click();
    return ShownPopUp();
}

class ExitTest : public MainWndTest, public ::testing::WithParamInterface<ExitCase> {};

TEST_P(ExitTest, SetsTheCodeClosesTheWindowAndEndsTheLoop) {
    const ExitCase& c = GetParam();
    // Presetting "stale" shows which exits write the enterprise id: only the enterprise change is
    // expected to replace it, with "20002".
    g_sChangeEID = QStringLiteral("stale");
    // Every CMsgBox in this test is confirmed; this is how the close button's question gets its
    // yes.
    AnswerWindows<CMsgBox> confirm([](CMsgBox* box) {
        if (auto* button = Child<QPushButton>(box, "comfirmbtn"))
            button->click();
    });
    // The application's loop, as start-up runs it while the window is shown (an exit leaves a
    // quit pending for every later loop but this one).
    QTimer::singleShot(0, window, [&] { c.act(window); });
    // The act is posted before exec, so it runs once the loop starts. If no exit ends the loop
    // within 30 seconds, this timer ends it with code 99, which fails the check for 0 instead of
    // hanging the test.
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(99); });
    guard.start(30000);
    EXPECT_EQ(QCoreApplication::exec(), 0) << "the exit ends the event loop";
    // The closed last window's own quit, if still posted, belongs to the loop that ended.
    QCoreApplication::removePostedEvents(qApp, QEvent::Quit);
    // With any leftover Quit removed, flushing deferred deletes lets the WA_DeleteOnClose deletion
    // finish, so the QPointer reads null.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(window.isNull()) << "the window deletes itself when it closes";
    EXPECT_EQ(CMainWnd::getExitCode(), c.exitCode);
    EXPECT_EQ(CMainWnd::getChangeEID(), QString::fromLatin1(c.eid));
    // A closing window also takes its registration off the event receiver.
    EXPECT_EQ(QCUIEventReceiver::GetInstance()->getMainWnd(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Exits, ExitTest,
    ::testing::Values(
        ExitCase{"ConfirmedClose",
                 [](CMainWnd* window) {
                     if (auto* button = Child<QPushButton>(window, "btnClose"))
                         button->click();
                 },
                 0, "stale"},
        ExitCase{"MenuQuit",
                 [](CMainWnd* window) {
                     // The menu runs its own loop: the entry is chosen inside it.
                     auto* menuButton = Child<QPushButton>(window, "btnMenu");
                     // This zero timer is posted before the click, while menuAnswer posts its own
                     // only when the menu is shown. This one therefore runs first inside the
                     // menu's loop and picks "退出" from the active pop-up.
                     QTimer::singleShot(0, window, [] {
                         if (auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget()))
                             TriggerPath(menu, Texts({"退出"}));
                     });
                     if (menuButton)
                         menuButton->click();
                 },
                 0, "stale"},
        ExitCase{"ChangeAccount",
                 [](CMainWnd* window) {
                     // The pop-up's account button gives exit code 1 and leaves the enterprise id
                     // as it was.
                     CPopUserInfoWnd* popup = OpenPopUp(window);
                     ASSERT_NE(popup, nullptr);
                     auto* button = Child<QPushButton>(popup, "pushButton");
                     ASSERT_NE(button, nullptr);
                     EXPECT_EQ(button->text(), QStringLiteral("更换帐号"));
                     button->click();
                 },
                 1, "stale"},
        ExitCase{"ChangeEnterprise",
                 [](CMainWnd* window) {
                     CPopUserInfoWnd* popup = OpenPopUp(window);
                     ASSERT_NE(popup, nullptr);
                     // The rows as the core's enterprise list gives them.
                     ENTERPRISE_INFO info;
                     ENTERPRISE_ITEM owned;
                     owned.eid = QStringLiteral("20001");
                     owned.name = QStringLiteral("Alice Co");
                     owned.type = ENTERPRISE_OWNER;
                     ENTERPRISE_ITEM member;
                     member.eid = QStringLiteral("20002");
                     member.name = QStringLiteral("Partner Co");
                     member.type = ENTERPRISE_MEMBER;
                     info.items = {owned, member};
                     // The list is cleared first so that it holds just the two rows given here.
                     // Pressing and releasing the second row, the member enterprise "20002", at
                     // (5, 5) gives exit code 2 and that id.
                     popup->CleanListItem();
                     popup->SetEnterprise(info);
                     QListWidget* list = popup->enterpriseList();
                     ASSERT_EQ(list->count(), 2);
                     auto* row = qobject_cast<CElementItem*>(list->itemWidget(list->item(1)));
                     ASSERT_NE(row, nullptr);
                     QTest::mousePress(row, Qt::LeftButton, Qt::NoModifier, QPoint(5, 5));
                     QTest::mouseRelease(row, Qt::LeftButton, Qt::NoModifier, QPoint(5, 5));
                 },
                 2, "20002"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(MainWndTest, ThePopUpOpensBesideTheLeftBarUnderTheTitle) {
    window->move(100, 80);
    QCoreApplication::processEvents();
    CPopUserInfoWnd* popup = OpenPopUp(window);
    ASSERT_NE(popup, nullptr);
    const QRect frame = window->frameGeometry();
    // With the left bar 139 wide, the pop-up's left edge comes 140 pixels right of the frame's
    // left edge. Its top sits 50 pixels below the frame's top, and its height is 40 less than the
    // right area's.
    EXPECT_EQ(popup->geometry().left(), frame.left() + Child<QWidget>(window, "hWidget_LeftArea")->width() + 1);
    EXPECT_EQ(popup->geometry().top(), frame.top() + 50);
    EXPECT_EQ(popup->geometry().width(), 275);
    EXPECT_EQ(popup->geometry().height(), Child<QWidget>(window, "vWidget_RightArea")->height() - 40);
    popup->close();
}

TEST_F(MainWndTest, ANewerWindowKeepsItsRegistration) {
    // The newest window takes the registration. Deleting the older one leaves it with the newer,
    // and deleting that one clears it. TearDown later deletes through a null QPointer, which does
    // nothing.
    QPointer<CMainWnd> second = new CMainWnd(nullptr);
    EXPECT_EQ(QCUIEventReceiver::GetInstance()->getMainWnd(), second.data());
    delete window.data();
    EXPECT_EQ(QCUIEventReceiver::GetInstance()->getMainWnd(), second.data());
    delete second.data();
    EXPECT_EQ(QCUIEventReceiver::GetInstance()->getMainWnd(), nullptr);
}

// ---- File operations ----

TEST_F(MainWndTest, UploadSendsEachChosenFileToTheFolderOnView) {
    ASSERT_NO_FATAL_FAILURE(Open(docs));
    QTemporaryDir source;
    ASSERT_TRUE(source.isValid());
    const struct {
        const char* name;
        const char* bytes;
    } files[] = {{"up1.txt", "first upload"}, {"上传2.txt", "second upload"}};
    for (const auto& file : files) {
        // Each file is written to a temporary folder and its path is added to the chooser's
        // answer. One of the names is non-ASCII.
        QFile out(QDir(source.path()).filePath(QString::fromUtf8(file.name)));
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(file.bytes);
        chooser->files.append(out.fileName());
    }
    Click("btnUpload");
    EXPECT_EQ(chooser->asked, 1);
    for (const auto& file : files) {
        const std::string path = std::string("/docs/") + file.name;
        EXPECT_TRUE(UiWaitFor(
            [&] {
                // Within 60 seconds each file must appear under "/docs/" in the cloud tree with
                // exactly the bytes written locally.
                const auto node = pair.api->tree().node(path, true);
                return node && node->bytes == file.bytes;
            },
            60000))
            << path;
    }
    EXPECT_TRUE(messages.isEmpty());
}

TEST_F(MainWndTest, UploadWithNothingChosenSendsNothing) {
    ASSERT_NO_FATAL_FAILURE(Open(docs));
    // The chooser's empty list must leave the core with no running tasks.
    Click("btnUpload");
    EXPECT_EQ(chooser->asked, 1);
    TASKLIST_NOTIFY running(TASK_LIST_RUNNING);
    VUZeroz::GetInstance()->GetTaskList(running);
    EXPECT_TRUE(running.tasks.empty());
}

TEST_F(MainWndTest, DownloadCopiesTheSelectedFilesIntoTheChosenFolder) {
    ASSERT_NO_FATAL_FAILURE(Open(docs));
    ASSERT_NO_FATAL_FAILURE(Select(docs, Texts({"a.txt", "b.txt"})));
    // A cancelled chooser starts nothing.
    const size_t metaBefore = Calls("Download.getMetaInfo");
    Click("btnDownload");
    EXPECT_EQ(chooser->asked, 1);
    EXPECT_TRUE(messages.isEmpty());

    QTemporaryDir target;
    ASSERT_TRUE(target.isValid());
    chooser->folder = QDir::toNativeSeparators(target.path());
    // The selection is set again before the second command, whose chooser now returns a real
    // folder in native separators.
    ASSERT_NO_FATAL_FAILURE(Select(docs, Texts({"a.txt", "b.txt"})));
    Click("btnDownload");
    EXPECT_EQ(chooser->asked, 2);
    EXPECT_TRUE(UiWaitFor(
        [&] {
            return ReadAll(target.filePath(QStringLiteral("a.txt"))) == "alpha" &&
                   ReadAll(target.filePath(QStringLiteral("b.txt"))) == "beta";
        },
        60000));
    EXPECT_TRUE(messages.isEmpty());
    // At most two metadata requests are allowed for the two files over both commands.
    EXPECT_LE(Calls("Download.getMetaInfo") - metaBefore, 2u) << "one per file, none for the cancelled command";
}

// Another device has just filled a folder that this client has not fetched anew: its download
// looks at the cloud first and copies what the folder holds there.
TEST_F(MainWndTest, AFolderDownloadTakesWhatAnotherDeviceHasJustPutInIt) {
    const QString root = Mirror() + QLatin1Char('/');
    ASSERT_NO_FATAL_FAILURE(Open(root));
    ASSERT_NO_FATAL_FAILURE(Select(root, Texts({"docs"})));
    // The file is added to the cloud tree after the root listing was read, so only the cloud holds
    // it, and it must still be copied under the target's "docs". The first wait gives a.txt and
    // b.txt 60 seconds; the second gives new.txt 10 seconds more.
    ASSERT_FALSE(pair.api->tree().addFileBytes("/docs/new.txt", "fresh").empty());
    QTemporaryDir target;
    ASSERT_TRUE(target.isValid());
    chooser->folder = QDir::toNativeSeparators(target.path());
    Click("btnDownload");
    const auto copied = [&](const char* name) {
        return ReadAll(target.filePath(QStringLiteral("docs/") + QLatin1String(name)));
    };
    ASSERT_TRUE(UiWaitFor([&] { return copied("a.txt") == "alpha" && copied("b.txt") == "beta"; }, 60000));
    EXPECT_TRUE(UiWaitFor([&] { return copied("new.txt") == "fresh"; }, 10000));
    EXPECT_TRUE(messages.isEmpty());
}

// A command on the selection with nothing selected says what to select, and does nothing more.
TEST_F(MainWndTest, DownloadAndDeleteWithNothingSelectedSayWhatToSelect) {
    ASSERT_NO_FATAL_FAILURE(Open(docs));
    // Both commands only show their messages, in this order. The chooser is never asked, the tile
    // stays and nothing reaches the recycle bin.
    Click("btnDownload");
    Click("btnDelete");
    EXPECT_EQ(messages, Texts({"请先选择要下载的文件或文件夹。", "请先选择要删除的文件或文件夹。"}));
    EXPECT_EQ(chooser->asked, 0);
    EXPECT_NE(View(docs)->findItem(docs + QStringLiteral("a.txt")), nullptr);
    EXPECT_TRUE(pair.api->fileOps().recycleBin().empty());
}

TEST_F(MainWndTest, ATilesDownloadEntryFetchesTheRightClickedTileThroughTheWindowsChooser) {
    ASSERT_NO_FATAL_FAILURE(Open(docs));
    ASSERT_NO_FATAL_FAILURE(Select(docs, Texts({"a.txt"})));
    QTemporaryDir target;
    ASSERT_TRUE(target.isValid());
    chooser->folder = QDir::toNativeSeparators(target.path());
    // b.txt lies outside the selection: the right click makes it the selection.
    CImageListItem* tile = View(docs)->findItem(docs + QStringLiteral("b.txt"));
    ASSERT_NE(tile, nullptr);
    // Picks "下载" in the tile's context menu inside that menu's loop. The wait below polls until
    // menuAnswer has handled one menu.
    onMenu = [](QMenu* menu) {
        for (QAction* action : menu->actions()) {
            if (action->text() == QStringLiteral("下载")) {
                menu->hide();
                action->trigger();
            }
        }
    };
    QTest::mouseClick(View(docs)->grid()->viewport(), Qt::RightButton, Qt::NoModifier,
                      View(docs)->tileRect(tile).center());
    ASSERT_TRUE(UiWaitFor([&] { return menus == 1; }, 10000));
    onMenu = nullptr;
    // The right click replaced the selection of a.txt with b.txt alone, so only b.txt is fetched
    // and a.txt never appears in the target.
    EXPECT_EQ(mgr->getCurSelectList(), Texts({"b.txt"}));
    EXPECT_EQ(chooser->asked, 1);
    const QString fetched = target.filePath(QStringLiteral("b.txt"));
    EXPECT_TRUE(UiWaitFor([&] { return ReadAll(fetched) == "beta"; }, 60000));
    EXPECT_FALSE(QFile::exists(target.filePath(QStringLiteral("a.txt"))));
    EXPECT_TRUE(messages.isEmpty());
}

// The sync folder is no place for a download: the user is told why, and where to download to.
TEST_F(MainWndTest, ADownloadIntoTheSyncFolderSaysWhyAndWhereToInstead) {
    ASSERT_NO_FATAL_FAILURE(Open(docs));
    ASSERT_NO_FATAL_FAILURE(Select(docs, Texts({"a.txt"})));
    // The chosen folder lies inside the sync folder, so the command stops after the chooser with
    // one message quoting that folder and saying what to choose instead.
    chooser->folder = QDir::toNativeSeparators(Mirror() + QStringLiteral("/docs"));
    Click("btnDownload");
    EXPECT_EQ(chooser->asked, 1);
    ASSERT_EQ(messages.size(), 1);
    EXPECT_EQ(messages[0].toStdString(), "下载未开始：“" + QDir::toNativeSeparators(Mirror()).toStdString() +
                                             "/docs”在同步文件夹中，同步文件夹不能作为下载位置。\n"
                                             "请选择同步文件夹以外的文件夹。");
}

TEST_F(MainWndTest, DeleteRemovesTheSelectedTilesAtOnceAndRecyclesTheItems) {
    ASSERT_NO_FATAL_FAILURE(Open(docs));
    ASSERT_NO_FATAL_FAILURE(Select(docs, Texts({"a.txt", "b.txt"})));
    Click("btnDelete");
    // Before any notification of the core.
    EXPECT_EQ(View(docs)->findItem(docs + QStringLiteral("a.txt")), nullptr);
    EXPECT_EQ(View(docs)->findItem(docs + QStringLiteral("b.txt")), nullptr);
    EXPECT_TRUE(messages.isEmpty());
    EXPECT_TRUE(UiWaitFor(
        [&] {
            return pair.api->fileOps().recycled("/docs/a.txt").has_value() &&
                   pair.api->fileOps().recycled("/docs/b.txt").has_value();
        },
        60000));
}

TEST_F(MainWndTest, ADeleteTheStoppedEngineRefusesKeepsTheTile) {
    ASSERT_NO_FATAL_FAILURE(Open(docs));
    ASSERT_NO_FATAL_FAILURE(StopSync());
    ASSERT_NO_FATAL_FAILURE(Select(docs, Texts({"a.txt"})));
    // With sync stopped the delete is refused: one failure message names the file, the tile is
    // kept and the recycle bin stays empty.
    Click("btnDelete");
    EXPECT_EQ(messages, Texts({"\"a.txt\"删除失败。"}));
    EXPECT_NE(View(docs)->findItem(docs + QStringLiteral("a.txt")), nullptr);
    EXPECT_TRUE(pair.api->fileOps().recycleBin().empty());
}

// The status line names the file page's selection; the transfer page is no place for it.
TEST_F(MainWndTest, TheStatusLineNamesTheSelectionOnTheFilePageOnly) {
    ASSERT_NO_FATAL_FAILURE(Open(docs));
    CImageListItem* tile = View(docs)->findItem(docs + QStringLiteral("a.txt"));
    ASSERT_NE(tile, nullptr);
    QTest::mouseClick(View(docs)->grid()->viewport(), Qt::LeftButton, Qt::NoModifier,
                      View(docs)->tileRect(tile).center());
    auto* line = Child<QLabel>(window, "label");
    // A hidden label counts as empty text, so on the transfer page the check passes whether the
    // line is hidden or cleared.
    const auto shown = [line] { return line->isVisible() ? line->text() : QString(); };
    ASSERT_TRUE(shown().startsWith(QStringLiteral("a.txt("))) << shown().toStdString();
    Click("tabTransfer");
    EXPECT_EQ(shown().toStdString(), "");
    Click("tabMyFiles");
    EXPECT_TRUE(shown().startsWith(QStringLiteral("a.txt("))) << shown().toStdString();
}

// ---- Search and the address bar ----

TEST_F(MainWndTest, SearchFollowsTheScopeAndAnEmptyFieldGoesHome) {
    ASSERT_NO_FATAL_FAILURE(Open(docs));
    auto* field = Child<QLineEdit>(window, "editSearch");
    // An empty field makes the search button go home. The work path becomes the root's cache path,
    // with a trailing slash added when it lacks one, and the history's last step is that path
    // without the slash.
    Click("btnSearch");
    QString home = VUZeroz::GetInstance()->GetCachePath(QStringLiteral("/"));
    if (!home.endsWith(QLatin1Char('/')))
        home.append(QLatin1Char('/'));
    EXPECT_EQ(mgr->GetWorkPath(), home);
    EXPECT_EQ(mgr->history().last() + QLatin1Char('/'), home) << "a step of the history";

    QStringList scopes;
    // The scope menu offers two entries. Choosing "当前目录" changes the placeholder, and the next
    // search's work path encodes scope and text, as in "search|current|abc/".
    onMenu = [&](QMenu* menu) {
        scopes = Entries(menu);
        EXPECT_TRUE(TriggerPath(menu, Texts({"当前目录"})));
    };
    Click("btnFilter");
    onMenu = nullptr;
    EXPECT_EQ(scopes, Texts({"全部文件", "当前目录"}));
    EXPECT_EQ(field->placeholderText(), QStringLiteral("搜索当前目录"));

    field->setText(QStringLiteral("abc"));
    Click("btnSearch");
    EXPECT_EQ(mgr->GetWorkPath(), QStringLiteral("search|current|abc/"));
    QStringList shown;
    // Only visible segments with text are collected, so the bar is shown holding the search as a
    // single segment.
    for (AddressItem* segment : bar->findChildren<AddressItem*>()) {
        if (!segment->getText().isEmpty() && !segment->isHidden())
            shown << segment->getText();
    }
    EXPECT_EQ(shown, Texts({"搜索-当前目录：abc"}));

    bool allChecked = true;
    onMenu = [&](QMenu* menu) {
        // The first entry's check state is read before switching back, which shows that the
        // checked entry follows the chosen scope.
        allChecked = menu->actions().value(0) && menu->actions().value(0)->isChecked();
        EXPECT_TRUE(TriggerPath(menu, Texts({"全部文件"})));
    };
    Click("btnFilter");
    onMenu = nullptr;
    EXPECT_FALSE(allChecked) << "the current scope is the one checked";
    EXPECT_EQ(field->placeholderText(), QStringLiteral("搜索所有文件"));
    field->setText(QStringLiteral("abc"));
    Click("btnSearch");
    EXPECT_EQ(mgr->GetWorkPath(), QStringLiteral("search|all|abc/"));
}

// What the folder views report as double-clicked: a folder becomes the address bar's path, a file
// (which opens nothing) does not.
TEST_F(MainWndTest, OnlyADoubleClickedFolderBecomesTheAddressBarsPath) {
    // The root segment is added first so the bar has a base to extend. The deepest segment is read
    // from the layout item just before the last one. A double-clicked folder adds "docs", and a
    // double-clicked file leaves it in place.
    bar->AddPathKey(QStringLiteral("全部文件"), Mirror(), true);
    ASSERT_NO_FATAL_FAILURE(Open(Mirror() + QLatin1Char('/')));
    const auto deepest = [this] {
        return qobject_cast<AddressItem*>(bar->layout()->itemAt(bar->layout()->count() - 2)->widget())->getText();
    };
    emit mgr->doubleClickItem(Mirror() + QStringLiteral("/docs"));
    EXPECT_EQ(deepest(), QStringLiteral("docs"));
    emit mgr->doubleClickItem(docs + QStringLiteral("a.txt"));
    EXPECT_EQ(deepest(), QStringLiteral("docs"));
}

TEST_F(MainWndTest, TypingInTheAddressBarGoesNowhere) {
    bar->AddPathKey(QStringLiteral("全部文件"), Mirror(), true);
    ASSERT_NO_FATAL_FAILURE(Open(docs));
    // A click on the bar's empty part turns it into text.
    const QPoint empty(bar->width() - 5, bar->height() / 2);
    // The press and release near the right edge land on the bar's empty part. The typed "/tm"
    // replaces the selected text but leaves the work path at docs, and clearing the text leaves it
    // there too.
    QTest::mousePress(bar, Qt::LeftButton, Qt::NoModifier, empty);
    QTest::mouseRelease(bar, Qt::LeftButton, Qt::NoModifier, empty);
    bar->selectAll();
    QTest::keyClicks(bar, QStringLiteral("/tm"));
    EXPECT_EQ(bar->text(), QStringLiteral("/tm"));
    EXPECT_EQ(mgr->GetWorkPath(), docs);
    bar->clear();
    EXPECT_EQ(mgr->GetWorkPath(), docs);
}

} // namespace
