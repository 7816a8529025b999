/*
 * Runs a file dialog built from the panel's settings, unless a ScriptedOpenPanelResponder is
 * installed, which answers instead. Both the modal and modeless routes end in finish, which keeps
 * the path only on OK. The responder hands out its answers in the order they were queued and
 * records each panel's settings. With no answer left, it cancels.
 */
#include "platform/appkit/OpenPanel.h"

#include "platform/appkit/WindowController.h"
#include "platform/dispatch/DispatchQueue.h"

#include <QFileDialog>

namespace platform {

OpenPanel::OpenPanel() = default;

OpenPanel::~OpenPanel() = default;

void OpenPanel::prepareDialog()
{
    // Each run builds a fresh dialog with no parent, destroying the previous one.
    m_dialog = std::make_unique<QFileDialog>(nullptr, m_message, m_directory);
    // Folders alone are offered only when folders may be chosen and files may not; any other mix,
    // including neither, picks one existing file.
    m_dialog->setFileMode(m_canChooseDirectories && !m_canChooseFiles ? QFileDialog::Directory : QFileDialog::ExistingFile);
    m_dialog->setOption(QFileDialog::ShowDirsOnly, m_canChooseDirectories && !m_canChooseFiles);
    if (!m_prompt.isEmpty())
        m_dialog->setLabelText(QFileDialog::Accept, m_prompt);
}

void OpenPanel::finish(int response, const QString &path)
{
    // Any response other than OK clears the path.
    m_path = response == NSModalResponseOK ? path : QString();
}

int OpenPanel::runModal()
{
    if (ScriptedOpenPanelResponder *const responder = ScriptedOpenPanelResponder::current()) {
        const ScriptedOpenPanelResponder::Answer answer = responder->answer(*this);
        finish(answer.response, answer.path);
        return answer.response;
    }
    prepareDialog();
    // An accepted dialog with nothing selected counts as cancelled.
    const bool accepted = m_dialog->exec() == QDialog::Accepted && !m_dialog->selectedFiles().isEmpty();
    finish(accepted ? NSModalResponseOK : NSModalResponseCancel, accepted ? m_dialog->selectedFiles().first() : QString());
    return accepted ? NSModalResponseOK : NSModalResponseCancel;
}

void OpenPanel::begin(CompletionHandler handler)
{
    if (ScriptedOpenPanelResponder *const responder = ScriptedOpenPanelResponder::current()) {
        const ScriptedOpenPanelResponder::Answer answer = responder->answer(*this);
        // The answer is taken now but delivered from the main queue, so the handler runs after
        // begin returns. It captures this.
        DispatchQueue::main()->async([this, answer, handler = std::move(handler)] {
            finish(answer.response, answer.path);
            handler(answer.response);
        });
        return;
    }
    prepareDialog();
    // The dialog is the connection's context, so the connection goes with the dialog when a later
    // run replaces it.
    QObject::connect(m_dialog.get(), &QDialog::finished, m_dialog.get(), [this, handler = std::move(handler)](int result) {
        const bool accepted = result == QDialog::Accepted && !m_dialog->selectedFiles().isEmpty();
        finish(accepted ? NSModalResponseOK : NSModalResponseCancel, accepted ? m_dialog->selectedFiles().first() : QString());
        handler(accepted ? NSModalResponseOK : NSModalResponseCancel);
    });
    m_dialog->open();
}

ScriptedOpenPanelResponder::ScriptedOpenPanelResponder(QList<Answer> answers)
    : m_answers(answers.begin(), answers.end())
{
}

ScriptedOpenPanelResponder::Answer ScriptedOpenPanelResponder::answer(const OpenPanel &panel)
{
    // Recorded before answering, so panels that are cancelled for lack of an answer appear too.
    m_recordedPanels.append({panel.directory(), panel.prompt(), panel.message(), panel.canChooseFiles(),
                             panel.canChooseDirectories()});
    if (m_answers.empty())
        return {NSModalResponseCancel, QString()};
    const Answer answer = m_answers.front();
    m_answers.pop_front();
    return answer;
}

} // namespace platform
