#pragma once
// The one application window: a menu with Quit (Ctrl+Q) and a content view
// that holds the current screen. Its size is the one its layout was made
// for; the user cannot resize it.

#include <QMainWindow>

#include <functional>
#include <memory>

namespace Ui {
class MainWindow;
}

namespace orbelle {

class MainWindow : public QMainWindow {
  Q_OBJECT

 public:
  explicit MainWindow(QWidget* parent = nullptr);
  ~MainWindow() override;

  // Where the screens' views go, each at (0, 0) in its own size.
  QWidget* contentView() const;

  // Asked before the window closes (its close button, Quit, Ctrl+Q): false
  // keeps the window open and the application running. None: always closes.
  void setCloseGuard(std::function<bool()> mayClose) { mayClose_ = std::move(mayClose); }

 signals:
  // The window is closing, by its close button or by Quit: the application
  // is about to end.
  void closing();

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  std::unique_ptr<Ui::MainWindow> ui;
  std::function<bool()> mayClose_;
};

}  // namespace orbelle
