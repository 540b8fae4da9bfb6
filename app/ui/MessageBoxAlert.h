#pragma once
// The application's answer to platform/Alert.h: each alert is a modal
// QMessageBox with the warning icon and one "OK" button, each question one
// with the question icon and its two buttons. Installed by main(), never by
// tests.

class QWidget;

namespace orbelle {

// Alerts are centred on `parent` while it lives.
void installMessageBoxAlerts(QWidget* parent);

}  // namespace orbelle
