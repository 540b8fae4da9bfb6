#include "platform/Alert.h"

#include <mutex>
#include <optional>
#include <utility>

#include "platform/Log.h"

namespace orbelle {
namespace {

std::mutex& handlerMutex() {
  static std::mutex m;
  return m;
}

AlertHandler& handler() {
  static AlertHandler h;
  return h;
}

QuestionHandler& questionHandler() {
  static QuestionHandler h;
  return h;
}

// Set by a test, taken by the next question.
std::optional<QuestionAnswer>& nextAnswer() {
  static std::optional<QuestionAnswer> answer;
  return answer;
}

}  // namespace

void showAlert(const AlertRequest& request) {
  AlertHandler h;
  {
    std::lock_guard lock(handlerMutex());
    h = handler();
  }
  // Called outside the mutex: a modal handler runs an event loop and may
  // itself raise another alert.
  if (h) {
    h(request);
  } else {
    logLine(request.informativeTextIsSecret ? request.message
                                            : request.message + " " + request.informativeText);
  }
}

void setAlertHandler(AlertHandler h) {
  std::lock_guard lock(handlerMutex());
  handler() = std::move(h);
}

QuestionAnswer askQuestion(const QuestionRequest& request) {
  QuestionHandler h;
  QuestionAnswer answer = QuestionAnswer::Cancel;
  bool queued = false;
  {
    std::lock_guard lock(handlerMutex());
    if (nextAnswer()) {
      answer = *std::exchange(nextAnswer(), std::nullopt);
      queued = true;
    } else {
      h = questionHandler();
    }
  }
  // As for alerts: a modal handler runs an event loop of its own.
  if (h) return h(request);
  logLine("Question: " + request.message + " " + request.informativeText + " [" +
          request.acceptText + " / " + request.cancelText + "] answered " +
          (answer == QuestionAnswer::Accept ? request.acceptText : request.cancelText) +
          (queued ? "" : " (no one to ask)"));
  return answer;
}

void setQuestionHandler(QuestionHandler h) {
  std::lock_guard lock(handlerMutex());
  questionHandler() = std::move(h);
}

void setNextAnswer(QuestionAnswer answer) {
  std::lock_guard lock(handlerMutex());
  nextAnswer() = answer;
}

}  // namespace orbelle
