/*
 * Gives Qt's accessibility layer an interface for each widget of the program's window. A factory
 * maps each PictureControl by its role to a button or a notification interface, the progress bar
 * to one that also reports its value, and the widget named ProgramR8W to a plain window interface.
 * Any other object gets nullptr, which leaves it to Qt's other factories.
 * InstallWindowAccessibility registers that factory once.
 */
#include "ui/WindowAccessibility.h"

#include <QAccessibleWidget>

#include "ui/PictureControl.h"
#include "ui/ProgressBarControl.h"

namespace osdflash {
namespace {

class PictureButtonAccessible : public QAccessibleWidget {
 public:
  explicit PictureButtonAccessible(PictureControl* picture) : QAccessibleWidget(picture, QAccessible::Button) {}

  QStringList actionNames() const override { return QStringList{pressAction()} + QAccessibleWidget::actionNames(); }

  // A press action goes to the picture's Press; any other action name is left to the base class.
  void doAction(const QString& action) override {
    if (action == pressAction()) {
      static_cast<PictureControl*>(widget())->Press();
    } else {
      QAccessibleWidget::doAction(action);
    }
  }
};

// A notification is what a screen reader speaks when it comes into view;
// the status line's pictures come and go as the update moves on. Its
// description, the advice, is the picture's tooltip.
class StatusPictureAccessible : public QAccessibleWidget {
 public:
  explicit StatusPictureAccessible(PictureControl* picture) : QAccessibleWidget(picture, QAccessible::Notification) {}
};

class ProgressBarAccessible : public QAccessibleWidget, public QAccessibleValueInterface {
 public:
  explicit ProgressBarAccessible(ProgressBarControl* bar) : QAccessibleWidget(bar, QAccessible::ProgressBar) {}

  // Assistive tools reach the value methods only through interface_cast, so without this branch
  // the bar's value, minimum and maximum would stay unreachable despite the inheritance.
  void* interface_cast(QAccessible::InterfaceType type) override {
    if (type == QAccessible::ValueInterface) return static_cast<QAccessibleValueInterface*>(this);
    return QAccessibleWidget::interface_cast(type);
  }

  QString text(QAccessible::Text text) const override {
    // The value text is the raw value with a percent sign, whatever the range: a value of 42 reads
    // "42%".
    if (text == QAccessible::Value) return QStringLiteral("%1%").arg(Bar()->value());
    return QAccessibleWidget::text(text);
  }

  QVariant currentValue() const override { return Bar()->value(); }
  // The bar follows the update; nobody else moves it.
  void setCurrentValue(const QVariant&) override {}
  QVariant maximumValue() const override { return Bar()->maximum(); }
  QVariant minimumValue() const override { return Bar()->minimum(); }
  QVariant minimumStepSize() const override { return 1; }

 private:
  const ProgressBarControl* Bar() const { return static_cast<const ProgressBarControl*>(widget()); }
};

// The class name in the first parameter is unused; matching goes by qobject_cast alone.
QAccessibleInterface* WindowAccessible(const QString&, QObject* object) {
  if (auto* picture = qobject_cast<PictureControl*>(object)) {
    switch (picture->role()) {
      case PictureControl::Role::Button: return new PictureButtonAccessible(picture);
      case PictureControl::Role::Status: return new StatusPictureAccessible(picture);
      case PictureControl::Role::Picture: return nullptr;
    }
  }
  if (auto* bar = qobject_cast<ProgressBarControl*>(object)) return new ProgressBarAccessible(bar);
  // The program's window, named by its caption.
  if (auto* window = qobject_cast<QWidget*>(object); window && window->objectName() == QLatin1String("ProgramR8W")) {
    return new QAccessibleWidget(window, QAccessible::Window);
  }
  return nullptr;
}

}  // namespace

void InstallWindowAccessibility() {
  // A static local's initializer runs only once, also across threads, so later calls never
  // register the factory a second time.
  static const bool installed = [] {
    QAccessible::installFactory(WindowAccessible);
    return true;
  }();
  (void)installed;
}

}  // namespace osdflash
