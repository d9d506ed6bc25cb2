#pragma once
// Web pages of the service opened from the application. User interface thread only.

class QUrl;
class QWidget;

// Opens `url` in the desktop's browser. Where none opens it, the user is given the address to
// copy, in an information box over `parent`.
void OpenWebPage(QWidget* parent, const QUrl& url);
