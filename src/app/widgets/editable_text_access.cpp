#include "app/widgets/editable_text_access.h"

#include <QAccessible>
#include <QCoreApplication>
#include <QAccessibleObject>
#include <QQuickWindow>
#include <QSet>

namespace vantrel {

namespace {

// The fields taken, on the GUI thread only (as are the accessibility queries).
QSet<const QObject *> &targets()
{
    static QSet<const QObject *> set;
    return set;
}

// The attached Accessible object of `item`, where QML (or the control itself) made one: it
// holds the name and description, and it is what makes Qt Quick expose an item at all.
QObject *accessibleAttached(const QQuickItem *item)
{
    for (QObject *child : item->children())
        if (qstrcmp(child->metaObject()->className(), "QQuickAccessibleAttached") == 0) return child;
    return nullptr;
}

class FieldAccessible : public QAccessibleObject,
                        public QAccessibleTextInterface,
                        public QAccessibleEditableTextInterface,
                        public QAccessibleActionInterface
{
public:
    explicit FieldAccessible(QQuickItem *item)
        : QAccessibleObject(item)
    {
    }

    QQuickItem *item() const { return static_cast<QQuickItem *>(object()); }

    void *interface_cast(QAccessible::InterfaceType type) override
    {
        switch (type) {
        case QAccessible::TextInterface:
            return static_cast<QAccessibleTextInterface *>(this);
        case QAccessible::EditableTextInterface:
            return static_cast<QAccessibleEditableTextInterface *>(this);
        case QAccessible::ActionInterface:
            return static_cast<QAccessibleActionInterface *>(this);
        default:
            return QAccessibleObject::interface_cast(type);
        }
    }

    QWindow *window() const override { return item()->window(); }

    // The nearest exposed item above, as Qt Quick finds it for its own items; the window above
    // the window's content item.
    QAccessibleInterface *parent() const override
    {
        QQuickWindow *window = item()->window();
        for (QQuickItem *up = item()->parentItem(); up; up = up->parentItem()) {
            if (window && up == window->contentItem()) return QAccessible::queryAccessibleInterface(window);
            if (accessibleAttached(up)) return QAccessible::queryAccessibleInterface(up);
        }
        return window ? QAccessible::queryAccessibleInterface(window) : nullptr;
    }

    QAccessibleInterface *child(int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface *) const override { return -1; }
    QAccessibleInterface *childAt(int, int) const override { return nullptr; }
    QAccessible::Role role() const override { return QAccessible::EditableText; }

    QRect rect() const override
    {
        const QQuickItem *field = item();
        if (!field->window()) return {};
        const QPoint scene = field->mapToScene(QPointF(0, 0)).toPoint();
        return QRect(field->window()->mapToGlobal(scene), QSize(int(field->width()), int(field->height())));
    }

    QAccessible::State state() const override
    {
        const QQuickItem *field = item();
        QAccessible::State state;
        const bool readOnly = field->property("readOnly").toBool();
        state.focusable = true;
        state.focused = field->hasActiveFocus();
        state.editable = !readOnly;
        state.readOnly = readOnly;
        state.selectableText = true;
        state.disabled = !field->isEnabled();
        state.passwordEdit = field->property("echoMode").toInt() != 0;
        const QQuickWindow *window = field->window();
        if (!window || !window->isVisible() || !field->isVisible() || qFuzzyIsNull(field->opacity()))
            state.invisible = true;
        else if (!QRect(QPoint(0, 0), window->size()).intersects(
                     QRect(field->mapToScene(QPointF(0, 0)).toPoint(), field->size().toSize())))
            state.offscreen = true;
        return state;
    }

    QString text(QAccessible::Text kind) const override
    {
        const QObject *attached = accessibleAttached(item());
        switch (kind) {
        case QAccessible::Name:
            return attached ? attached->property("name").toString() : QString();
        case QAccessible::Description:
            return attached ? attached->property("description").toString() : QString();
        case QAccessible::Value:
            return fieldText();
        default:
            return {};
        }
    }

    // A value set by a tool is typed over the whole text.
    void setText(QAccessible::Text kind, const QString &text) override
    {
        if (kind == QAccessible::Value) replaceText(0, characterCount(), text);
    }

    // --- the text, read -----------------------------------------------------------------

    QString fieldText() const { return item()->property("text").toString(); }

    void selection(int selectionIndex, int *startOffset, int *endOffset) const override
    {
        *startOffset = *endOffset = 0;
        if (selectionIndex != 0) return;
        *startOffset = item()->property("selectionStart").toInt();
        *endOffset = item()->property("selectionEnd").toInt();
    }

    int selectionCount() const override
    {
        return item()->property("selectionStart").toInt() != item()->property("selectionEnd").toInt() ? 1 : 0;
    }

    void addSelection(int startOffset, int endOffset) override { select(startOffset, endOffset); }
    void removeSelection(int) override { select(cursorPosition(), cursorPosition()); }
    void setSelection(int, int startOffset, int endOffset) override { select(startOffset, endOffset); }
    int cursorPosition() const override { return item()->property("cursorPosition").toInt(); }
    void setCursorPosition(int position) override
    {
        item()->setProperty("cursorPosition", qBound(0, position, characterCount()));
    }
    QString text(int startOffset, int endOffset) const override
    {
        return fieldText().mid(startOffset, endOffset - startOffset);
    }
    int characterCount() const override { return int(fieldText().size()); }

    QRect characterRect(int offset) const override
    {
        QRectF local;
        QMetaObject::invokeMethod(item(), "positionToRectangle", Q_RETURN_ARG(QRectF, local), Q_ARG(int, offset));
        if (!item()->window()) return {};
        const QRectF scene = item()->mapRectToScene(local);
        return QRect(item()->window()->mapToGlobal(scene.topLeft().toPoint()), scene.size().toSize());
    }

    int offsetAtPoint(const QPoint &point) const override
    {
        if (!item()->window()) return -1;
        const QPointF local = item()->mapFromScene(item()->window()->mapFromGlobal(point));
        int offset = -1;
        QMetaObject::invokeMethod(
            item(), "positionAt", Q_RETURN_ARG(int, offset), Q_ARG(qreal, local.x()), Q_ARG(qreal, local.y()));
        return offset;
    }

    void scrollToSubstring(int, int endIndex) override { setCursorPosition(endIndex); }

    QString attributes(int offset, int *startOffset, int *endOffset) const override
    {
        *startOffset = *endOffset = offset;
        return {};
    }

    // --- the text, edited through the field ---------------------------------------------

    void deleteText(int startOffset, int endOffset) override
    {
        QMetaObject::invokeMethod(item(), "remove", Q_ARG(int, startOffset), Q_ARG(int, endOffset));
    }

    void insertText(int offset, const QString &text) override
    {
        QMetaObject::invokeMethod(item(), "insert", Q_ARG(int, offset), Q_ARG(QString, text));
    }

    void replaceText(int startOffset, int endOffset, const QString &text) override
    {
        // One edit, so that a text the validator refuses leaves the old one in place.
        const QString before = fieldText();
        QString after = before;
        after.replace(startOffset, endOffset - startOffset, text);
        deleteText(0, characterCount());
        insertText(0, after);
        if (fieldText() != after) {
            deleteText(0, characterCount());
            insertText(0, before);
        }
    }

    // --- actions ------------------------------------------------------------------------

    QStringList actionNames() const override { return {setFocusAction()}; }
    void doAction(const QString &actionName) override
    {
        if (actionName == setFocusAction()) item()->forceActiveFocus(Qt::OtherFocusReason);
    }
    QStringList keyBindingsForAction(const QString &) const override { return {}; }

private:
    void select(int start, int end)
    {
        QMetaObject::invokeMethod(item(), "select", Q_ARG(int, start), Q_ARG(int, end));
    }
};

QAccessibleInterface *fieldFactory(const QString &, QObject *object)
{
    if (!targets().contains(object)) return nullptr;
    return new FieldAccessible(static_cast<QQuickItem *>(object));
}

// Before Qt Quick's own factory, which answers for every exposed item: factories are asked in
// the order they came.
void installFieldFactory()
{
    QAccessible::installFactory(fieldFactory);
}

} // namespace

Q_COREAPP_STARTUP_FUNCTION(installFieldFactory)

EditableTextAccess::EditableTextAccess(QObject *parent)
    : QObject(parent)
{
}

EditableTextAccess::~EditableTextAccess()
{
    if (m_target) targets().remove(m_target);
}

void EditableTextAccess::setTarget(QQuickItem *target)
{
    if (m_target == target) return;
    if (m_target) targets().remove(m_target);
    m_target = target;
    if (target) {
        targets().insert(target);
        // Gone with the field, so that an object made later at the same address is not taken.
        connect(target, &QObject::destroyed, this, [](QObject *field) { targets().remove(field); });
        // Qt Quick may have made the field's interface already, as the field came: that one goes,
        // so that the next question gets the one that edits.
        QAccessibleInterface *made = QAccessible::queryAccessibleInterface(target);
        if (made && !dynamic_cast<FieldAccessible *>(made)) QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(made));
    }
    Q_EMIT targetChanged();
}

} // namespace vantrel
