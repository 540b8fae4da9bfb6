#pragma once
// The application's answer to platform/Alert.h: each alert is a modal
// QMessageBox with the warning icon and one "OK" button, each question one
// with the question icon and its two buttons. Installed by main(), never by
// tests.
//
// A long address or path in an alert wraps after its slashes, not inside a
// host name, at a hyphen or wherever the line happens to end: the box shows
// it with invisible break marks, and what is copied from the box is the
// text as given, without them.

#include <memory>

class QMessageBox;
class QWidget;

namespace orbelle {

struct AlertRequest;

// Alerts are centred on `parent` while it lives.
void installMessageBoxAlerts(QWidget* parent);

// The box the installed handler shows for `request`, not yet shown. Tests
// look at it without its modal loop.
std::unique_ptr<QMessageBox> makeAlertBox(const AlertRequest& request, QWidget* parent);

}  // namespace orbelle
