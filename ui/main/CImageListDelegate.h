#pragma once
// Paints the tiles of a folder view's grid and makes the name editor of a rename. A tile is 74 x
// 121: its picture (48 x 48, one scaled copy per picture for the whole program) centred at the
// top, its name below in a box of 60 x 50: elided to 180 pixels, wrapped (a plain ASCII name, or
// one without blanks, in full lines), and cut with an ellipsis after the last line that fits the
// box whole, so that no glyph is ever clipped. A selected tile, and a tile under the mouse, are
// filled in a light tint and framed. Only the tiles on screen are painted.
//
// User interface thread only.

#include <QCache>
#include <QFont>
#include <QPixmap>
#include <QRect>
#include <QSize>
#include <QString>
#include <QStyledItemDelegate>

class CImageListModel;

class CImageListDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    // `model` holds the tiles painted and outlives the delegate's use.
    CImageListDelegate(CImageListModel* model, QObject* parent);

    static constexpr int kTileWidth = 74;
    static constexpr int kTileHeight = 121;
    static constexpr int kIconSide = 48;
    static constexpr int kNameWidth = 60;
    static constexpr int kNameHeight = 50;
    // How the name's lines are drawn into its box (unclipped).
    static constexpr int kNameFlags = Qt::AlignHCenter | Qt::AlignTop;

    // The parts of a tile at `tile`.
    static QRect IconRect(const QRect& tile);
    static QRect NameRect(const QRect& tile);
    // The font of the names.
    static QFont NameFont();
    // The lines, separated by "\n", that show `name` in a box of `box` in `font` drawn with
    // kNameFlags: the name elided to 180 pixels, wrapped within the box's width (a plain ASCII name
    // or one without blanks anywhere, every line but the last filled; others between words), and
    // cut after the last line that lies wholly inside the box (the first one at least, whatever its
    // height), that line ending in an ellipsis.
    static QString ShownName(const QString& name, const QFont& font, const QSize& box);
    // The tile's tool tip: the whole name, in lines of about 150 pixels.
    static QString ToolTip(const QString& name);
    // The picture of `resource` at the tile's icon size, shared by every tile that shows it.
    static QPixmap Picture(const QString& resource);

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem& option,
                          const QModelIndex& index) const override;
    void setEditorData(QWidget* editor, const QModelIndex& index) const override;
    void setModelData(QWidget* editor, QAbstractItemModel* model, const QModelIndex& index) const override;
    void updateEditorGeometry(QWidget* editor, const QStyleOptionViewItem& option,
                              const QModelIndex& index) const override;

protected:
    // The editor's keys and focus are its own (CLineEdit): the delegate's default handling would
    // end a rename on Enter or Escape.
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    CImageListModel* m_model;
    // The shown text of the names painted lately, by name: a tile scrolled by is painted again
    // and again.
    mutable QCache<QString, QString> m_shown;
};
