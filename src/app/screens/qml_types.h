#pragma once

#include "app/screens/home_models.h"
#include "app/state/pairing_models.h"

#include <QQmlEngine>

// The view models of the landing and pairing screens as QML types.
namespace vantrel::qml {

struct DeviceFactsForeign
{
    Q_GADGET
    QML_FOREIGN(vantrel::DeviceFacts)
    QML_NAMED_ELEMENT(Device)
    QML_SINGLETON
public:
    static DeviceFacts *create(QQmlEngine *, QJSEngine *) { return new DeviceFacts; }
};

struct IndexCenterPaneStateForeign
{
    Q_GADGET
    QML_FOREIGN(vantrel::IndexCenterPaneState)
    QML_NAMED_ELEMENT(IndexCenterPaneState)
};

struct CTPEnterCodeStateForeign
{
    Q_GADGET
    QML_FOREIGN(vantrel::CTPEnterCodeState)
    QML_NAMED_ELEMENT(CTPEnterCodeState)
};

struct ScanScreenStateForeign
{
    Q_GADGET
    QML_FOREIGN(vantrel::ScanScreenState)
    QML_NAMED_ELEMENT(ScanScreenState)
};

struct HomeFunctionsForeign
{
    Q_GADGET
    QML_FOREIGN(vantrel::HomeFunctions)
    QML_NAMED_ELEMENT(HomeFunctions)
    QML_SINGLETON
public:
    static HomeFunctions *create(QQmlEngine *, QJSEngine *) { return new HomeFunctions; }
};

struct FileSystemPaneStateForeign
{
    Q_GADGET
    QML_FOREIGN(vantrel::FileSystemPaneState)
    QML_NAMED_ELEMENT(FileSystemPaneState)
};

struct NewFolderStateForeign
{
    Q_GADGET
    QML_FOREIGN(vantrel::NewFolderState)
    QML_NAMED_ELEMENT(NewFolderState)
};

struct DeleteFilesStateForeign
{
    Q_GADGET
    QML_FOREIGN(vantrel::DeleteFilesState)
    QML_NAMED_ELEMENT(DeleteFilesState)
};

} // namespace vantrel::qml
