// The folder view's grid: tile names that fit their tile, changes that reach the grid in batches
// while the view's own table follows at once, the painted looks of a selected and a hovered tile,
// the whole name in the tool tip, and a name editor that exists only while a rename runs.
#include "ModalHook.h"
#include "ViewFixture.h"
#include "main/CImageListDelegate.h"
#include "main/CImageListView.h"
#include "main/CImageListViewMgr.h"
#include "main/CListWidget.h"

#include "support/UiWait.h"

#include <QApplication>
#include <QFontMetrics>
#include <QHoverEvent>
#include <QPainter>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <ostream>
#include <tuple>

namespace {

const QString kFolder = QStringLiteral("/m/docs/");
const QChar kEllipsis(0x2026);

// ---- Names ----

struct NameCase {
    const char* name;
    const char* text;
    int whole; // 1 shown whole in either font, 0 cut with an ellipsis, -1 as the font has it
};

void PrintTo(const NameCase& c, std::ostream* out) {
    *out << c.name;
}

const QRect kTile(20, 0, 74, 121); // on a canvas wider and higher than the tile
const QString kFileIcon = QStringLiteral(":/skin/main/default_icon/file.png");

// A white canvas around the tile, with the tile's picture when asked.
QImage Canvas(bool withIcon) {
    QImage image(kTile.right() + 21, kTile.bottom() + 60, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::white);
    if (withIcon) {
        QPainter painter(&image);
        painter.drawPixmap(CImageListDelegate::IconRect(kTile), CImageListDelegate::Picture(kFileIcon));
    }
    return image;
}

class NameTest : public ViewFixture, public ::testing::WithParamInterface<std::tuple<NameCase, bool>> {};

TEST_P(NameTest, ShowsWholeGlyphsInsideTheTile) {
    const NameCase& c = std::get<0>(GetParam());
    const bool larger = std::get<1>(GetParam()); // the names' font one half as large again
    QFont font = CImageListDelegate::NameFont();
    if (larger)
        font.setPointSize(font.pointSize() * 3 / 2);
    const QString name = QString::fromUtf8(c.text);
    const QRect box = CImageListDelegate::NameRect(kTile);
    const QString shown = CImageListDelegate::ShownName(name, font, box.size());
    const QStringList lines = shown.split(QLatin1Char('\n'));
    for (const QString& line : lines) {
        ASSERT_FALSE(line.isEmpty()) << shown.toStdString();
        EXPECT_LE(QFontMetrics(font).horizontalAdvance(line), box.width()) << line.toStdString();
        // A character of two halves is never cut in two.
        EXPECT_FALSE(line.front().isLowSurrogate()) << line.toStdString();
        EXPECT_FALSE(line.back().isHighSurrogate()) << line.toStdString();
    }
    // Every name here is plain ASCII or has no blanks: each line but the last takes all it can,
    // the next character would not have fitted (half a pixel for the rounding of advances).
    const QFontMetricsF metricsF(font);
    for (int i = 0; i + 1 < lines.size(); ++i) {
        const QString& next = lines.at(i + 1);
        const int first = next.size() > 1 && next.at(0).isHighSurrogate() ? 2 : 1;
        EXPECT_GT(metricsF.horizontalAdvance(lines.at(i) + next.left(first)), box.width() - 0.5)
            << "line " << i << " of " << shown.toStdString();
    }
    QString joined = lines.join(QString());
    if (c.whole >= 0) {
        EXPECT_EQ(joined == name, c.whole == 1);
    }
    if (joined != name) {
        ASSERT_TRUE(joined.endsWith(kEllipsis)) << shown.toStdString();
        joined.chop(1);
        EXPECT_TRUE(name.startsWith(joined)) << shown.toStdString();
        EXPECT_GT(joined.size(), lines.size()) << "every line holds part of the name";
    }

    // The same text drawn by the same font with no clip at all: what a whole name looks like.
    QImage whole = Canvas(true);
    {
        QPainter painter(&whole);
        painter.setPen(Qt::black);
        painter.setFont(font);
        painter.drawText(box, CImageListDelegate::kNameFlags | Qt::TextDontClip, shown);
    }
    // The tile painted as its grid paints it, clipped by the tile, gives the same pixels. (The
    // grid paints in the names' font; in the larger one the shown text is drawn likewise.)
    QImage painted = Canvas(larger);
    {
        QPainter painter(&painted);
        painter.setClipRect(kTile);
        painter.setPen(Qt::black);
        if (larger) {
            painter.setFont(font);
            painter.drawText(box, CImageListDelegate::kNameFlags | Qt::TextDontClip, shown);
        } else {
            Add(kFolder, name);
            Show(kFolder);
            CListWidget* grid = mgr->getImageListView(kFolder)->grid();
            QStyleOptionViewItem option;
            option.rect = kTile;
            option.palette.setColor(QPalette::Text, Qt::black);
            grid->itemDelegate()->paint(&painter, option, grid->model()->index(0, 0));
        }
    }
    EXPECT_TRUE(painted == whole) << shown.toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Names, NameTest,
    ::testing::Combine(
        ::testing::Values(
            NameCase{"Short", "a.txt", 1}, NameCase{"ChineseShort", "文件", 1},
            NameCase{"Descenders", "jpg_gqy,pq.txt", -1}, NameCase{"ChineseAndDigits", "文件00000.txt", -1},
            NameCase{"Mixed", "数据ABCDEFGHIJ.xlsx", -1}, NameCase{"Words", "plan for the big day.txt", -1},
            NameCase{"LongChinese", "关于二〇二四年度预算调整的补充说明以及各部门执行情况汇总.docx", 0},
            NameCase{"LongAscii", "quarterly_report_of_the_jpy_budget_2024_final_version.txt", 0},
            NameCase{"NoPlaceToBreak", "WWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWW", 0},
            NameCase{"Narrow", "iiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiii", -1},
            NameCase{"Alphabet", "abcdefghijklmnopqrstuvwxyz0123456789.txt", 0},
            NameCase{"MixedNoBlanks", "数据ABCDEFGHIJKLMNOPQRSTUVWXYZ.xlsx", 0},
            NameCase{"Pairs", "😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀", 0}),
        ::testing::Bool()),
    [](const auto& info) {
        return std::string(std::get<0>(info.param).name) + (std::get<1>(info.param) ? "Larger" : "");
    });

class GridTest : public ViewFixture {
protected:
    CImageListView* View() { return mgr->getImageListView(kFolder); }
    QAbstractItemModel* Model() { return View()->grid()->model(); }
    QString Key(int i) { return kFolder + QStringLiteral("f%1.txt").arg(i, 4, 10, QLatin1Char('0')); }
    void AddFile(int i) { Add(kFolder, QStringLiteral("f%1.txt").arg(i, 4, 10, QLatin1Char('0'))); }
};

TEST_F(GridTest, ArrivalsRefreshesAndRemovalsReachTheGridInOneBatchEach) {
    Show(kFolder);
    QSignalSpy inserted(Model(), &QAbstractItemModel::rowsInserted);
    QSignalSpy removed(Model(), &QAbstractItemModel::rowsRemoved);
    QSignalSpy relaid(Model(), &QAbstractItemModel::layoutChanged);
    QSignalSpy changed(Model(), &QAbstractItemModel::dataChanged);

    for (int i = 0; i < 1000; ++i)
        AddFile(i);
    EXPECT_NE(View()->findItem(Key(999)), nullptr) << "the view's table follows at once";
    EXPECT_EQ(Model()->rowCount(), 0) << "the grid with its batch";
    ASSERT_TRUE(UiWaitFor([&] { return Model()->rowCount() == 1000; }, 10000));
    EXPECT_EQ(inserted.count(), 1);

    // Every third tile goes, the one after each is refreshed.
    QStringList kept;
    for (int i = 0; i < 1000; ++i) {
        if (i % 3 == 0)
            mgr->del(kFolder, Key(i));
        else
            kept.append(QStringLiteral("f%1.txt").arg(i, 4, 10, QLatin1Char('0')));
        if (i % 3 == 1)
            AddFile(i);
    }
    EXPECT_EQ(View()->findItem(Key(0)), nullptr);
    ASSERT_TRUE(UiWaitFor([&] { return Model()->rowCount() == kept.size(); }, 10000));
    EXPECT_EQ(relaid.count(), 1);
    EXPECT_EQ(removed.count(), 0) << "one removal for the batch, not one per run of rows";
    EXPECT_EQ(changed.count(), 1);
    EXPECT_EQ(inserted.count(), 1);
    EXPECT_EQ(Names(View()), kept);
}

TEST_F(GridTest, TheKeysMoveOnFromTheClickedTileAndChooseTheTileTheyReach) {
    for (int i = 0; i < 3000; ++i)
        AddFile(i);
    Show(kFolder);
    CListWidget* grid = View()->grid();
    CImageListItem* middle = View()->findItem(Key(1500));
    ASSERT_NE(middle, nullptr);
    grid->scrollTo(Model()->index(middle->row(), 0), QAbstractItemView::PositionAtCenter);
    Click(middle);
    EXPECT_EQ(grid->currentIndex().row(), 1500);

    QTest::keyClick(grid, Qt::Key_PageDown);
    const int page = grid->currentIndex().row();
    EXPECT_GT(page, 1500);
    EXPECT_LT(page, 1600) << "a page on, not the end";
    auto chosen = [&](int row) {
        return View()->getCurSelectList() ==
                   QStringList({QStringLiteral("f%1.txt").arg(row, 4, 10, QLatin1Char('0'))}) &&
               grid->viewport()->rect().contains(grid->visualRect(Model()->index(row, 0)));
    };
    EXPECT_TRUE(chosen(page));
    for (const auto& [key, row] : {std::pair{Qt::Key_Right, page + 1}, {Qt::Key_End, 2999}, {Qt::Key_Home, 0}}) {
        QTest::keyClick(grid, key);
        EXPECT_EQ(grid->currentIndex().row(), row);
        EXPECT_TRUE(chosen(row)) << row;
    }
}

TEST_F(GridTest, ASelectedAndAHoveredTileArePaintedTintedAndFramed) {
    for (const char* name : {"a.txt", "b.txt", "c.txt"})
        Add(kFolder, QString::fromUtf8(name));
    Show(kFolder);
    Click(Tile(kFolder, "a.txt"));
    const QRect b = View()->tileRect(Tile(kFolder, "b.txt"));
    QHoverEvent hover(QEvent::HoverMove, b.center(), b.center() - QPoint(1, 1));
    QApplication::sendEvent(View()->grid()->viewport(), &hover);
    const QImage shown = View()->grid()->viewport()->grab().toImage();

    auto inside = [&](const char* name) {
        return QColor(shown.pixel(View()->tileRect(Tile(kFolder, name)).topLeft() + QPoint(3, 3)));
    };
    auto border = [&](const char* name) {
        return QColor(shown.pixel(View()->tileRect(Tile(kFolder, name)).topLeft()));
    };
    const QColor plain = inside("c.txt");
    auto tinted = [&](QColor tint) {
        const double a = 50.0 / 255.0;
        return QColor(int(plain.red() * (1 - a) + tint.red() * a + 0.5),
                      int(plain.green() * (1 - a) + tint.green() * a + 0.5),
                      int(plain.blue() * (1 - a) + tint.blue() * a + 0.5));
    };
    auto near = [](QColor x, QColor y) {
        return qAbs(x.red() - y.red()) <= 2 && qAbs(x.green() - y.green()) <= 2 &&
               qAbs(x.blue() - y.blue()) <= 2;
    };
    EXPECT_TRUE(near(inside("a.txt"), tinted(QColor(120, 247, 238)))) << inside("a.txt").name().toStdString();
    EXPECT_TRUE(near(inside("b.txt"), tinted(QColor(224, 247, 238)))) << inside("b.txt").name().toStdString();
    EXPECT_EQ(border("a.txt"), QColor(42, 195, 138));
    EXPECT_EQ(border("b.txt"), QColor(42, 195, 138));
    EXPECT_NE(border("c.txt"), QColor(42, 195, 138));
}

TEST_F(GridTest, TheToolTipHoldsTheWholeName) {
    const QString name = QStringLiteral("关于二〇二四年度预算调整的补充说明以及各部门执行情况汇总.docx");
    Add(kFolder, name);
    Show(kFolder);
    QString tip = Model()->index(0, 0).data(Qt::ToolTipRole).toString();
    EXPECT_GT(tip.count(QLatin1Char('\n')), 0) << "in lines";
    EXPECT_EQ(tip.remove(QLatin1Char('\n')), name);
}

TEST_F(GridTest, TheNameEditorLivesOnlyWhileARenameRuns) {
    ModalHook hook;
    Add(kFolder, QStringLiteral("a.txt"));
    Add(kFolder, QStringLiteral("b.txt"));
    Show(kFolder);
    CListWidget* grid = View()->grid();
    EXPECT_TRUE(grid->findChildren<CLineEdit*>().isEmpty());
    CImageListItem* tile = Tile(kFolder, "a.txt");
    ASSERT_NO_FATAL_FAILURE(StartRename(hook, tile));
    ASSERT_TRUE(UiWaitFor([&] { return grid->findChildren<CLineEdit*>().size() == 1; }, 10000));
    EXPECT_TRUE(CImageListDelegate::NameRect(View()->tileRect(tile)).contains(tile->editor()->geometry()));
    LoseFocus(tile->editor());
    EXPECT_TRUE(UiWaitFor([&] { return grid->findChildren<CLineEdit*>().isEmpty(); }, 10000));

    // A tile removed while its rename runs takes its editor along, the user is told that the item
    // is gone, and a rename opens at once on another tile.
    tile = Tile(kFolder, "b.txt");
    ASSERT_NO_FATAL_FAILURE(StartRename(hook, tile));
    tile->editor()->setText(QStringLiteral("c.txt"));
    mgr->del(kFolder, kFolder + QStringLiteral("b.txt"));
    EXPECT_TRUE(UiWaitFor([&] { return grid->findChildren<CLineEdit*>().isEmpty(); }, 10000));
    EXPECT_EQ(Names(View()), L({"a.txt"}));
    EXPECT_TRUE(UiWaitFor([&] { return !hook.messages.isEmpty(); }, 10000));
    EXPECT_EQ(hook.messages, L({"\"b.txt\"已不存在，无法重命名。"}));
    ASSERT_NO_FATAL_FAILURE(StartRename(hook, Tile(kFolder, "a.txt")));
    EXPECT_EQ(Tile(kFolder, "a.txt")->editor()->text(), QStringLiteral("a.txt"));
}

} // namespace
