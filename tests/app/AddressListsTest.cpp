/*
 * Checks how the text of an address file turns into an AddressList: which entries are kept, which
 * count as invalid, repeated or excluded, and how a table's other columns stay paired with their
 * addresses. A test writes its input to a temporary directory, loads it and compares the resulting
 * lists in order. Exclusions take two steps: a set is read from its own file, then applied to a
 * list already loaded.
 */
#include "app/AddressLists.h"
#include "tests/support/TempFiles.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

TEST(AddressFile, QuotesAroundAnEntryGoAndAnAddressSmtpCannotCarryIsInvalid)
{
    QTemporaryDir dir;
    // A comma does not split a plain list, so the second line stays one entry and is refused
    // whole. The semicolon on the third line makes two entries: the first fails for the space
    // inside it, the second loses its quotes and the spaces within them.
    const AddressList list = LoadAddressList(writeFile(dir, "lista.txt",
                                                       "\"mario.rossi@esempio.it\"\n"
                                                       "Mario Rossi,mario.rossi@esempio.it\n"
                                                       "anna bianchi@esempio.it; \" luca@esempio.it \"\n"
                                                       "\"Anna\" <anna@esempio.it>\n"));
    EXPECT_EQ(list.addresses, (QStringList{"mario.rossi@esempio.it", "luca@esempio.it"}));
    EXPECT_EQ(list.invalid,
              (QStringList{"Mario Rossi,mario.rossi@esempio.it", "anna bianchi@esempio.it", "\"Anna\" <anna@esempio.it>"}));
}

TEST(AddressFile, RepeatsAreRemovedWhateverTheirLetterCase)
{
    QTemporaryDir dir;
    const AddressList list
        = LoadAddressList(writeFile(dir, "lista.txt", "a@x.it;B@x.it\nA@X.IT;c@x.it;b@x.it;a@x.it"));
    // The first spelling met is the one kept: of six entries three stay, and the other three land
    // in the duplicates as they were written, in file order.
    EXPECT_EQ(list.addresses, (QStringList{"a@x.it", "B@x.it", "c@x.it"}));
    EXPECT_EQ(list.duplicates, (QStringList{"A@X.IT", "b@x.it", "a@x.it"}));
    EXPECT_EQ(DeskMessages::ListSummary(list), "3 indirizzi, 0 esclusi, 3 doppioni rimossi");
    EXPECT_EQ(DeskMessages::DuplicateRemoved("A@X.IT"), "Indirizzo doppio rimosso: A@X.IT");
}

TEST(AddressFile, ASpreadsheetExportIsReadAsATable)
{
    QTemporaryDir dir;
    // As LibreOffice writes them: a byte-order mark, a header, quoted cells holding the
    // separator, doubled quotes and a line break.
    const struct {
        const char* name;
        QByteArray content;
    } files[] = {
        {"punto_e_virgola.csv", "\xef\xbb\xbfNome;Cognome;E-Mail;Note\r\n"
                                "Mario;Rossi;mario.rossi@esempio.it;\"dice \"\"ciao\"\"; poi va\"\r\n"
                                "\"Anna\";\"Bianchi\";\"ANNA@esempio.it\";\"due\r\nrighe\"\r\n"
                                "Luca;Verdi;Mario.Rossi@esempio.it;\r\n"
                                ";;;\r\n"
                                "Eva;Neri;non valido;x\r\n"},
        {"virgola.csv", "Nome,Cognome,EMAIL,Note\n"
                        "Mario,Rossi,mario.rossi@esempio.it,\"dice \"\"ciao\"\"; poi va\"\n"
                        "Anna,\"Bianchi\",ANNA@esempio.it,\"due\nrighe\"\n"
                        "Luca,Verdi,Mario.Rossi@esempio.it,\n"
                        "Eva,Neri,non valido,x\n"},
        {"tab.tsv", "Nome\tCognome\tIndirizzo\tNote\n"
                    "Mario\tRossi\tmario.rossi@esempio.it\t\"dice \"\"ciao\"\"; poi va\"\n"
                    "Anna\tBianchi\tANNA@esempio.it\t\"due\nrighe\"\n"
                    "Luca\tVerdi\tMario.Rossi@esempio.it\n"
                    "Eva\tNeri\tnon valido\tx\n"},
    };
    for (const auto& f : files) {
        const AddressList list = LoadAddressList(writeFile(dir, f.name, f.content));
        EXPECT_EQ(list.addresses, (QStringList{"mario.rossi@esempio.it", "ANNA@esempio.it"})) << f.name;
        // The address column is taken out of names and rows alike, so four columns leave three
        // fields and index 2 is the note.
        EXPECT_EQ(list.fieldNames, (QStringList{"Nome", "Cognome", "Note"})) << f.name;
        ASSERT_EQ(list.fields.size(), 2) << f.name;
        EXPECT_EQ(list.fields.at(0), (QStringList{"Mario", "Rossi", "dice \"ciao\"; poi va"})) << f.name;
        // The quoted line break is CR LF in the first file and LF in the others; dropping the CR
        // lets one expectation serve all three.
        EXPECT_EQ(list.fields.at(1).value(2).remove(u'\r'), "due\nrighe") << f.name;
        EXPECT_EQ(list.duplicates, QStringList{"Mario.Rossi@esempio.it"}) << f.name;
        // The first file's row of bare separators has no address and counts nowhere, not even as
        // invalid.
        EXPECT_EQ(list.invalid, QStringList{"non valido"}) << f.name;
    }
    const AddressList list = LoadAddressList(writeFile(dir, "l.csv", files[0].content));
    EXPECT_EQ(DeskMessages::ListSummary(list), "Colonna indirizzi: E-Mail; 2 indirizzi, 1 escluso, 1 doppione rimosso");
    // A plain list whose first entry merely holds "mail" is no table.
    EXPECT_TRUE(LoadAddressList(writeFile(dir, "p.txt", "mail@x.it;posta@x.it")).addressColumn.isEmpty());
}

TEST(AddressFile, TheExclusionListLeavesOutItsAddresses)
{
    QTemporaryDir dir;
    QSet<QString> excluded;
    ASSERT_TRUE(LoadExclusionList(writeFile(dir, "esclusi.txt", "# chiesto il 3 maggio\nB@x.it\n\n \"d@x.it\" \n#c@x.it\n"),
                                  excluded));
    EXPECT_FALSE(LoadExclusionList(dir.filePath("manca.txt"), excluded));
    QStringList rows{"Email;Nome"};
    for (int i = 0; i < 5000; ++i)
        rows.append(QStringLiteral("u%1@x.it;N%1").arg(i % 4500));
    rows.append({"a@x.it;A", "b@x.it;B", "c@x.it;C", "d@x.it;D"});
    AddressList list = LoadAddressList(writeFile(dir, "lista.csv", rows.join("\n").toUtf8()));
    ASSERT_TRUE(LoadExclusionList(writeFile(dir, "esclusi.txt", "# chiesto il 3 maggio\nB@x.it\n\n \"d@x.it\" \n#c@x.it\nu7@X.it\n"),
                                  excluded));
    ApplyExclusions(list, excluded);
    EXPECT_EQ(list.excluded, (QStringList{"u7@x.it", "b@x.it", "d@x.it"}));
    // The 5000 generated rows hold 4500 different addresses, the four after them make 4504, and
    // three exclusions leave 4501. The field rows must shrink with them, or names would end up
    // beside the wrong address.
    EXPECT_EQ(list.addresses.size(), 4501);
    EXPECT_EQ(list.fields.size(), 4501);
    EXPECT_EQ(list.addresses.last(), "c@x.it");
    EXPECT_EQ(list.fields.last(), QStringList{"C"});
    EXPECT_EQ(DeskMessages::ListSummary(list),
              "Colonna indirizzi: Email; 4.501 indirizzi, 0 esclusi, 500 doppioni rimossi, 3 nella lista di esclusione");
}
