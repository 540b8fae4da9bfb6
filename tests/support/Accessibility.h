#pragma once
// The screens as screen readers and automation see them: through Qt's
// accessibility interface, not through the widgets' own methods.

#include <QAbstractButton>
#include <QAbstractSlider>
#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QComboBox>
#include <QLineEdit>
#include <QStringList>
#include <QWidget>

namespace orbelle::test {

// Asks for the "Toggle" action of `box`, as an assistive tool does. False
// when the box offers none.
inline bool toggleThroughAccessibility(QWidget* box) {
  QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(box);
  QAccessibleActionInterface* actions = accessible ? accessible->actionInterface() : nullptr;
  if (!actions || !actions->actionNames().contains(QAccessibleActionInterface::toggleAction())) {
    return false;
  }
  actions->doAction(QAccessibleActionInterface::toggleAction());
  return true;
}

// The object names of the controls under `root` (buttons, check boxes, menus,
// text fields, sliders) that have no accessible name of their own, or whose
// accessible interface answers no name.
inline QStringList controlsWithoutAccessibleName(QWidget* root) {
  QStringList unnamed;
  for (QWidget* widget : root->findChildren<QWidget*>()) {
    const bool control = qobject_cast<QAbstractButton*>(widget) ||
                         qobject_cast<QComboBox*>(widget) || qobject_cast<QLineEdit*>(widget) ||
                         qobject_cast<QAbstractSlider*>(widget);
    // Qt's own parts of a control (a menu's list, its scroll bars) are
    // named through the control.
    if (!control || widget->objectName().isEmpty() || widget->objectName().startsWith(u"qt_"))
      continue;
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(widget);
    if (widget->accessibleName().isEmpty() || !accessible ||
        accessible->text(QAccessible::Name).isEmpty()) {
      unnamed << widget->objectName();
    }
  }
  return unnamed;
}

}  // namespace orbelle::test
