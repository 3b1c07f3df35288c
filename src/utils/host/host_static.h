#pragma once

#include <QCoroTask>
#include <QString>

namespace vantrel {

// The share-group questions the server asks, read from the state of `deviceData.context`.
class HostStatic
{
public:
    static bool isPartOfShareGroup(const QString &address);
    static bool shareGroupIsEmpty();
    // Drops the peer without telling it (it told us); true when the group is empty now.
    static QCoro::Task<bool> removeFromShareGroup(QString address);
};

} // namespace vantrel
