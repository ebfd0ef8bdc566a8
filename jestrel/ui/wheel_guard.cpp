#include "jestrel/ui/wheel_guard.h"

#include <QAbstractSpinBox>
#include <QComboBox>
#include <QEvent>
#include <QWidget>

namespace jestrel::ui {

bool WheelGuard::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() != QEvent::Wheel) return false;
    auto* widget = qobject_cast<QWidget*>(watched);
    if (!widget || widget->hasFocus()) return false;
    // Unhandled: the application hands the wheel on to the parent, which scrolls.
    event->ignore();
    return true;
}

void guard_wheel(QWidget* root) {
    auto* guard = new WheelGuard(root);
    auto protect = [guard](QWidget* control) {
        // A click or Tab gives the focus; hovering with the wheel does not.
        control->setFocusPolicy(Qt::StrongFocus);
        control->installEventFilter(guard);
    };
    for (QComboBox* box : root->findChildren<QComboBox*>()) protect(box);
    for (QAbstractSpinBox* box : root->findChildren<QAbstractSpinBox*>()) protect(box);
}

}  // namespace jestrel::ui
