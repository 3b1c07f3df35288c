#include "app/screens/qr_scanner.h"

#include "app/widgets/qr_code_item.h"

#include <QCameraDevice>
#include <QMediaDevices>
#include <QVideoFrame>

namespace vantrel {

QrScanner::QrScanner(QObject *parent)
    : QObject(parent)
{
}

void QrScanner::setVideoSink(QVideoSink *sink)
{
    if (m_sink == sink) return;
    if (m_sink) disconnect(m_sink, nullptr, this, nullptr);
    m_sink = sink;
    if (sink) connect(sink, &QVideoSink::videoFrameChanged, this, &QrScanner::onFrame);
    Q_EMIT videoSinkChanged();
}

void QrScanner::setPaused(bool paused)
{
    if (m_paused == paused) return;
    m_paused = paused;
    Q_EMIT pausedChanged();
}

bool QrScanner::hasCamera()
{
    return !QMediaDevices::videoInputs().isEmpty();
}

void QrScanner::onFrame(const QVideoFrame &frame)
{
    if (m_paused || !frame.isValid()) return;
    if (m_sinceLast.isValid() && m_sinceLast.elapsed() < kFrameGapMs) return;
    m_sinceLast.start();
    const QString text = decodeQrImage(frame.toImage());
    if (!text.isEmpty()) Q_EMIT codeScanned(text);
}

} // namespace vantrel
