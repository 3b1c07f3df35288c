#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QQmlEngine>
#include <QVideoSink>

namespace vantrel {

// The camera's QR reader: looks at the frames of a video sink a few times a second and
// reports each QR code it reads. While paused it reads nothing.
class QrScanner : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QVideoSink *videoSink READ videoSink WRITE setVideoSink NOTIFY videoSinkChanged)
    Q_PROPERTY(bool paused READ paused WRITE setPaused NOTIFY pausedChanged)
    Q_PROPERTY(bool hasCamera READ hasCamera CONSTANT)

public:
    explicit QrScanner(QObject *parent = nullptr);

    static constexpr int kFrameGapMs = 250; // decoding every frame would starve the event loop

    QVideoSink *videoSink() const { return m_sink; }
    void setVideoSink(QVideoSink *sink);
    bool paused() const { return m_paused; }
    void setPaused(bool paused);
    static bool hasCamera();

Q_SIGNALS:
    void videoSinkChanged();
    void pausedChanged();
    void codeScanned(const QString &text);

private:
    void onFrame(const QVideoFrame &frame);

    QPointer<QVideoSink> m_sink;
    QElapsedTimer m_sinceLast;
    bool m_paused = false;
};

} // namespace vantrel
