/*
 * Gives screen readers custom accessible objects for four kinds of widget: the main window, marked
 * drop-downs, tool bars and progress bars. Qt asks Factory for an interface for each widget it
 * exposes. Factory chooses by class name and, for a combo box, by the marker property that
 * MarkNamedComboBox sets. For anything else it returns null, so Qt uses its own interface.
 * InstallAccessibleObjects registers the factory once, and later calls do nothing. Each interface
 * wraps its widget and reads its name, value, state and children from the widget's current state
 * on every call.
 */
#include "WindowAccessibility.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QAbstractItemView>
#include <QComboBox>
#include <QProgressBar>
#include <QToolBar>
#include <QWidget>

namespace winaccess {
namespace {

// Dynamic property name that MarkNamedComboBox sets and Factory reads; only a combo box with it
// set to true gets the named interface.
const char* const NamedComboProperty = "tonvaleNamedComboBox";

// The top-level window: a frame whose name is its title.
class TWindowAccessible : public QAccessibleWidget {
public:
    explicit TWindowAccessible(QWidget* window) : QAccessibleWidget(window, QAccessible::Window) {}
    QString text(QAccessible::Text t) const override {
        // The window title is used only when no accessible name is set, so an explicit accessible
        // name still wins.
        if (t == QAccessible::Name && widget()->accessibleName().isEmpty())
            return widget()->windowTitle();
        return QAccessibleWidget::text(t);
    }
};

// A drop-down named by its accessible name, its current item as its value, its list as
// its one child; Press and ShowMenu open the list.
class TNamedComboAccessible : public QAccessibleWidget {
public:
    explicit TNamedComboAccessible(QComboBox* combo)
        : QAccessibleWidget(combo, QAccessible::ComboBox) {}
    QComboBox* Combo() const { return static_cast<QComboBox*>(widget()); }

    // The name comes only from the accessible name, with no fallback, so an unmarked name of ""
    // stays empty; the value is the current item's text.
    QString text(QAccessible::Text t) const override {
        switch (t) {
        case QAccessible::Name:
            return Combo()->accessibleName();
        case QAccessible::Value:
            return Combo()->currentText();
        default:
            return QAccessibleWidget::text(t);
        }
    }
    // childCount, child and indexOfChild all test for the popup view the same way, so they agree:
    // one child at index 0 when a view exists, none otherwise.
    int childCount() const override { return Combo()->view() ? 1 : 0; }
    QAccessibleInterface* child(int index) const override {
        return index == 0 && Combo()->view()
                   ? QAccessible::queryAccessibleInterface(Combo()->view())
                   : nullptr;
    }
    int indexOfChild(const QAccessibleInterface* child) const override {
        // A null child, or one wrapping any object other than the view, gives -1.
        return child && child->object() == Combo()->view() ? 0 : -1;
    }
    // Expanded and collapsed are always opposites, both taken from whether the popup list is
    // visible; a combo without a view reports collapsed.
    QAccessible::State state() const override {
        QAccessible::State s = QAccessibleWidget::state();
        s.expandable = true;
        const bool open = Combo()->view() && Combo()->view()->isVisible();
        s.expanded = open;
        s.collapsed = !open;
        return s;
    }
    QStringList actionNames() const override {
        return {QAccessibleActionInterface::showMenuAction(),
                QAccessibleActionInterface::pressAction()};
    }
    // Both listed actions open the popup; any other name does nothing.
    void doAction(const QString& name) override {
        if (name == QAccessibleActionInterface::showMenuAction() ||
            name == QAccessibleActionInterface::pressAction())
            Combo()->showPopup();
    }
    // No key binding is reported for either action.
    QStringList keyBindingsForAction(const QString&) const override { return {}; }
};

// A tool bar whose children are the buttons it shows.
class TToolBarAccessible : public QAccessibleWidget {
public:
    explicit TToolBarAccessible(QToolBar* bar) : QAccessibleWidget(bar, QAccessible::ToolBar) {}
    // The list is rebuilt on every call from direct children only. It leaves out separate windows,
    // children hidden relative to the bar and children of empty size, so indices follow the bar's
    // current layout.
    QList<QWidget*> Shown() const {
        QList<QWidget*> shown;
        for (QWidget* child : widget()->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
            if (!child->isWindow() && child->isVisibleTo(widget()) && !child->size().isEmpty())
                shown << child;
        return shown;
    }
    int childCount() const override { return static_cast<int>(Shown().size()); }
    QAccessibleInterface* child(int index) const override {
        const QList<QWidget*> shown = Shown();
        return index >= 0 && index < shown.size()
                   ? QAccessible::queryAccessibleInterface(shown[index])
                   : nullptr;
    }
    int indexOfChild(const QAccessibleInterface* child) const override {
        // A child that wraps a non-widget object casts to null, which indexOf does not find, so
        // the result is -1.
        return child ? static_cast<int>(Shown().indexOf(qobject_cast<QWidget*>(child->object())))
                     : -1;
    }
};

// A progress bar read, not set: its percent is its value text.
class TProgressAccessible : public QAccessibleWidget {
public:
    explicit TProgressAccessible(QProgressBar* bar)
        : QAccessibleWidget(bar, QAccessible::ProgressBar) {}
    QString text(QAccessible::Text t) const override {
        if (t == QAccessible::Value) {
            const auto* bar = static_cast<const QProgressBar*>(widget());
            const int span = bar->maximum() - bar->minimum();
            // Example: minimum 0, maximum 200, value 50 gives a span of 200 and 50*100/200 = 25,
            // so "25%"; division truncates, and a span of zero or less gives "0%".
            const int percent = span > 0 ? (bar->value() - bar->minimum()) * 100 / span : 0;
            return QStringLiteral("%1%").arg(percent);
        }
        return QAccessibleWidget::text(t);
    }
};

// The checks run in this order and each one returns at once; a QComboBox without the marker falls
// through to null.
QAccessibleInterface* Factory(const QString& className, QObject* object) {
    QWidget* widget = qobject_cast<QWidget*>(object);
    if (!widget)
        return nullptr;
    if (className == QLatin1String("TfrmMain"))
        return new TWindowAccessible(widget);
    if (className == QLatin1String("QComboBox") && object->property(NamedComboProperty).toBool())
        return new TNamedComboAccessible(static_cast<QComboBox*>(widget));
    if (className == QLatin1String("QToolBar"))
        return new TToolBarAccessible(static_cast<QToolBar*>(widget));
    if (className == QLatin1String("QProgressBar"))
        return new TProgressAccessible(static_cast<QProgressBar*>(widget));
    return nullptr;
}

} // namespace

void InstallAccessibleObjects() {
    // The static initializer runs exactly once, and the comma operator registers the factory and
    // then yields true, so repeated calls do not install it again.
    static const bool installed = (QAccessible::installFactory(&Factory), true);
    (void)installed;
}

void MarkNamedComboBox(QComboBox* combo) {
    // Only takes effect for an object whose class name Factory sees as QComboBox.
    combo->setProperty(NamedComboProperty, true);
}

} // namespace winaccess
