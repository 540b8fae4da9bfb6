#pragma once
// The one seam through which every modal alert of the system passes: a
// warning-style alert with a message, an informative text and one "OK" button.
// The application installs a handler that shows a QMessageBox; tests install
// one that records the texts, so no test ever waits on a modal dialog.
// Libraries below the GUI (the engine) call showAlert without linking Qt.

#include <functional>
#include <string>

namespace orbelle {

struct AlertRequest {
  std::string message;          // e.g. "ORBELLE 1.4 Error:"
  std::string informativeText;  // the detail shown under the message
  // The detail holds a secret (a chat page's token): it is shown to the
  // user and nowhere else, so the log fallback leaves it out.
  bool informativeTextIsSecret = false;
};

using AlertHandler = std::function<void(const AlertRequest&)>;

// Shows an alert and returns when it has been dismissed. Called on the UI
// thread; a handler that shows widgets is only valid there. With no handler
// installed the alert is written to the log instead (without a secret
// detail).
void showAlert(const AlertRequest& request);

// Installs the handler (empty restores the log fallback). Thread-safe.
void setAlertHandler(AlertHandler handler);

}  // namespace orbelle
