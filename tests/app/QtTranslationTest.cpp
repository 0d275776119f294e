/*
 * Checks which language Qt's own texts get: first the locale chosen for a given system, then the
 * button texts of real dialogs once the translation is installed. Each translation is held by a
 * scope object that takes it out at the end of the test, so the dialogs must be made while that
 * object lives. The file dialog is modal and is read by a timer while the click that opened it is
 * still waiting.
 */
#include "app/QtTranslation.h"
#include "app/frmMain.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QTranslator>

#include <memory>

namespace {

// Takes the translation out again, so that the other tests of this program see Qt's own texts.
class Installed {
public:
    explicit Installed(QTranslator* translator) : m_translator(translator) {}
    ~Installed()
    {
        // Null means that no translation was loaded and there is nothing to undo. As a destructor
        // this also runs when an ASSERT leaves the test early.
        if (m_translator) {
            QCoreApplication::removeTranslator(m_translator);
            delete m_translator;
        }
    }
    // A copy would delete the same translator a second time.
    Installed(const Installed&) = delete;
    Installed& operator=(const Installed&) = delete;
    bool loaded() const { return m_translator != nullptr; }

private:
    QTranslator* m_translator;
};

QString withoutMnemonic(QString text)
{
    // Button texts may mark their shortcut key, as in "&Annulla", which would not equal the plain
    // word expected.
    return text.remove(u'&');
}

QString cancelTextOfAMessageBox()
{
    // The box is never shown: its standard buttons get their texts when they are created.
    QMessageBox box(QMessageBox::Question, QStringLiteral("Vandoro"), QStringLiteral("?"),
                    QMessageBox::Ok | QMessageBox::Cancel);
    return withoutMnemonic(box.button(QMessageBox::Cancel)->text());
}

struct DialogButtons {
    QString open;
    QString cancel;
};

// Clicks the button, reads the buttons of the file dialog it opens and closes the dialog.
DialogButtons fileDialogButtonsAfterClicking(QPushButton* button)
{
    DialogButtons texts;
    // The click does not return while the dialog is open, so the reading is done from a timer that
    // the dialog's own event loop serves. It has to be started before the click.
    QTimer poll;
    poll.setInterval(10);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        // The dialog is not up yet; the next tick looks again.
        if (!dialog)
            return;
        poll.stop();
        // Without a button box the texts stay empty and the caller's comparisons fail.
        if (auto* box = dialog->findChild<QDialogButtonBox*>()) {
            texts.open = withoutMnemonic(box->button(QDialogButtonBox::Open)->text());
            texts.cancel = withoutMnemonic(box->button(QDialogButtonBox::Cancel)->text());
        }
        // Ends the dialog's event loop, which lets the click return with the texts filled in.
        dialog->reject();
    });
    poll.start();
    QTest::mouseClick(button, Qt::LeftButton);
    return texts;
}

}

TEST(QtTextsLocale, SystemsLanguageOrItalianWhenUnknown)
{
    const struct {
        const char* system;
        QLocale::Language expected;
    } cases[] = {
        {"it_IT", QLocale::Italian}, {"it_CH", QLocale::Italian}, {"C", QLocale::Italian},
        {"de_DE", QLocale::German},  {"en_GB", QLocale::English},
    };
    for (const auto& c : cases)
        EXPECT_EQ(QtTextsLocale(QLocale(QString::fromLatin1(c.system))).language(), c.expected) << c.system;
}

// Run by ctest with LANG=it_IT.UTF-8 (and once more with the caller's own language).
TEST(QtTranslation, WindowsFileDialogAndButtonsSpeakItalian)
{
    if (QtTextsLocale().language() != QLocale::Italian)
        GTEST_SKIP() << "the system asks for " << QLocale::system().uiLanguages().value(0).toStdString()
                     << "; the ctest entry app_italian runs this with LANG=it_IT.UTF-8";

    Installed italian(InstallQtTranslation());
    ASSERT_TRUE(italian.loaded()) << "qtbase_it.qm not found in Qt's translations folder (package qt6-translations-l10n)";
    QTemporaryDir store;
    EngineServices services = EngineServices::real();
    // Keeps the window's settings in a temporary folder, away from the user's own.
    services.settings = std::make_shared<IniSettingsStore>(store.path());
    frmMain window(services);

    const DialogButtons buttons = fileDialogButtonsAfterClicking(window.cmdBccList);
    EXPECT_EQ(buttons.open, "Apri");
    EXPECT_EQ(buttons.cancel, "Annulla");
    EXPECT_EQ(cancelTextOfAMessageBox(), "Annulla");
}

TEST(QtTranslation, AnotherSystemLanguageGetsItsOwnTexts)
{
    // The locale is passed in, so this test does not depend on the system's language and needs no
    // skip.
    Installed german(InstallQtTranslation(QLocale(QStringLiteral("de_DE"))));
    ASSERT_TRUE(german.loaded());
    EXPECT_EQ(cancelTextOfAMessageBox(), "Abbrechen");
}
