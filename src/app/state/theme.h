#pragma once

#include <QColor>
#include <QObject>

namespace vantrel {

// The five colours that carry meaning on every screen, in the light and the dark look. The
// look follows the system's light or dark setting until a caller forces one.
class AppTheme : public QObject
{
    Q_OBJECT
    Q_PROPERTY(bool dark READ isDark WRITE setDark RESET followSystem NOTIFY changed)
    Q_PROPERTY(QColor primary READ primary NOTIFY changed)
    Q_PROPERTY(QColor background READ background NOTIFY changed)
    Q_PROPERTY(QColor foreground READ foreground NOTIFY changed)
    Q_PROPERTY(QColor destructive READ destructive NOTIFY changed)
    Q_PROPERTY(QColor success READ success NOTIFY changed)

public:
    struct Colors
    {
        QColor primary, background, foreground, destructive, success;
    };
    static const Colors &light();
    static const Colors &dark();

    explicit AppTheme(QObject *parent = nullptr);

    bool isDark() const { return m_dark; }
    // Forces one look; followSystem() returns to the system's choice.
    void setDark(bool dark);
    void followSystem();

    QColor primary() const { return colors().primary; }
    QColor background() const { return colors().background; }
    QColor foreground() const { return colors().foreground; }
    QColor destructive() const { return colors().destructive; }
    QColor success() const { return colors().success; }

Q_SIGNALS:
    void changed();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    const Colors &colors() const { return m_dark ? dark() : light(); }
    static bool systemIsDark();

    bool m_dark = false;
    bool m_forced = false;
};

} // namespace vantrel
