#include "app/ui/MainWindow.h"

#include <QCloseEvent>

#include "ui_MainWindow.h"

namespace orbelle {

MainWindow::MainWindow(QWidget* parent) : QMainWindow(parent), ui(std::make_unique<Ui::MainWindow>()) {
  ui->setupUi(this);
  // Quitting goes through the window's closing, so both ways out of the
  // application take the same termination steps.
  connect(ui->actionQuit, &QAction::triggered, this, &QWidget::close);
}

MainWindow::~MainWindow() = default;

QWidget* MainWindow::contentView() const { return ui->contentView; }

void MainWindow::closeEvent(QCloseEvent* event) {
  emit closing();
  event->accept();
}

}  // namespace orbelle
