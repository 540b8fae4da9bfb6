#pragma once
// The one seam through which every modal alert of the system passes: a
// warning-style alert with a message, an informative text and one "OK" button,
// or a question with two buttons.
// The application installs a handler that shows a QMessageBox; tests install
// one that records the texts and answer questions with setNextAnswer, so no
// test ever waits on a modal dialog.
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

// A question with two answers, such as "Stop and quit" / "Cancel": a
// question-style alert whose caller goes on only once it is answered.
struct QuestionRequest {
  std::string message;          // the question itself
  std::string informativeText;  // the detail under it; may be empty
  std::string acceptText;       // the button that goes ahead
  std::string cancelText;       // the button that leaves things as they are
};

enum class QuestionAnswer { Accept, Cancel };

using QuestionHandler = std::function<QuestionAnswer(const QuestionRequest&)>;

// Asks and returns the answer. UI thread only (an answer cannot be waited
// for elsewhere without holding that thread). An answer queued with
// setNextAnswer is taken instead of asking the handler; the question is then
// written to the log, as it is when no handler is installed, and with neither
// the answer is Cancel, which leaves things as they are.
QuestionAnswer askQuestion(const QuestionRequest& request);

// Installs the handler (empty restores the log fallback). Thread-safe.
void setQuestionHandler(QuestionHandler handler);

// Tests: the next question is answered `answer` at once, without a dialog
// (in the manner of KeePassXC's MessageBox::setNextAnswer). A second call
// before a question replaces the first. Thread-safe.
void setNextAnswer(QuestionAnswer answer);

}  // namespace orbelle
