#pragma once

#include <QObject>
#include <QQmlEngine>
#include <QString>
#include <QUrl>

namespace vantrel {

// What the app says about itself: its version (the build's, the same the package carries)
// and who makes it, for the About screen and the splash.
class AppInfo : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(QString version READ version CONSTANT)
    Q_PROPERTY(QString makerName READ makerName CONSTANT)
    Q_PROPERTY(QUrl makerUrl READ makerUrl CONSTANT)

public:
    using QObject::QObject;

    static QString version() { return QStringLiteral(VANTREL_VERSION); }
    static QString makerName() { return QStringLiteral("Zephyrin"); }
    static QUrl makerUrl() { return QUrl(QStringLiteral("https://zephyrin.example/")); }
};

} // namespace vantrel
