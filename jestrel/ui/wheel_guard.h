#pragma once

#include <QObject>

class QWidget;

namespace jestrel::ui {

// Drop-down and spin boxes under `root` take the mouse wheel only once they have
// the keyboard focus. Otherwise the wheel scrolls the page around them: on a
// scrolling tab a wheel notch over a drop-down would silently change a setting
// (an image model, a posting time) that the next save then stores.
void guard_wheel(QWidget* root);

// The filter behind guard_wheel; one is shared by every guarded control.
class WheelGuard : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
};

}  // namespace jestrel::ui
