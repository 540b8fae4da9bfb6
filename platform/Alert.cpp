#include "platform/Alert.h"

#include <mutex>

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

}  // namespace orbelle
