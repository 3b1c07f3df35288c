#pragma once

#include <QImage>
#include <QQuickPaintedItem>
#include <QString>

namespace vantrel {

// Draws its text as a QR code: automatic version, error correction level L, UTF-8, square
// black modules on a transparent background inside a four-module quiet zone, as large as
// whole pixels per module allow, centred.
class QrCodeItem : public QQuickPaintedItem
{
    Q_OBJECT
    QML_NAMED_ELEMENT(QrCodeImage)
    Q_PROPERTY(QString text READ text WRITE setText NOTIFY textChanged)

public:
    explicit QrCodeItem(QQuickItem *parent = nullptr);

    QString text() const { return m_text; }
    void setText(const QString &text);
    void paint(QPainter *painter) override;

Q_SIGNALS:
    void textChanged();

private:
    QString m_text;
};

// The text of the first QR code found in the picture, or an empty text.
QString decodeQrImage(const QImage &image);

} // namespace vantrel
