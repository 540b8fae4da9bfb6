#include "app/ui/MessageBoxAlert.h"

#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QThread>

#include "platform/Alert.h"

namespace orbelle {

void installMessageBoxAlerts(QWidget* parent) {
  QPointer<QWidget> owner(parent);
  setAlertHandler([owner](const AlertRequest& request) {
    auto show = [owner, request] {
      QMessageBox box(QMessageBox::Warning, QApplication::applicationDisplayName(),
                      QString::fromStdString(request.message), QMessageBox::Ok, owner.data());
      box.setInformativeText(QString::fromStdString(request.informativeText));
      // What an alert says (an address to open by hand, a reason to look
      // up) can be selected and copied.
      for (QLabel* label : box.findChildren<QLabel*>()) {
        label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
      }
      box.exec();
    };
    if (QThread::currentThread() == qApp->thread()) {
      show();
    } else {
      // Alerts belong to the UI thread. One raised elsewhere is shown there
      // without holding its thread: a capture thread that waited here could
      // hold a lock the UI thread needs.
      QMetaObject::invokeMethod(qApp, show, Qt::QueuedConnection);
    }
  });
  setQuestionHandler([owner](const QuestionRequest& request) {
    // A question is asked only where its answer can be waited for.
    if (QThread::currentThread() != qApp->thread()) return QuestionAnswer::Cancel;
    QMessageBox box(QMessageBox::Question, QApplication::applicationDisplayName(),
                    QString::fromStdString(request.message), QMessageBox::NoButton, owner.data());
    box.setInformativeText(QString::fromStdString(request.informativeText));
    QPushButton* accept =
        box.addButton(QString::fromStdString(request.acceptText), QMessageBox::AcceptRole);
    QPushButton* cancel =
        box.addButton(QString::fromStdString(request.cancelText), QMessageBox::RejectRole);
    // Return and Escape both leave things as they are: going ahead takes a
    // deliberate choice.
    box.setDefaultButton(cancel);
    box.setEscapeButton(cancel);
    box.exec();
    return box.clickedButton() == accept ? QuestionAnswer::Accept : QuestionAnswer::Cancel;
  });
}

}  // namespace orbelle
