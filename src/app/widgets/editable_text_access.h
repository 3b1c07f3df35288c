#pragma once

#include <QObject>
#include <QPointer>
#include <QQmlEngine>
#include <QQuickItem>

namespace vantrel {

// Lets a screen reader, or any assistive tool, type into a text field. Qt Quick 6.4 gives a
// field an accessible text but no editable text, so a tool could read a code field but not fill
// it. Declared inside a TextField or TextInput (`EditableTextAccess { target: field }`), it gives
// that field an accessible interface that also edits. Every edit goes through the field itself,
// so its validator, its maximum length and its change signals apply as to typed text.
//
// The interface is the field's from the moment the target is set: set it where the field is
// declared, before a tool first asks for the field. The field stays owned by QML; the interface
// lives in Qt's accessibility cache and is dropped with the field.
class EditableTextAccess : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QQuickItem *target READ target WRITE setTarget NOTIFY targetChanged)

public:
    explicit EditableTextAccess(QObject *parent = nullptr);
    ~EditableTextAccess() override;

    QQuickItem *target() const { return m_target; }
    void setTarget(QQuickItem *target);

Q_SIGNALS:
    void targetChanged();

private:
    QPointer<QQuickItem> m_target;
};

} // namespace vantrel
