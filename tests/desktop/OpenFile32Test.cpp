/*
 * Checks the helpers of OpenFile32 by their results and by what they leave on disk or on a widget.
 * Calls that would reach the desktop or show a dialog receive a recording object as their last
 * argument, which notes the request and gives back a preset answer. The help-page tests point
 * TMPDIR at a temporary folder before the call, so the page is written there and goes away with
 * the folder. The path tests create real widgets and therefore need a running QApplication.
 */
#include "desktop/OpenFile32.h"
#include "desktop/ProgramResources.h"
#include "desktop/Desktop.h"
#include "desktop/FileDialog.h"
#include "resources/version.h"
#include "tests/support/TempFiles.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFontMetrics>
#include <QLabel>
#include <QTemporaryDir>
#include <QTextDocument>
#include <QWidget>

#include <limits>

namespace {

// Gives the same preset result to each request and keeps the paths in order, so a test sees how
// often it was asked.
class RecordingDesktop : public Desktop {
public:
    explicit RecordingDesktop(bool answer) : m_answer(answer) {}
    bool openFile(const QString& path) override
    {
        opened.append(path);
        return m_answer;
    }
    QStringList opened;

private:
    bool m_answer;
};

// Shows no window: it notes "open" or "save" with the title and filter, then returns the preset
// answer. The other arguments are ignored, so these tests would not notice a change in them.
class AnsweringDialogs : public FileDialog {
public:
    QString getOpenFileName(QWidget*, const QString& title, const QString&, const QString& filter,
                            const QString&, const QString&) override
    {
        calls.append("open " + title + " | " + filter);
        return answer;
    }
    QString getSaveFileName(QWidget*, const QString& title, const QString&, const QString& filter,
                            const QString&, const QString&) override
    {
        calls.append("save " + title + " | " + filter);
        return answer;
    }
    QString answer;
    QStringList calls;
};

// Points Qt's temp folder somewhere else for the length of a test.
class TempFolderOverride {
public:
    explicit TempFolderOverride(const QString& folder) : m_old(qgetenv("TMPDIR")), m_had(qEnvironmentVariableIsSet("TMPDIR"))
    {
        qputenv("TMPDIR", folder.toLocal8Bit());
    }
    ~TempFolderOverride()
    {
        // A variable that was set but empty must come back empty, not unset; the saved bytes alone
        // could not tell the two apart.
        if (m_had)
            qputenv("TMPDIR", m_old);
        else
            qunsetenv("TMPDIR");
    }

private:
    QByteArray m_old;
    bool m_had;
};

// A file that cannot be opened gives the same empty array as an empty file, so comparing two
// results proves something only when one is known to hold bytes.
QByteArray fileBytes(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The text a tooltip shows: Qt draws it as rich text when it looks like HTML.
QString shownToolTip(const QWidget& control)
{
    const QString tip = control.toolTip();
    QTextDocument document;
    if (Qt::mightBeRichText(tip))
        document.setHtml(tip);
    else
        document.setPlainText(tip);
    return document.toPlainText();
}

const QString kLongPath =
    "/home/utente/documenti/archivio/newsletter/edizioni/duemilasei/primavera/lista_indirizzi_clienti.txt";

}

// The text is short enough for the label, so nothing is cut and the earlier tooltip survives. The
// "tag" property is set all the same: it holds the full path whether or not the path was
// shortened.
TEST(CompactPathToFit, PathThatFitsIsUnchangedAndLeavesTheTooltip)
{
    QWidget form;
    QLabel label(&form);
    label.resize(281, 20);
    label.setToolTip("earlier");
    const QString result = OpenFile32::CompactPathToFit(&label, "/tmp/lista.txt", OpenFile32::DT_PATH_ELLIPSIS, &form);
    EXPECT_EQ(result, "/tmp/lista.txt");
    EXPECT_EQ(label.toolTip(), "earlier");
    EXPECT_EQ(label.property("tag").toString(), "/tmp/lista.txt");
}

TEST(CompactPathToFit, LongPathLosesItsMiddleAndKeepsTheFileName)
{
    QWidget form;
    QLabel label(&form);
    label.resize(281, 20);
    const QFontMetrics metrics(form.font());
    // With a font narrow enough for the whole path nothing would be shortened, and the checks
    // below would mean nothing.
    ASSERT_GT(metrics.horizontalAdvance(kLongPath), 281);

    const QString result = OpenFile32::CompactPathToFit(&label, kLongPath, OpenFile32::DT_PATH_ELLIPSIS, &form);
    const qsizetype ellipsis = result.indexOf("...");
    ASSERT_GE(ellipsis, 0);
    EXPECT_TRUE(result.endsWith("/lista_indirizzi_clienti.txt")) << result.toStdString();
    EXPECT_TRUE(kLongPath.startsWith(result.left(ellipsis)));
    EXPECT_LE(metrics.horizontalAdvance(result), 273);
    // Adds one more character of the path before the dots. With the dots at position 20, it joins
    // the first 21 characters of the path to the result from position 20 on, and that must exceed
    // 273, the label's width less 8.
    const QString oneMore = kLongPath.left(ellipsis + 1) + result.mid(ellipsis);
    EXPECT_GT(metrics.horizontalAdvance(oneMore), 273) << "the head keeps every character that fits";
    EXPECT_EQ(shownToolTip(label), kLongPath);
    EXPECT_EQ(label.property("tag").toString(), kLongPath);
}

TEST(CompactPathToFit, TooltipShowsAPathThatLooksLikeHtmlLiterally)
{
    QWidget form;
    QLabel label(&form);
    label.resize(120, 20);
    // Read as HTML, the tags would vanish, "&amp;" would become "&" and the double blank would
    // shrink to one, so a tooltip that is not escaped fails the comparison.
    const QString path = "/home/u/<b>grassetto</b>/due  spazi &amp; <i>altro</i>/<b>x</b>.txt";
    const QString result = OpenFile32::CompactPathToFit(&label, path, OpenFile32::DT_PATH_ELLIPSIS, &form);
    // A path that fits leaves the tooltip alone, so the tooltip check needs a path that was really
    // shortened.
    ASSERT_NE(result, path);
    EXPECT_EQ(shownToolTip(label), path);
    EXPECT_EQ(label.property("tag").toString(), path);
}

// At a width of 60 not even the file name fits, so the folders go and the name loses its start:
// the result is "..." and a tail of the path, at most 58 wide.
TEST(CompactPathToFit, NameWiderThanTheControlKeepsItsEnd)
{
    QWidget form;
    QLabel label(&form);
    label.resize(60, 20);
    const QString result = OpenFile32::CompactPathToFit(&label, kLongPath, OpenFile32::DT_PATH_ELLIPSIS, &form);
    EXPECT_TRUE(result.startsWith("...")) << result.toStdString();
    EXPECT_TRUE(result.endsWith("clienti.txt") || kLongPath.endsWith(result.mid(3))) << result.toStdString();
    EXPECT_GT(result.size(), 3);
    EXPECT_LE(QFontMetrics(form.font()).horizontalAdvance(result), 58);
}

TEST(CompactPathToFit, VeryLongPathsFollowTheSameRules)
{
    QWidget form;
    QLabel label(&form);
    label.resize(281, 20);
    const QFontMetrics metrics(form.font());
    auto width = [&](const QString& text) { return metrics.horizontalAdvance(text); };

    QString folders;
    // Each pass appends the current length: "/cartella0" makes 10 characters, so "/cartella10" and
    // then "/cartella21" follow. No two folder names are alike.
    while (folders.size() < 20000)
        folders += "/cartella" + QString::number(folders.size());
    const QString longFolders = folders + "/lista.txt";
    QString shortened = OpenFile32::CompactPathToFit(&label, longFolders, OpenFile32::DT_PATH_ELLIPSIS, &form);
    qsizetype kept = shortened.indexOf("...");
    ASSERT_GT(kept, 0) << shortened.toStdString();
    EXPECT_EQ(shortened, longFolders.left(kept) + ".../lista.txt");
    EXPECT_LE(width(shortened), 273);
    EXPECT_GT(width(longFolders.left(kept + 1) + ".../lista.txt"), 273) << "the head keeps every character that fits";

    const QString longName = "/home/" + QString(20000, u'n') + "_fine.txt";
    shortened = OpenFile32::CompactPathToFit(&label, longName, OpenFile32::DT_PATH_ELLIPSIS, &form);
    ASSERT_TRUE(shortened.startsWith("...")) << shortened.toStdString();
    kept = shortened.size() - 3;
    EXPECT_TRUE(shortened.endsWith("_fine.txt"));
    EXPECT_EQ(shortened, "..." + longName.right(kept));
    EXPECT_LE(width(shortened), 273);
    EXPECT_GT(width("..." + longName.right(kept + 1)), 273) << "the name keeps every character that fits";
}

// The result runs from the last dot to the end, with the dot and the letter case kept. Text
// without a dot comes back whole, and a dot in a folder name counts too: "/dati.2006/lista" gives
// ".2006/lista".
TEST(GetFileExtension, FromTheLastDot)
{
    const struct {
        const char* name;
        const char* extension;
    } cases[] = {
        {"/home/utente/posta/testo.txt", ".txt"},
        {"lista.TXT", ".TXT"},
        {"pagina.htm.html", ".html"},
        {"senzapunto", "senzapunto"},
        {"/dati.2006/lista", ".2006/lista"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(OpenFile32::GetFileExtension(c.name), c.extension) << c.name;
}

// Trailing slashes shrink to one, as "/var/tmp//" gives "/var/tmp/", and "/" stays as it is. An
// empty first argument falls back to the second, which gets its slash as well.
TEST(GetTempFolder, EndsInExactlyOneSlash)
{
    const struct {
        const char* temp;
        const char* expected;
    } cases[] = {
        {"/tmp", "/tmp/"},
        {"/tmp/", "/tmp/"},
        {"/var/tmp//", "/var/tmp/"},
        {"/", "/"},
        {"", "/opt/vandoro/"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(OpenFile32::TempFolderFrom(c.temp, "/opt/vandoro"), c.expected) << c.temp;

    const QString real = OpenFile32::GetTempFolder();
    EXPECT_TRUE(real.endsWith('/'));
    EXPECT_FALSE(real.endsWith("//"));
}

// The return value is the desktop's answer and does not tell whether the page was written: the
// refused call leaves the same file as the accepted one.
TEST(ShowHelpPage, WritesTheSameBytesEveryTimeAndOpensThem)
{
    QTemporaryDir temp;
    TempFolderOverride tmpdir(temp.path() + "/");
    RecordingDesktop refusing(false);
    RecordingDesktop opening(true);
    const QString expectedPath = temp.path() + "/vandoro.htm";

    EXPECT_FALSE(OpenFile32::ShowHelpPage("vandoro.htm", 101, &refusing));
    const QByteArray first = fileBytes(expectedPath);
    EXPECT_TRUE(OpenFile32::ShowHelpPage("vandoro.htm", 101, &opening));
    const QByteArray second = fileBytes(expectedPath);

    EXPECT_EQ(refusing.opened, QStringList{expectedPath});
    EXPECT_EQ(opening.opened, QStringList{expectedPath});
    // Without this check, two unreadable files would pass as equal below.
    EXPECT_FALSE(first.isEmpty());
    EXPECT_EQ(first, second);
    EXPECT_EQ(first, ProgramResources::Html(101));
    EXPECT_EQ(first, ProgramResources::FillVersionRecord(fileBytes(VANDORO_SOURCE_DIR "/resources/vandoro.htm")));
}

// A folder already has the page's name, so the write must fail. The path still goes to the
// desktop, and the folder stays in place.
TEST(ShowHelpPage, FileThatCannotBeWrittenIsNotReported)
{
    QTemporaryDir temp;
    TempFolderOverride tmpdir(temp.path());
    const QString path = temp.path() + "/vandoro.htm";
    ASSERT_TRUE(QDir().mkdir(path)) << "a folder in the way of the file";
    RecordingDesktop desktop(false);

    OpenFile32::ShowHelpPage("vandoro.htm", 101, &desktop);

    EXPECT_TRUE(QFileInfo(path).isDir());
    EXPECT_EQ(desktop.opened, QStringList{path});
}

// The page must replace the link and not be written through it. Afterwards the path is an ordinary
// file, and the link's former target keeps its contents.
TEST(ShowHelpPage, LinkPlantedAtThePathLeavesItsTargetUntouched)
{
    QTemporaryDir temp;
    TempFolderOverride tmpdir(temp.path());
    const QString path = temp.path() + "/vandoro.htm";
    const QString other = temp.path() + "/da_proteggere.txt";
    {
        QFile file(other);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("contenuto prezioso");
    }
    ASSERT_TRUE(QFile::link(other, path));
    RecordingDesktop desktop(true);

    OpenFile32::ShowHelpPage("vandoro.htm", 101, &desktop);

    EXPECT_EQ(QString::fromUtf8(fileBytes(other)), "contenuto prezioso");
    EXPECT_FALSE(QFileInfo(path).isSymLink());
    EXPECT_EQ(fileBytes(path), ProgramResources::Html(101));
    EXPECT_EQ(desktop.opened, QStringList{path});
    // The two entries are the page and the link's former target. Hidden and System are asked for
    // so that a leftover hidden file or dangling link would be counted too.
    EXPECT_EQ(QDir(temp.path()).entryList(QDir::Files | QDir::Hidden | QDir::System).size(), 2)
        << "no file is left behind";
}

TEST(HelpPage, ItalianUtf8WithEveryTopicInOrderAndTheVersion)
{
    const QString page = QString::fromUtf8(ProgramResources::Html(101));
    EXPECT_TRUE(page.contains("<meta charset=\"utf-8\">"));
    EXPECT_TRUE(page.contains("lang=\"it\""));
    const QString version = QString("Versione %1.%2.%3")
                                .arg(VersionRecord::Major)
                                .arg(VersionRecord::Minor)
                                .arg(VersionRecord::Revision);
    const QStringList topics{"A cosa serve", "obbligatori",     "Server SMTP", "Nome mittente", "Email mittente",
                             "Lista indirizzi", "Oggetto",      "Mail da inviare", "Indirizzi per mail",
                             "File di log",  "Annulla",         "Invia",       "ricordati",     "100",
                             version};
    qsizetype at = 0;
    for (const QString& topic : topics) {
        // The search starts where the previous topic was found, so a topic that appears only
        // earlier in the page fails. A missing topic leaves the position unchanged, and the
        // remaining ones are still checked.
        const qsizetype found = page.indexOf(topic, at);
        EXPECT_GE(found, 0) << topic.toStdString();
        if (found >= 0)
            at = found;
    }
    EXPECT_FALSE(page.contains("{{")) << "every placeholder is filled";
    EXPECT_TRUE(page.contains(QString::fromUtf16(VersionRecord::Copyright)));
}

TEST(BuildVersionCaption, NameVersionAndTheCopyrightAfterItsSign)
{
    EXPECT_EQ(OpenFile32::BuildVersionCaption("Vandoro", QString::fromUtf8("Copyright \u00A92006 Mercurel")),
              "Vandoro - Versione 1.0.0 - 2006 Mercurel");
    EXPECT_EQ(OpenFile32::BuildVersionCaption("Vandoro", "Mercurel, tutti i diritti riservati"),
              "Vandoro - Versione 1.0.0 - Mercurel, tutti i diritti riservati");
    EXPECT_EQ(OpenFile32::BuildVersionCaption("Vandoro", QString::fromUtf8("\u00A9A \u00A9B")),
              QString::fromUtf8("Vandoro - Versione 1.0.0 - A \u00A9B"));

    const QString program = QFileInfo(QCoreApplication::applicationFilePath()).completeBaseName();
    const QString caption = OpenFile32::BuildVersionCaption();
    EXPECT_TRUE(caption.startsWith(program + " - Versione 1.0.0 - ")) << caption.toStdString();
    EXPECT_FALSE(caption.contains(QChar(0x00A9)));
}

// Mode 1 leads to the open dialog, 2 and 0 to the save dialog. A filter without NUL characters
// passes unchanged, and an empty answer, as Qt gives on cancel, comes back as empty text.
TEST(ShowFileDialog, ModeChoosesTheDialogAndCancelGivesEmptyText)
{
    AnsweringDialogs dialogs;
    dialogs.answer = "/tmp/lista.txt";
    EXPECT_EQ(OpenFile32::ShowFileDialog(nullptr, 1, "Apri", "", "File testo (*.txt)", "/tmp", "txt", &dialogs),
              "/tmp/lista.txt");
    EXPECT_EQ(OpenFile32::ShowFileDialog(nullptr, 2, "Salva", "", "File testo (*.txt)", "/tmp", "txt", &dialogs),
              "/tmp/lista.txt");
    dialogs.answer.clear();
    EXPECT_EQ(OpenFile32::ShowFileDialog(nullptr, 0, "Salva", "", "", "/tmp", "txt", &dialogs), "");
    EXPECT_EQ(dialogs.calls, (QStringList{"open Apri | File testo (*.txt)", "save Salva | File testo (*.txt)",
                                          "save Salva | "}));
}

TEST(ShowFileDialog, NulSeparatedPairsBecomeQtFilters)
{
    AnsweringDialogs dialogs;
    // Joined from a list because a plain C string would end at its first NUL; the empty last item
    // adds the closing NUL. Names and patterns alternate, and the semicolon between two patterns
    // must become a blank.
    const QString filter = QStringList{"Testo", "*.txt", "Pagine HTML", "*.htm;*.html", ""}.join(QChar(u'\0'));
    OpenFile32::ShowFileDialog(nullptr, 1, "Apri", "", filter, "/tmp", "txt", &dialogs);
    EXPECT_EQ(dialogs.calls, QStringList{"open Apri | Testo (*.txt);;Pagine HTML (*.htm *.html)"});
}

// Qt takes the patterns from the parentheses in the filter text, separated by blanks. A
// description that already ends in such a list must come out with blanks for commas and without a
// second pair of parentheses.
TEST(ShowFileDialog, PatternsListedWithCommasInTheDescriptionStillMatchFiles)
{
    AnsweringDialogs dialogs;
    const QString filter = QStringList{"Testo della mail (*.txt,*.htm,*.html)", "*.txt;*.htm;*.html", "Tutti i file (*.*)",
                                       "*.*", ""}
                               .join(QChar(u'\0'));
    OpenFile32::ShowFileDialog(nullptr, 1, "Apri", "", filter, "/tmp", "txt", &dialogs);
    EXPECT_EQ(dialogs.calls,
              QStringList{"open Apri | Testo della mail (*.txt *.htm *.html);;Tutti i file (*.*)"});
}

// Hidden files, folders and links to a missing target do not count. Read as patterns, "*.log" and
// "sendlog.lo?" would match sendlog.log, but no file has those literal names.
TEST(FileExists, OnlyOrdinaryVisibleFilesTakenLiterally)
{
    QTemporaryDir folder;
    const QString dir = folder.path();
    writeFile(dir + "/sendlog.log", "x");
    writeFile(dir + "/.sendlog.log", "x");
    ASSERT_TRUE(QDir(dir).mkdir("cartella.log"));
    ASSERT_TRUE(QFile::link(dir + "/assente.log", dir + "/rotto.log"));

    const struct {
        QString path;
        bool expected;
    } cases[] = {
        {dir + "/sendlog.log", true},   {dir + "/.sendlog.log", false}, {dir + "/cartella.log", false},
        {dir + "/assente.log", false},  {dir + "/rotto.log", false},    {dir + "/*.log", false},
        {dir + "/sendlog.lo?", false},  {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(OpenFile32::FileExists(c.path), c.expected) << c.path.toStdString();
}

// Each channel is multiplied by 1 + factor, rounded with halves to the even number and kept within
// 0 to 255. Red is the lowest byte: 0xFFC864 at -0.3 turns blue 255 into 178, green 200 into 140
// and red 100 into 70. A factor that is not a number leaves the colour as it is.
TEST(ShadeColor, EachChannelShadedApartWithHalvesToEven)
{
    const struct {
        quint32 color;
        double factor;
        quint32 expected;
    } cases[] = {
        {0x646464, 0.3, 0x828282},   // 100 -> 130
        {0xC8C8C8, 0.3, 0xFFFFFF},   // 200 -> 260, kept at 255
        {0xC8C8C8, -0.3, 0x8C8C8C},  // 200 -> 140
        {0xFFFFFF, -0.3, 0xB2B2B2},  // 255 -> 178.5 -> 178
        {0xFFFFFF, 0.3, 0xFFFFFF},
        {0x0000FF, 0.3, 0x0000FF},   // pure red keeps green and blue at 0
        {0xFFC864, -0.3, 178u * 65536 + 140u * 256 + 70u},
        {0x646464, -2.0, 0x000000},  // a factor below -1 never goes under 0
        {0xFF646464, 0.0, 0x646464}, // bits above blue are not a colour
        {0x646464, std::numeric_limits<double>::quiet_NaN(), 0x646464},
    };
    for (const auto& c : cases)
        EXPECT_EQ(OpenFile32::ShadeColor(c.color, c.factor), c.expected)
            << std::hex << c.color << " " << c.factor;
}
