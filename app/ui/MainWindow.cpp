#include "app/ui/MainWindow.h"

#include <QCloseEvent>
#include <QLayout>

#include "ui_MainWindow.h"

namespace orbelle {

MainWindow::MainWindow(QWidget* parent)
    : QMainWindow(parent), ui(std::make_unique<Ui::MainWindow>()) {
  ui->setupUi(this);
  // The screens are laid out at fixed places for this size: a larger window
  // would only show grey space, a smaller one would cut off the controls.
  // The content view keeps the size the layout gives the window below its
  // menu bar, and the window follows it (menu bar included, whatever its
  // height in the style at hand).
  ui->contentView->setFixedSize(geometry().size() - QSize(0, ui->menubar->geometry().height()));
  layout()->setSizeConstraint(QLayout::SetFixedSize);
  // Quitting goes through the window's closing, so both ways out of the
  // application take the same termination steps.
  connect(ui->actionQuit, &QAction::triggered, this, &QWidget::close);
}

MainWindow::~MainWindow() = default;

QWidget* MainWindow::contentView() const { return ui->contentView; }

void MainWindow::closeEvent(QCloseEvent* event) {
  if (mayClose_ && !mayClose_()) {
    event->ignore();
    return;
  }
  emit closing();
  event->accept();
}

}  // namespace orbelle
