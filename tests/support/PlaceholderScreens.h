#pragma once
// Two empty screens for tests and benchmarks that run the application shell
// without the real login or capture screen, or replace only one of them.

#include "app/ui/ScreenController.h"

namespace orbelle {

// A login screen and a capture screen, each a label of its name and nothing
// else; initView does nothing.
ScreenFactory placeholderScreens();

}  // namespace orbelle
