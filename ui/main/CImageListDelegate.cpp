#include "main/CImageListDelegate.h"

#include "main/CImageListItem.h"
#include "main/CImageListModel.h"

#include "widgets/UICommonMethod.h"

#include <QAbstractItemView>
#include <QFontMetrics>
#include <QPainter>
#include <QPixmapCache>
#include <QTextLayout>
#include <QVector>

#include <algorithm>
#include <cmath>

namespace {
constexpr int kIconTop = 8;
constexpr int kNameGap = 6;      // between the picture and the name
constexpr int kNameElide = 180;  // a longer name is elided to this width first
constexpr int kShownKept = 2000; // names whose shown text is kept, a few screens of tiles
const char kFilled[] = "nimboFilled"; // an editor's property: it holds the name it opened with
} // namespace

CImageListDelegate::CImageListDelegate(CImageListModel* model, QObject* parent)
    : QStyledItemDelegate(parent), m_model(model), m_shown(kShownKept) {}

QRect CImageListDelegate::IconRect(const QRect& tile) {
    return QRect(tile.left() + (kTileWidth - kIconSide) / 2, tile.top() + kIconTop, kIconSide, kIconSide);
}

QRect CImageListDelegate::NameRect(const QRect& tile) {
    return QRect(tile.left() + (kTileWidth - kNameWidth) / 2, tile.top() + kIconTop + kIconSide + kNameGap,
                 kNameWidth, kNameHeight);
}

QFont CImageListDelegate::NameFont() {
    // What the style sheet "font: 5 9pt '思源黑体 CN';" of a name label gave.
    QFont font(QStringLiteral("思源黑体 CN"));
    font.setPointSize(9);
    font.setWeight(1);
    return font;
}

namespace {

// One line of a name: its text and its height, the ascent and descent of every font it takes
// glyphs from (a Chinese name's fallback font is taller than the font asked for).
struct NameLine {
    QString text;
    qreal height = 0;
};

// Lays `text` out in `font` as QPainter::drawText does, in lines of at most `width` pixels: broken
// at its line breaks, then by `wrap`.
QVector<NameLine> LayOut(const QString& text, const QFont& font, qreal width, QTextOption::WrapMode wrap) {
    QString laid = text;
    laid.replace(QLatin1Char('\n'), QChar::LineSeparator);
    QTextLayout layout(laid, font);
    QTextOption option;
    option.setWrapMode(wrap);
    layout.setTextOption(option);
    QVector<NameLine> lines;
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(width);
        lines.append({laid.mid(line.textStart(), line.textLength()).remove(QChar::LineSeparator),
                      line.ascent() + line.descent()});
    }
    layout.endLayout();
    return lines;
}

// The height of the first `count` lines as QPainter::drawText stacks them: each on a whole pixel,
// the font's leading (negative in some fonts) between them; `last` replaces the last one's height.
qreal StackHeight(const QVector<NameLine>& lines, int count, qreal last, qreal leading) {
    qreal height = -leading;
    for (int i = 0; i < count; ++i)
        height = std::ceil(height + leading) + (i == count - 1 ? last : lines.at(i).height);
    return height;
}

QString Joined(const QVector<NameLine>& lines, int count, const QString& last) {
    QString text;
    for (int i = 0; i < count - 1; ++i)
        text += lines.at(i).text + QLatin1Char('\n');
    return text + last;
}

} // namespace

QString CImageListDelegate::ShownName(const QString& name, const QFont& font, const QSize& box) {
    const QFontMetrics metrics(font);
    const qreal leading = QFontMetricsF(font).leading();
    const QString text = metrics.elidedText(name, Qt::ElideRight, kNameElide);
    // A plain ASCII name, or one without blanks, is broken anywhere, each line filled to the box:
    // breaking at a set width left lines short, or one letter alone where the box wrapped again.
    // Other names wrap between their words.
    const bool anywhere = UICommonMethod::StrIsInASCII(name) ||
                          std::none_of(name.cbegin(), name.cend(), [](QChar c) { return c.isSpace(); });
    const QTextOption::WrapMode wrap =
        anywhere ? QTextOption::WrapAnywhere : QTextOption::WrapAtWordBoundaryOrAnywhere;
    const QVector<NameLine> lines = LayOut(text, font, box.width(), wrap);
    const int count = lines.size();
    if (count <= 1 || StackHeight(lines, count, lines.last().height, leading) <= box.height())
        return Joined(lines, count, count == 0 ? QString() : lines.last().text);
    // As many lines as fit the box whole, the first one at least; the last of them takes the rest
    // of the name, elided. That line may be taller than the one it replaces (an ellipsis after
    // Chinese characters): its height is measured again, and one line less is tried.
    int kept = 1;
    while (kept + 1 < count && StackHeight(lines, kept + 1, lines.at(kept).height, leading) <= box.height())
        ++kept;
    for (;; --kept) {
        QString rest;
        for (int i = kept - 1; i < count; ++i)
            rest += lines.at(i).text;
        const QString last = metrics.elidedText(rest, Qt::ElideRight, box.width());
        const QVector<NameLine> laid = LayOut(last, font, box.width(), wrap);
        const qreal height = laid.isEmpty() ? 0 : laid.first().height;
        if (kept == 1 || StackHeight(lines, kept, height, leading) <= box.height())
            return Joined(lines, kept, last);
    }
}

QString CImageListDelegate::ToolTip(const QString& name) {
    return UICommonMethod::StringBreak(QFontMetrics(NameFont()), 150, name);
}

QPixmap CImageListDelegate::Picture(const QString& resource) {
    const QString key = QStringLiteral("CImageListDelegate|") + resource;
    QPixmap picture;
    if (!QPixmapCache::find(key, &picture)) {
        picture =
            QPixmap(resource).scaled(kIconSide, kIconSide, Qt::IgnoreAspectRatio, Qt::FastTransformation);
        QPixmapCache::insert(key, picture);
    }
    return picture;
}

void CImageListDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                               const QModelIndex& index) const {
    const CImageListItem* item = m_model->itemAt(index);
    if (!item)
        return;
    const QRect tile = option.rect;
    painter->save();
    const bool hovered = option.state.testFlag(QStyle::State_MouseOver);
    if (item->isSelected() || hovered) {
        painter->fillRect(tile, item->isSelected() ? QColor(120, 247, 238, 50) : QColor(224, 247, 238, 50));
        painter->setPen(QColor(42, 195, 138));
        painter->setBrush(Qt::NoBrush);
        painter->drawRect(tile.adjusted(0, 0, -1, -1));
    }
    painter->drawPixmap(IconRect(tile), Picture(item->icon()));
    // While a rename runs, its editor stands where the name was.
    const auto* view = qobject_cast<const QAbstractItemView*>(option.widget);
    if (!view || !view->indexWidget(index)) {
        const QRect box = NameRect(tile);
        const QString name = item->getName();
        QString* shown = m_shown.object(name);
        if (!shown) {
            shown = new QString(ShownName(name, NameFont(), box.size()));
            m_shown.insert(name, shown); // owned by the cache
        }
        painter->setFont(NameFont());
        painter->setPen(option.palette.color(QPalette::Text));
        // Every line fits the box whole; a glyph reaching past its line's ascent or descent is
        // drawn whole too.
        painter->drawText(box, kNameFlags | Qt::TextDontClip, *shown);
    }
    painter->restore();
}

QSize CImageListDelegate::sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const {
    return QSize(kTileWidth, kTileHeight);
}

QWidget* CImageListDelegate::createEditor(QWidget* parent, const QStyleOptionViewItem&,
                                          const QModelIndex&) const {
    auto* editor = new CLineEdit(parent);
    // A rename ends when the editor loses the focus, once.
    connect(editor, &QLineEdit::editingFinished, this, [this, editor] {
        disconnect(editor, &QLineEdit::editingFinished, this, nullptr);
        auto* self = const_cast<CImageListDelegate*>(this);
        emit self->commitData(editor);
        emit self->closeEditor(editor, QAbstractItemDelegate::NoHint);
    });
    return editor;
}

void CImageListDelegate::setEditorData(QWidget* editor, const QModelIndex& index) const {
    // Filled once, when it opens: the grid asks again whenever the tile's row changes (a refresh
    // of the folder or of the item), which would put the old name over what the user typed.
    if (editor->property(kFilled).toBool())
        return;
    editor->setProperty(kFilled, true);
    auto* line = static_cast<CLineEdit*>(editor);
    line->setText(index.data(Qt::EditRole).toString());
    line->selectAll();
}

void CImageListDelegate::setModelData(QWidget*, QAbstractItemModel*, const QModelIndex&) const {
    // The view ends the rename with the editor's text (CImageListView::startRename): it knows the
    // tile the editor was opened on, whatever rows moved meanwhile.
}

void CImageListDelegate::updateEditorGeometry(QWidget* editor, const QStyleOptionViewItem& option,
                                              const QModelIndex&) const {
    editor->setGeometry(NameRect(option.rect));
}

bool CImageListDelegate::eventFilter(QObject*, QEvent*) {
    return false;
}
