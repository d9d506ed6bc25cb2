/*
 * Builds the frameless about window from its designer form and adds a custom close button at the
 * end of its top row. The two agreement buttons open their pages through OpenWebPage.
 */
#include "widgets/CAbout.h"

#include "ui_CAbout.h"
#include "widgets/QButtonCustom.h"
#include "widgets/WebPage.h"
#include "widgets/WebPages.h"

#include <QUrl>

CAbout::CAbout(QWidget* parent) : NoneBorderWndBase(parent), ui(new Ui::CAbout) {
    ui->setupUi(this);
    setWindowFlags(Qt::FramelessWindowHint | Qt::SubWindow);
    auto* closeButton = new QButtonCustom(QStringLiteral(":/skin/main/btn_close.png"), 4, this);
    closeButton->setObjectName(QStringLiteral("closebtn"));
    ui->horizontalLayout->addWidget(closeButton);
    // The spacing after the button keeps it away from the row's right edge.
    ui->horizontalLayout->addSpacing(10);
    connect(closeButton, &QPushButton::clicked, this, &CAbout::Closed);
}

// ui is allocated in the constructor and owned only by this window.
CAbout::~CAbout() {
    delete ui;
}

void CAbout::Closed() {
    close();
}

void CAbout::on_pushButton_2_clicked() {
    OpenWebPage(this, QUrl(QStringLiteral(NIMBO_TERMS_URL)));
}

void CAbout::on_pushButton_clicked() {
    OpenWebPage(this, QUrl(QStringLiteral(NIMBO_PRIVACY_URL)));
}
