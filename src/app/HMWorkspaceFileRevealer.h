#pragma once

#include "app/zip/HMFileRevealer.h"

// Reveals a file through the workspace: the desktop's file manager shows it selected, or opens its
// folder where no file manager answers; a notice on the main window (alone when the window is not
// shown) tells the file's path and copies it on request. Main thread only.
class HMWorkspaceFileRevealer final : public HMFileRevealer
{
public:
    void revealFile(const QString &path) override;

private:
    static void tellWhereSaved(const QString &path);
};
