#pragma once
// Pages the screens open in the user's web browser: the chat page, the
// lost-password page, the product page.

#include <QObject>
#include <QString>

namespace orbelle {

// Opens `address` in the user's web browser. When none can be started (no
// browser installed, none the desktop knows of), an alert says so and shows
// the address, selectable, to be copied into one by hand; `page` names the
// page in that alert ("the chat page"). The address may hold a secret (the
// chat page's token): it is shown in that alert only, never logged, and the
// desktop layer's own warning that would quote it is kept off the terminal.
// UI thread. True when a browser was started.
bool openInWebBrowser(const QString& address, const QString& page);

// Opens `folder` in the desktop's file manager, making it first when it is
// not there yet (the recordings folder before the first recording). The
// folder is made off the window's thread (its disk may hang), and the file
// manager is started once it answered; when the disk does not answer within
// kDiskCallWait, or no file manager can be started, an alert says so and
// where the folder is. UI thread: returns at once, nothing is done once
// `context` has gone.
void openFolder(QObject* context, const QString& folder);

}  // namespace orbelle
