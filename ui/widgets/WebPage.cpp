/*
 * Opens a link in the desktop browser. If that fails, it shows a modal box whose address text the
 * user can select and copy.
 */
#include "widgets/WebPage.h"

#include <QDesktopServices>
#include <QMessageBox>
#include <QUrl>

void OpenWebPage(QWidget* parent, const QUrl& url) {
    if (QDesktopServices::openUrl(url))
        return;
    QMessageBox box(QMessageBox::Information, QStringLiteral("提示"),
                    QStringLiteral("无法打开浏览器，请复制以下地址到浏览器中打开：\n%1").arg(url.toString()),
                    QMessageBox::Ok, parent);
    box.setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    box.exec();
}
