// The folder views and their manager without a core: tiles in arrival order, selection by click
// and rubber band, the context menus, the name editor's refusals, the history and its buttons, an
// empty clipboard, and the properties dialog of an item the core does not know.
#include "main/CFileOptions.h"
#include "main/CImageListDelegate.h"
#include "main/CImageListView.h"
#include "main/CImageListViewMgr.h"
#include "main/CListWidget.h"
#include "ModalHook.h"
#include "ViewFixture.h"

#include "support/UiWait.h"

#include <QApplication>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <ostream>
#include <vector>

namespace {

// The folder that every tile test lists in. Its trailing slash matters because item paths are
// built by appending names to it: kFolder + "a.txt" gives "/m/docs/a.txt".
const QString kFolder = QStringLiteral("/m/docs/");

// This fixture adds nothing, so tests in this suite use ViewFixture's mgr, Add, Show and tile
// helpers as they are.
class TileTest : public ViewFixture {};

// Adding b.txt a second time updates its tile where it stands rather than appending a new one, so
// the order stays b, a, sub.
TEST_F(TileTest, TilesKeepTheirArrivalOrderAndAFillRemovesWhatItLacks) {
    Add(kFolder, QStringLiteral("b.txt"));
    Add(kFolder, QStringLiteral("a.txt"));
    Add(kFolder, QStringLiteral("sub"), true);
    Add(kFolder, QStringLiteral("b.txt")); // a refresh keeps its place
    CImageListView* view = mgr->getImageListView(kFolder);
    // Names reads tiles in display order, so this pins the arrival order: not alphabetical, and
    // not folders first.
    EXPECT_EQ(Names(view), L({"b.txt", "a.txt", "sub"}));

    // fill replaces the folder's content with the given records. a.txt and b.txt are absent and
    // vanish, sub stays, and c.txt is appended after it.
    mgr->fill(kFolder, {Record(kFolder, QStringLiteral("sub"), true), Record(kFolder, QStringLiteral("c.txt"))});
    EXPECT_EQ(Names(view), L({"sub", "c.txt"}));
    // findItem is keyed by full path, so the lookup uses the folder prefix plus the name.
    EXPECT_EQ(view->findItem(kFolder + QStringLiteral("a.txt")), nullptr);
    // An empty record list is accepted and leaves the view with no tiles.
    mgr->fill(kFolder, {});
    EXPECT_TRUE(Names(view).isEmpty());
}

// A tile the sync removes leaves the selection of the others as it was, and the status line
// names it; a click on empty space clears the selection and the status line.
TEST_F(TileTest, TheSelectionKeepsTheTilesThatRemainAndAClickOnEmptySpaceClearsIt) {
    // Five tiles, so that the first four can share a row. The row assertion below guards that
    // layout assumption before the drag relies on it.
    for (const char* name : {"a.txt", "b.txt", "c.txt", "d.txt", "e.txt"})
        Add(kFolder, QString::fromUtf8(name));
    Show(kFolder);
    QLabel line;
    // The manager writes its selection status into this label, which lets the test read it.
    mgr->setBottomUpdate(&line);
    CImageListView* view = mgr->getImageListView(kFolder);
    const QRect first = view->tileRect(Tile(kFolder, "a.txt"));
    const QRect fourth = view->tileRect(Tile(kFolder, "d.txt"));
    ASSERT_EQ(first.top(), fourth.top()) << "the first four tiles share a row";
    // The drag starts 4 pixels up and left of the first tile, on empty space, so it draws a band
    // instead of pressing a tile. It ends in the fourth tile's centre, enclosing a through d.
    Drag(view->grid(), first.topLeft() - QPoint(4, 4), fourth.center());
    ASSERT_EQ(view->getCurSelectList(), L({"a.txt", "b.txt", "c.txt", "d.txt"}));
    // e.txt was not selected and b.txt was. Removing both checks two things: an unselected removal
    // leaves the selection alone, and a selected one drops only that name.
    mgr->del(kFolder, kFolder + QStringLiteral("e.txt"));
    mgr->del(kFolder, kFolder + QStringLiteral("b.txt"));
    EXPECT_EQ(view->getCurSelectList(), L({"a.txt", "c.txt", "d.txt"}));
    EXPECT_TRUE(Tile(kFolder, "a.txt")->isSelected());
    // The status text reflects the count after the removals: three.
    EXPECT_EQ(line.text(), QStringLiteral("已选择3个项目"));
    EXPECT_EQ(Names(view), L({"a.txt", "c.txt", "d.txt"}));

    QWidget* viewport = view->grid()->viewport();
    // A point 2 pixels in from the viewport's bottom-right corner. The assertion confirms no tile
    // sits there before the click depends on it.
    const QPoint space(viewport->width() - 2, viewport->height() - 2);
    ASSERT_FALSE(view->grid()->indexAt(space).isValid());
    QTest::mouseClick(viewport, Qt::LeftButton, Qt::NoModifier, space);
    EXPECT_TRUE(view->getCurSelectList().isEmpty());
    EXPECT_FALSE(Tile(kFolder, "a.txt")->isSelected());
    EXPECT_EQ(line.text(), QString());
}

TEST_F(TileTest, AClickSelectsOnlyThatTileAndAFolderShowsTheFolderPicture) {
    Add(kFolder, QStringLiteral("a.txt"));
    Add(kFolder, QStringLiteral("sub"), true);
    Show(kFolder);
    // Two plain clicks in turn. The second replaces the first selection rather than adding to it.
    Click(Tile(kFolder, "a.txt"));
    Click(Tile(kFolder, "sub"));
    EXPECT_EQ(mgr->getCurSelectList(), L({"sub"}));
    EXPECT_FALSE(Tile(kFolder, "a.txt")->isSelected());

    // The folder's picture is painted in the middle of its tile's top.
    CImageListView* view = mgr->getImageListView(kFolder);
    // grab renders the viewport into a pixmap so that the painted colour can be sampled.
    const QImage shown = view->grid()->viewport()->grab().toImage();
    // IconRect derives the icon area from a tile rectangle. Its centre pixel is sampled for the
    // folder colour.
    const QRect icon = CImageListDelegate::IconRect(view->tileRect(Tile(kFolder, "sub")));
    EXPECT_EQ(icon.size(), QSize(48, 48));
    EXPECT_EQ(QColor(shown.pixel(icon.center())), QColor(250, 190, 60));
}

// ---- Rubber band ----

struct BandCase {
    // The case label, printed by PrintTo and used as the instantiated test's name.
    const char* name;
    // Begin and end of the drag from the rectangles of the first four tiles.
    std::function<QPoint(const std::vector<QRect>&)> begin;
    std::function<QPoint(const std::vector<QRect>&)> end;
    // Expected names in sorted order, because the test sorts what the view reports before
    // comparing.
    QStringList selected;
};

// Lets gtest print a failing case by its label instead of its raw bytes.
void PrintTo(const BandCase& c, std::ostream* out) {
    *out << c.name;
}

class BandTest : public ViewFixture, public ::testing::WithParamInterface<BandCase> {};

TEST_P(BandTest, SelectsExactlyTheTilesTheBandTouches) {
    const BandCase& c = GetParam();
    for (const char* name : {"t1", "t2", "t3", "t4", "t5"})
        Add(kFolder, QString::fromUtf8(name));
    Show(kFolder);
    CImageListView* view = mgr->getImageListView(kFolder);
    std::vector<QRect> rects;
    for (CImageListItem* item : view->items())
        rects.push_back(view->tileRect(item));
    ASSERT_EQ(rects.size(), 5u);
    ASSERT_EQ(rects[3].top(), rects[0].top()) << "the first four tiles share a row";
    // Tiles must have at least one pixel column between them. Otherwise the zero-width and
    // between-tiles starting points could land on a tile.
    ASSERT_GT(rects[1].left(), rects[0].right() + 1) << "tiles are apart";
    // Checked before the drag because a press on a tile is taken by the tile and would draw no
    // band.
    ASSERT_FALSE(view->grid()->indexAt(c.begin(rects)).isValid()) << "the band starts on empty space";

    // t5 lies outside every band below. Selecting it first shows whether a band replaces the
    // selection or extends it.
    Click(Tile(kFolder, "t5")); // a band replaces the selection
    Drag(view->grid(), c.begin(rects), c.end(rects));
    QStringList selected = view->getCurSelectList();
    selected.sort();
    EXPECT_EQ(selected, c.selected);
    // Each tile's own flag is checked as well, so the view's list and the tile state must agree.
    for (CImageListItem* item : view->items())
        EXPECT_EQ(item->isSelected(), c.selected.contains(item->getName())) << item->getName().toStdString();
}

// The cases cover four shapes: a forward band, a band dragged up-left, a 10-pixel-wide band that
// only partly covers the fourth tile, and bands of zero height or zero width. A degenerate band
// selects nothing even where it crosses tiles.
INSTANTIATE_TEST_SUITE_P(
    Bands, BandTest,
    ::testing::Values(
        BandCase{"FromEmptySpaceAcrossTheFirstThree",
                 [](const std::vector<QRect>& r) { return r[0].topLeft() - QPoint(4, 4); },
                 [](const std::vector<QRect>& r) { return r[2].center(); },
                 L({"t1", "t2", "t3"})},
        // A band starts on empty space: a press on a tile is the tile's.
        BandCase{"BackwardsAcrossTheFirstThree",
                 [](const std::vector<QRect>& r) {
                     // Starts midway between the third and fourth tiles, 2 pixels below them, on
                     // empty space. The end lies above-left of this start.
                     return QPoint((r[2].right() + r[3].left()) / 2, r[2].bottom() + 2);
                 },
                 [](const std::vector<QRect>& r) { return r[0].topLeft() - QPoint(4, 4); },
                 L({"t1", "t2", "t3"})},
        BandCase{"TenPixelsWideOverTheFourth",
                 [](const std::vector<QRect>& r) { return QPoint(r[3].center().x() - 5, r[3].top() - 3); },
                 [](const std::vector<QRect>& r) { return QPoint(r[3].center().x() + 5, r[3].bottom() - 10); },
                 L({"t4"})},
        BandCase{"ZeroHeightSelectsNothing",
                 [](const std::vector<QRect>& r) { return QPoint(r[0].left() - 4, r[0].center().y()); },
                 [](const std::vector<QRect>& r) { return QPoint(r[3].right(), r[0].center().y()); },
                 QStringList()},
        BandCase{"ZeroWidthSelectsNothing",
                 [](const std::vector<QRect>& r) { return QPoint(r[1].center().x(), r[1].top() - 4); },
                 [](const std::vector<QRect>& r) { return QPoint(r[1].center().x(), r[1].bottom()); },
                 QStringList()}),
    [](const ::testing::TestParamInfo<BandCase>& info) { return std::string(info.param.name); });

TEST_F(TileTest, ABandSelectsColumnByColumnInTheOrderOfItsScan) {
    // arg(i, 2, 10, '0') zero-pads the number, so 1 gives "t01" and the names read in order.
    for (int i = 1; i <= 20; ++i)
        Add(kFolder, QStringLiteral("t%1").arg(i, 2, 10, QLatin1Char('0')));
    Show(kFolder);
    CImageListView* view = mgr->getImageListView(kFolder);
    std::vector<QRect> rects;
    for (CImageListItem* item : view->items())
        rects.push_back(view->tileRect(item));
    // perRow counts the tiles whose top equals the first tile's top, which is how many fit in the
    // first row at the current width.
    const int perRow = int(
        std::count_if(rects.begin(), rects.end(), [&](const QRect& r) { return r.top() == rects[0].top(); }));
    ASSERT_GE(perRow, 3);
    ASSERT_LT(perRow, 19) << "two rows at least";
    // From empty space above the first tile to the middle of the second tile of the second row.
    Drag(view->grid(), rects[0].topLeft() - QPoint(4, 4), rects[size_t(perRow) + 1].center());
    const auto name = [](int i) { return QStringLiteral("t%1").arg(i, 2, 10, QLatin1Char('0')); };
    // The selection lists each column top to bottom before the next. With perRow 5 it reads t01,
    // t06, t02, t07, following the band's scan rather than display order.
    EXPECT_EQ(view->getCurSelectList(), QStringList({name(1), name(perRow + 1), name(2), name(perRow + 2)}));
}

// ---- Context menus ----

class MenuTest : public ViewFixture {
protected:
    // Every menu test starts with one file and one folder, shown.
    void SetUp() override {
        ViewFixture::SetUp();
        Add(kFolder, QStringLiteral("a.txt"));
        Add(kFolder, QStringLiteral("sub"), true);
        Show(kFolder);
    }
    // The tests read this hook's menus, messages and properties lists, and set its onMenu
    // callback.
    ModalHook hook;
};

TEST_F(MenuTest, AFileOffersEveryEntryAndAFolderInTheSelectionHidesCopyAndHistory) {
    Click(Tile(kFolder, "a.txt"));
    RightClick(Tile(kFolder, "a.txt"));
    // The menu opens asynchronously, so the test waits up to 10000 ms for the count to grow before
    // reading entries.
    ASSERT_TRUE(UiWaitFor([&] { return hook.menus.size() == 1; }, 10000));
    EXPECT_EQ(hook.menus[0], L({"剪切", "复制", "重命名", "下载", "历史版本", "属性"}));

    // A right click outside the selection makes that tile the selection: the menu acts on it.
    Click(Tile(kFolder, "sub"));
    RightClick(Tile(kFolder, "a.txt"));
    ASSERT_TRUE(UiWaitFor([&] { return hook.menus.size() == 2; }, 10000));
    EXPECT_EQ(hook.menus[1], L({"剪切", "复制", "重命名", "下载", "历史版本", "属性"}));
    EXPECT_EQ(mgr->getCurSelectList(), L({"a.txt"}));
    EXPECT_FALSE(Tile(kFolder, "sub")->isSelected());

    // Inside the selection it keeps the selection, folder and all.
    CImageListView* view = mgr->getImageListView(kFolder);
    view->addSelected({Tile(kFolder, "sub")});
    RightClick(Tile(kFolder, "a.txt"));
    ASSERT_TRUE(UiWaitFor([&] { return hook.menus.size() == 3; }, 10000));
    // With a folder in the selection, the copy and history entries drop out, leaving four.
    EXPECT_EQ(hook.menus[2], L({"剪切", "重命名", "下载", "属性"}));
    EXPECT_EQ(view->getCurSelectList().size(), 2);

    // A right click on empty space offers paste alone.
    RightClickSpace(view->grid());
    ASSERT_TRUE(UiWaitFor([&] { return hook.menus.size() == 4; }, 10000));
    EXPECT_EQ(hook.menus[3], L({"粘贴"}));
}

TEST_F(MenuTest, ASearchViewOpensNoMenu) {
    // A "search|" path names a search view. The record's realFolder is the folder holding the hit,
    // which is why findItem below uses kFolder's path.
    const QString search = QStringLiteral("search|all|a/");
    _IMAGELISTITEMINFO_ hit = Record(search, QStringLiteral("a.txt"));
    hit.realFolder = kFolder;
    mgr->add(&hit);
    Show(search);
    RightClick(mgr->getImageListView(search)->findItem(kFolder + QStringLiteral("a.txt")));
    RightClickSpace(mgr->getImageListView(search)->grid());
    // A folder view's menu afterwards: had the search view queued one, it would have come first.
    Show(kFolder);
    RightClickSpace(mgr->getImageListView(kFolder)->grid());
    ASSERT_TRUE(UiWaitFor([&] { return !hook.menus.isEmpty(); }, 10000));
    // Drains pending events so that a late menu from the search view would still be recorded
    // before the comparison.
    QCoreApplication::processEvents();
    EXPECT_EQ(hook.menus, QList<QStringList>({L({"粘贴"})}));
}

TEST_F(MenuTest, ATileRemovedWhileItsMenuIsOpenLeavesTheEntriesWithoutEffect) {
    CImageListItem* tile = Tile(kFolder, "a.txt");
    Click(tile);
    bool removed = false;
    // onMenu runs while the menu is open. The tile is therefore removed underneath the menu before
    // its entries fire.
    hook.onMenu = [&](QMenu* menu) {
        // What the main window does on a deletion notification (2202) of the item.
        mgr->del(kFolder, kFolder + QStringLiteral("a.txt"));
        removed = mgr->getImageListView(kFolder)->findItem(kFolder + QStringLiteral("a.txt")) == nullptr;
        // Trigger returns true when it finds the named entry and fires it. Firing entries for the
        // removed tile must not open anything.
        EXPECT_TRUE(ModalHook::Trigger(menu, QStringLiteral("重命名")));
        EXPECT_TRUE(ModalHook::Trigger(menu, QStringLiteral("历史版本")));
        EXPECT_TRUE(ModalHook::Trigger(menu, QStringLiteral("属性")));
    };
    RightClick(tile);
    ASSERT_TRUE(UiWaitFor([&] { return hook.menus.size() == 1; }, 10000));
    QCoreApplication::processEvents();
    EXPECT_TRUE(removed);
    // The properties entry, fired after the removal, shows no dialog.
    EXPECT_TRUE(hook.properties.isEmpty());
    EXPECT_EQ(Names(mgr->getImageListView(kFolder)), L({"sub"}));
}

// ---- Renaming in place, refused before the core is asked ----

struct RefusedRename {
    const char* name;
    // The text typed into the editor before it loses focus.
    const char* text;
    // The single message the refusal must show.
    const char* message;
};

void PrintTo(const RefusedRename& c, std::ostream* out) {
    *out << c.name;
}

class RenameRefusalTest : public ViewFixture, public ::testing::WithParamInterface<RefusedRename> {
protected:
    ModalHook hook;
};

TEST_P(RenameRefusalTest, ShowsWhyAndGivesTheTileItsNameBack) {
    const RefusedRename& c = GetParam();
    Add(kFolder, QStringLiteral("a.txt"));
    Show(kFolder);
    CImageListItem* tile = Tile(kFolder, "a.txt");
    StartRename(hook, tile);
    tile->editor()->setText(QString::fromUtf8(c.text));
    // Losing focus submits the new name. Enter does not, as the key test below shows.
    LoseFocus(tile->editor());
    ASSERT_TRUE(UiWaitFor([&] { return !hook.messages.isEmpty(); }, 10000));
    EXPECT_EQ(hook.messages, L({c.message}));
    EXPECT_EQ(tile->getName(), QStringLiteral("a.txt"));
    EXPECT_EQ(mgr->getImageListView(kFolder)->findItem(kFolder + QStringLiteral("a.txt")), tile);
    // After the refusal the editor is gone and the tile's name label shows again.
    EXPECT_EQ(tile->editor(), nullptr) << "the name shows again";
}

// Two messages cover the refusals. A path separator, "." or "..", or a control character gets the
// first, which quotes the typed text. Empty or blank text gets the second, which quotes the old
// name.
INSTANTIATE_TEST_SUITE_P(
    Names, RenameRefusalTest,
    ::testing::Values(RefusedRename{"Slash", "x/y", "\"x/y\"不是有效的文件名。"},
                      RefusedRename{"Backslash", "x\\y", "\"x\\y\"不是有效的文件名。"},
                      RefusedRename{"Dot", ".", "\".\"不是有效的文件名。"},
                      RefusedRename{"DotDot", "..", "\"..\"不是有效的文件名。"},
                      RefusedRename{"ControlCharacter", "a\tb", "\"a\tb\"不是有效的文件名。"},
                      RefusedRename{"Empty", "", "\"a.txt\"重命名不能为空。"},
                      RefusedRename{"Blanks", "   ", "\"a.txt\"重命名不能为空。"}),
    [](const ::testing::TestParamInfo<RefusedRename>& info) { return std::string(info.param.name); });

TEST_F(TileTest, EnterReturnAndEscapeDoNotEndARenameAndTheSameNameSendsNothing) {
    ModalHook hook;
    Add(kFolder, QStringLiteral("a.txt"));
    Show(kFolder);
    CImageListItem* tile = Tile(kFolder, "a.txt");
    StartRename(hook, tile);
    // QPointer becomes null if the editor is deleted, so the loop can tell whether a key destroyed
    // it.
    QPointer<CLineEdit> editor = tile->editor();
    ASSERT_TRUE(editor && !editor->isHidden());
    for (Qt::Key key : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Escape}) {
        QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
        QApplication::sendEvent(editor, &press);
        // The editor accepts each key, so the key stops there. Yet the same editor stays open and
        // visible.
        EXPECT_TRUE(press.isAccepted());
        EXPECT_EQ(tile->editor(), editor.data()) << key;
        EXPECT_FALSE(editor->isHidden()) << key;
    }
    LoseFocus(editor); // unchanged text
    QCoreApplication::processEvents();
    // With nothing changed, the editor closes, shows no message and keeps the name.
    EXPECT_EQ(tile->editor(), nullptr);
    EXPECT_TRUE(hook.messages.isEmpty());
    EXPECT_EQ(tile->getName(), QStringLiteral("a.txt"));
}

// ---- History ----

class HistoryTest : public ViewFixture {
protected:
    void SetUp() override {
        ViewFixture::SetUp();
        // init gives the manager the back and forward buttons, whose enabled state the test then
        // follows.
        mgr->init(&prior, &next);
    }
    QPushButton prior;
    QPushButton next;
};

TEST_F(HistoryTest, TheButtonsFollowTheEntries) {
    mgr->SetWorkPath(QStringLiteral("/m/docs"));
    // SetWorkPath appends a missing trailing slash.
    EXPECT_EQ(mgr->GetWorkPath(), QStringLiteral("/m/docs/"));
    // addLinkedList returns 1 when it appends an entry and 0 when the path is already current.
    // History stores paths without the trailing slash, so "/m/docs/" and "/m/docs" count as the
    // same entry.
    EXPECT_EQ(mgr->addLinkedList(mgr->GetWorkPath()), 1);
    EXPECT_EQ(mgr->history(), L({"/m/docs"}));
    EXPECT_FALSE(prior.isEnabled());
    EXPECT_FALSE(next.isEnabled());
    EXPECT_EQ(mgr->addLinkedList(QStringLiteral("/m/docs")), 0) << "the same entry again";

    mgr->SetWorkPath(QStringLiteral("/m/docs/sub/"));
    mgr->addLinkedList(mgr->GetWorkPath());
    EXPECT_TRUE(prior.isEnabled());
    EXPECT_FALSE(next.isEnabled());

    // Going back sets the work path to the previous entry, with its trailing slash restored.
    mgr->ClickPreviousBtn();
    EXPECT_EQ(mgr->GetWorkPath(), QStringLiteral("/m/docs/"));
    EXPECT_FALSE(prior.isEnabled());
    EXPECT_TRUE(next.isEnabled());

    // At the first entry prior moves nothing and asks for no listing.
    const QString last = mgr->GetLastWorkPath();
    mgr->ClickPreviousBtn();
    EXPECT_EQ(mgr->GetWorkPath(), QStringLiteral("/m/docs/"));
    EXPECT_EQ(mgr->GetLastWorkPath(), last);
    // GetCurLinkedList is the index of the current entry, still 0.
    EXPECT_EQ(mgr->GetCurLinkedList(), 0);

    mgr->ClickNextBtn();
    EXPECT_EQ(mgr->GetWorkPath(), QStringLiteral("/m/docs/sub/"));
    EXPECT_TRUE(prior.isEnabled());
    EXPECT_FALSE(next.isEnabled());

    // A new step after going back drops the forward entries.
    mgr->ClickPreviousBtn();
    // Adding at index 0 drops the "/m/docs/sub" entry after it, then appends the new path.
    mgr->addLinkedList(QStringLiteral("/m/other/"));
    EXPECT_EQ(mgr->history(), L({"/m/docs", "/m/other"}));
    EXPECT_FALSE(next.isEnabled());
}

TEST_F(HistoryTest, ASearchIsAStepThatRemembersWhereItStarted) {
    mgr->SetWorkPath(QStringLiteral("/m/docs/"));
    mgr->addLinkedList(mgr->GetWorkPath());
    mgr->Search(QString(), true);
    EXPECT_EQ(mgr->GetWorkPath(), QStringLiteral("/m/docs/")) << "an empty keyword searches nothing";
    mgr->Search(QStringLiteral("abc"), true);
    // A true second argument searches the current folder and false searches all. The work path
    // becomes "search|current|abc/" or "search|all|xyz/".
    EXPECT_EQ(mgr->GetWorkPath(), QStringLiteral("search|current|abc/"));
    EXPECT_EQ(mgr->GetLastWorkPath(), QStringLiteral("/m/docs/"));
    EXPECT_EQ(mgr->GetSearchFolder(), QStringLiteral("/m/docs/"));
    mgr->Search(QStringLiteral("xyz"), false);
    EXPECT_EQ(mgr->GetWorkPath(), QStringLiteral("search|all|xyz/"));
    EXPECT_EQ(mgr->GetSearchFolder(), QStringLiteral("/m/docs/")) << "a search from a search keeps the folder";
    EXPECT_EQ(mgr->history(), L({"/m/docs", "search|current|abc", "search|all|xyz"}));

    mgr->ClickPreviousBtn();
    EXPECT_EQ(mgr->GetWorkPath(), QStringLiteral("search|current|abc/"));
    EXPECT_EQ(mgr->GetSearchFolder(), QStringLiteral("/m/docs/"));
    // After going back, showing the work path makes the search view visible and hides the folder
    // view.
    Show(mgr->GetWorkPath());
    EXPECT_TRUE(mgr->getImageListView(QStringLiteral("search|current|abc/"))->grid()->isVisible());
    EXPECT_FALSE(mgr->getImageListView(QStringLiteral("/m/docs/"))->grid()->isVisible());
}

TEST_F(HistoryTest, OnlyTheWorkPathsViewIsShown) {
    Add(QStringLiteral("/m/a/"), QStringLiteral("x"));
    Add(QStringLiteral("/m/b/"), QStringLiteral("y"));
    mgr->SetWorkPath(QStringLiteral("/m/a/"));
    // The Begin/End pair after each work path change brings that path's view forward. After the
    // second pair only /m/b/'s view is visible.
    mgr->BeginItemUpdate();
    mgr->EndItemUpdate();
    mgr->SetWorkPath(QStringLiteral("/m/b/"));
    mgr->BeginItemUpdate();
    mgr->EndItemUpdate();
    EXPECT_FALSE(mgr->getImageListView(QStringLiteral("/m/a/"))->grid()->isVisible());
    EXPECT_TRUE(mgr->getImageListView(QStringLiteral("/m/b/"))->grid()->isVisible());
    // removeall reports success and empties each view's items, while the views stay reachable
    // through getImageListView.
    EXPECT_TRUE(mgr->removeall());
    EXPECT_EQ(mgr->getImageListView(QStringLiteral("/m/a/"))->items().size(), 0);
}

// ---- Clipboard without a core ----

TEST_F(TileTest, APasteWithAnEmptyClipboardSaysSo) {
    ModalHook hook;
    Show(kFolder);
    // The paste command on the folder view, with null as the third argument. With no core there is
    // nothing to paste.
    mgr->callbackFromListView(CImageListViewMgr::paste, mgr->getImageListView(kFolder), nullptr);
    EXPECT_EQ(hook.messages, L({"没有需要粘贴的文件"}));
}

// ---- Properties of an unknown item ----

TEST(PropertiesDialog, AnItemTheCoreDoesNotKnowShowsItsNameAndNoValues) {
    CFileOptions dialog;
    // A path the core has no record for. Only the name parts can be filled.
    dialog.updateInfo(QStringLiteral("/m/docs/x.txt"));
    auto text = [&](const char* name) {
        auto* label = dialog.findChild<QLabel*>(QString::fromLatin1(name));
        EXPECT_NE(label, nullptr) << name;
        // Yields "?" for a missing label so that the comparison fails instead of dereferencing
        // null.
        return label ? label->text() : QStringLiteral("?");
    };
    EXPECT_EQ(text("label_wndtitle"), QStringLiteral("x.txt属性"));
    EXPECT_EQ(text("label_filename"), QStringLiteral("x.txt"));
    for (const char* value : {"lable_filetype", "label_filedesc", "label_filepath", "label_filesize",
                              "label_createtime", "label_modifytime"})
        EXPECT_EQ(text(value), QString()) << value;
    EXPECT_EQ(dialog.size(), QSize(400, 441));
}

TEST(PropertiesDialog, BothCloseControlsCloseIt) {
    for (const char* control : {"pushButton", "closebtn"}) {
        CFileOptions dialog;
        // The timer ends a dialog that is still open with -2. exec returning -2 therefore means
        // the control did not close it.
        const int stillOpen = -2;
        // A zero-delay timer fires once exec's modal loop is running, so the click happens inside
        // that loop and not before it.
        QTimer::singleShot(0, &dialog, [&] {
            auto* button = dialog.findChild<QPushButton*>(QString::fromLatin1(control));
            EXPECT_NE(button, nullptr) << control;
            if (button)
                button->click();
            if (dialog.isVisible())
                dialog.done(stillOpen);
        });
        EXPECT_NE(dialog.exec(), stillOpen) << control;
    }
}

} // namespace
