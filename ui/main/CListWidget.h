#pragma once
// The grid of a folder view: an icon-mode list view over the view's tiles (CImageListModel),
// painted by CImageListDelegate. It turns the mouse into the view's gestures: a left click, a
// double click or a right click on a tile; on empty space a left drag draws a rubber band and
// reports its rectangle (a click, a band of no size), and a right click is reported for the
// paste menu. The list's own
// selection and edit triggers are never used; its current index is the tile last pressed, from
// which the keys move it as in any item view, the tile they reach being reported as chosen.

#include <QListView>
#include <QPersistentModelIndex>
#include <QPoint>
#include <QRect>

class CMaskWidget;

class CListWidget : public QListView {
    Q_OBJECT
public:
    explicit CListWidget(QWidget* parent = nullptr);

    // Closes the name editor of the tile of `index`, dropping what was typed in it; nothing when
    // the tile has none.
    void dropEditor(const QModelIndex& index);

signals:
    // The band from the press to the release point in the viewport's coordinates; its width or
    // height is negative when the drag went left or up, both are 0 for a click without a drag.
    void MultiSelect(const QRect& band);
    void ListWidgetRClicked(CListWidget* grid);
    // A press and release of the button on the tile of `index` (released anywhere).
    void TileClicked(const QModelIndex& index);
    void TileRClicked(const QModelIndex& index);
    void TileDoubleClicked(const QModelIndex& index);
    // The keys moved the current index to the tile of `index`.
    void TileKeyed(const QModelIndex& index);

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    bool m_leftPressed = false; // on empty space: a rubber band may follow
    bool m_rightPressed = false;
    bool m_moved = false;
    QPoint m_beginPoint;
    QPoint m_curPoint;
    CMaskWidget* m_mask = nullptr;
    QPersistentModelIndex m_leftTile; // the tile a button was pressed on
    QPersistentModelIndex m_rightTile;
};
