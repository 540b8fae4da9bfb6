/*
 * Supplies the shell with simple screens: each factory builds a fresh widget, filled completely in
 * its constructor, so initView has nothing left to do.
 */
#include "support/PlaceholderScreens.h"

#include <QLabel>
#include <QVBoxLayout>

namespace orbelle {
namespace {

class PlaceholderScreen : public ScreenController {
 public:
  PlaceholderScreen(const QString& name, const QString& text, QSize size) {
    setObjectName(name);
    resize(size);
    auto* layout = new QVBoxLayout(this);
    auto* label = new QLabel(text, this);
    label->setAlignment(Qt::AlignCenter);
    layout->addWidget(label);
  }
  void initView() override {}
};

}  // namespace

// The two lambdas fill ScreenFactory by position, sign-in first and capture second, so their order
// must follow its members.
ScreenFactory placeholderScreens() {
  return {
      [] {
        return std::make_unique<PlaceholderScreen>("LoginViewController", "Sign-in",
                                                   QSize(1000, 700));
      },
      [] {
        return std::make_unique<PlaceholderScreen>("CaptureViewController", "Capture",
                                                   QSize(1000, 700));
      },
  };
}

}  // namespace orbelle
