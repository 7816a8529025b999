#include "app/HMWorkspaceFileRevealer.h"

#include "app/HMMainWindowController.h"
#include "foundation/GlobalVariables.h"
#include "platform/appkit/Alert.h"
#include "platform/appkit/Workspace.h"
#include "platform/foundation/ConsoleLog.h"

#include <QClipboard>
#include <QGuiApplication>

#include <memory>

void HMWorkspaceFileRevealer::revealFile(const QString &path)
{
    if (!platform::Workspace::sharedWorkspace().selectFile(path, QString()))
        platform::consoleLog(QStringLiteral("%1: the file manager could not be asked to show it").arg(path));
    // A desktop without a file manager shows nothing for the request above, and a request handed to
    // xdg-open cannot tell: the notice says where the file is, and copies the path when asked.
    tellWhereSaved(path);
}

void HMWorkspaceFileRevealer::tellWhereSaved(const QString &path)
{
    auto alert = std::make_shared<platform::Alert>();
    alert->setMessageText(QStringLiteral("The support logs were saved."));
    alert->setInformativeText(path);
    alert->addButtonWithTitle(QStringLiteral("OK"));
    alert->addButtonWithTitle(QStringLiteral("Copy Path"));
    const std::shared_ptr<HMMainWindowController> mainWindow = GlobalVariables::getMainWindowController();
    QWidget *const parent = mainWindow && mainWindow->isWindowLoaded() && mainWindow->window()->isVisible()
                                ? mainWindow->window()
                                : nullptr;
    // The alert keeps itself until its answer has run.
    auto keep = std::make_shared<std::shared_ptr<platform::Alert>>(alert);
    alert->beginSheetModalForWindow(parent, [keep, path](int returnCode) {
        if (returnCode == platform::NSAlertSecondButtonReturn)
            QGuiApplication::clipboard()->setText(path);
        platform::consoleLog(QStringLiteral("Support logs saved as %1").arg(path));
        // Released after the handler: the alert's own signal is still being delivered.
        QMetaObject::invokeMethod(QCoreApplication::instance(), [held = std::move(*keep)] {}, Qt::QueuedConnection);
    });
}
