// Launch at login through the XDG autostart folder, the link button and the image transformer.
#include "ShellTestSupport.h"

#include "app/HMHyperLinkButton.h"
#include "app/NSApplication+MXUtilities.h"
#include "app/RFImageToDataTransformer.h"
#include "foundation/QtPrinters.h"
#include "platform/appkit/Image.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace {

// Returns an empty array when the file cannot be opened, so a missing entry compares unequal to
// any expected content.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// ASSERT_TRUE in a void helper returns only from the helper, so the calling test continues after a
// failed open.
void writeEntry(const QString &folder, const QString &name, const QByteArray &exec)
{
    QDir().mkpath(folder);
    QFile file(QDir(folder).filePath(name));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // Name=Other marks these entries as belonging to some other program.
    file.write("[Desktop Entry]\nType=Application\nName=Other\nExec=" + exec + "\n");
}

class LaunchAtLogin : public testing::Test
{
protected:
    // Hidden files are included and the names are sorted, so a leftover dotfile would show up and
    // the order is stable.
    QStringList entryNames() const
    {
        return QDir(m_home.autostartFolder()).entryList(QDir::Files | QDir::Hidden, QDir::Name);
    }

    // The home is declared before the application, so the application is built with the redirected
    // variables and destroyed before the home restores them.
    TemporaryHome m_home;
    platform::Application m_application{QStringList{QStringLiteral("harrowmere")}};
};

TEST_F(LaunchAtLogin, SwitchingOnTwiceLeavesOneEntryAndRemovesOtherCopies)
{
    // An entry for a different copy of the program. It does not count as launching at login, yet
    // switching on is expected to remove it, while the unrelated mail entry stays.
    writeEntry(m_home.autostartFolder(), QStringLiteral("old-harrowmere.desktop"), "\"/opt/Harrowmere 1.0/harrowmere\" --x");
    writeEntry(m_home.autostartFolder(), QStringLiteral("mail.desktop"), "/usr/bin/mail-client");
    EXPECT_FALSE(launchAtLogin(m_application));

    setLaunchAtLogin(m_application, true);
    // Switching on a second time must still leave one entry, not two.
    setLaunchAtLogin(m_application, true);
    EXPECT_TRUE(launchAtLogin(m_application));
    EXPECT_EQ(entryNames(), (QStringList{"com.harrowmere.Harrowmere.desktop", "mail.desktop"}));
    // The expected Exec line uses the canonical path, with symlinks resolved, and quotes both the
    // program and its argument.
    const QString program = QFileInfo(QCoreApplication::applicationFilePath()).canonicalFilePath();
    EXPECT_EQ(readFile(m_home.autostartFolder() + QStringLiteral("/com.harrowmere.Harrowmere.desktop")),
              QStringLiteral("[Desktop Entry]\nType=Application\nName=Harrowmere\nExec=\"%1\" \"--launched-at-login\"\n"
                             "Icon=com.harrowmere.Harrowmere\nTerminal=false\nX-GNOME-Autostart-enabled=true\n")
                  .arg(program)
                  .toUtf8());
    const std::optional<platform::LoginItem> item = loginItem(m_application);
    ASSERT_TRUE(item.has_value());
    EXPECT_EQ(item->programPath, program);

    // Switching off removes only this program's entry, and doing it again with no entry left
    // changes nothing.
    setLaunchAtLogin(m_application, false);
    EXPECT_FALSE(launchAtLogin(m_application));
    EXPECT_EQ(entryNames(), QStringList{"mail.desktop"});
    setLaunchAtLogin(m_application, false);
    EXPECT_EQ(entryNames(), QStringList{"mail.desktop"});
}

TEST_F(LaunchAtLogin, EntriesThatAreNotPlainDesktopFilesAreNotOurs)
{
    const QString program = QCoreApplication::applicationFilePath();
    // The Exec line names this program, but its opening quote is never closed.
    writeEntry(m_home.autostartFolder(), QStringLiteral("broken.desktop"), "\"" + program.toUtf8());
    writeEntry(m_home.autostartFolder(), QStringLiteral("notes.txt"), program.toUtf8());
    writeEntry(m_home.path(), QStringLiteral("elsewhere.desktop"), program.toUtf8());
    // A symlink to a desktop entry outside the folder whose Exec does name this program; it is
    // still expected not to count.
    QFile::link(m_home.path() + QStringLiteral("/elsewhere.desktop"), m_home.autostartFolder() + QStringLiteral("/link.desktop"));
    EXPECT_FALSE(launchAtLogin(m_application));

    struct Row { const char *exec; const char *program; };
    // The program is the first word unquoted, or the whole quoted text with spaces kept and a
    // backslash-escaped quote turned into a plain quote. An unterminated quote or an empty line
    // gives an empty string.
    const Row rows[] = {{"/usr/bin/a --flag", "/usr/bin/a"}, {"\"/opt/my app/b\" %U", "/opt/my app/b"},
                        {"\"/opt/q\\\"uote\"", "/opt/q\"uote"}, {"\"/unterminated", ""}, {"", ""}};
    for (const Row &row : rows)
        EXPECT_EQ(platform::LoginItems::programOfExecLine(QString::fromLatin1(row.exec)), QString::fromLatin1(row.program))
            << row.exec;
}

TEST(HyperLinkButton, ShowsItsTitleAsALinkAndOpensOnlyAnAddress)
{
    QList<QUrl> opened;
    // The opener captures the local list by reference, so it is cleared at the end of the test,
    // before the list goes away.
    platform::Workspace::sharedWorkspace().setOpener([&](platform::Workspace::RequestKind, const QUrl &url) {
        opened.append(url);
        return true;
    });
    HMHyperLinkButton button;
    button.setTitle(QStringLiteral("Support"));
    EXPECT_EQ(button.hyperlinkTitle(), QStringLiteral("Support"));
    EXPECT_EQ(button.text(), QStringLiteral("Support"));
    EXPECT_TRUE(button.styleSheet().contains(QStringLiteral("text-decoration: underline"))) << button.styleSheet().toStdString();
    // Blue where the theme's links are blue, and as light as they are in a dark theme.
    button.ensurePolished();
    EXPECT_EQ(button.palette().color(QPalette::ButtonText), QApplication::palette().color(QPalette::Link));
    EXPECT_TRUE(button.isFlat());
    EXPECT_EQ(button.cursor().shape(), Qt::PointingHandCursor);
    // With no address set, a click opens nothing.
    button.click();
    EXPECT_TRUE(opened.isEmpty());

    const QUrl address(QStringLiteral("https://www.harrowmere.com/support"));
    button.setHyperlinkUrl(address);
    // Setting the same address twice still gives exactly one request per click.
    button.setHyperlinkUrl(address);
    button.click();
    EXPECT_EQ(opened, QList<QUrl>{address});
    // An empty address clears the link, so this click adds nothing and the count stays at one.
    button.setHyperlinkUrl(QUrl());
    button.click();
    EXPECT_EQ(opened.size(), 1);
    platform::Workspace::sharedWorkspace().setOpener({});
}

TEST(ImageToDataTransformer, RoundTripsAnImageAndRefusesGarbage)
{
    const RFImageToDataTransformer transformer;
    EXPECT_TRUE(RFImageToDataTransformer::allowsReverseTransformation());
    EXPECT_EQ(RFImageToDataTransformer::transformedValueClass(), QMetaType::fromType<QByteArray>());
    const platform::Image image = platform::Image::imageNamed(QStringLiteral("sync-7.png"));
    ASSERT_FALSE(image.isNull());
    const QByteArray data = transformer.transformedValue(image);
    EXPECT_TRUE(data.startsWith("\x89PNG\r\n\x1a\n"));
    const platform::Image back = transformer.reverseTransformedValue(data);
    EXPECT_EQ(back.image().convertToFormat(QImage::Format_ARGB32), image.image().convertToFormat(QImage::Format_ARGB32));
    // Bytes that are not an image decode to a null image, and a null image encodes to empty data.
    EXPECT_TRUE(transformer.reverseTransformedValue("not an image").isNull());
    EXPECT_TRUE(transformer.transformedValue(platform::Image()).isEmpty());
    // A name that leads into a parent folder, or a name with no image, gives a null image.
    EXPECT_TRUE(platform::Image::imageNamed(QStringLiteral("../etc/passwd")).isNull());
    EXPECT_TRUE(platform::Image::imageNamed(QStringLiteral("missing.png")).isNull());
}

} // namespace
