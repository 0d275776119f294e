// The address file read from any bytes: every address kept is one the engine accepts when it
// sends, so that no entry can make the engine refuse the whole mail it stands in.
#include "app/SendRun.h"
#include "engine/AddressValidation.h"
#include "engine/Limits.h"
#include "fuzz/FuzzCheck.h"
#include "platform/TextFile.h"

namespace {

// What the engine refuses in any recipient when it sends, whatever its address validation.
bool holdsEngineControlCharacter(const QString& text)
{
    for (const QChar c : text)
        if (c.category() == QChar::Other_Control)
            return true;
    return false;
}

}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const AddressList list = ParseAddressList(TextFile::decode(fuzz::bytes(data, size)));
    FUZZ_CHECK(list.outcome == AddressList::Loaded || list.outcome == AddressList::TooMany);
    if (list.outcome == AddressList::TooMany) {
        FUZZ_CHECK(list.addresses.isEmpty() && list.invalid.isEmpty());
        return 0;
    }
    FUZZ_CHECK(list.addresses.size() + list.invalid.size() <= kMaxRunRecipients);
    for (const QString& address : list.addresses) {
        FUZZ_CHECK(IsValidEmailAddress(address) && IsValidListAddress(address));
        FUZZ_CHECK(!holdsEngineControlCharacter(address));
        // Joined into a batch with ";", an address must come back out of it whole.
        FUZZ_CHECK(!address.contains(u';'));
        FUZZ_CHECK(!address.isEmpty() && address == address.trimmed());
    }
    for (const QString& entry : list.invalid) {
        FUZZ_CHECK(!entry.isEmpty());
        FUZZ_CHECK(!IsValidListAddress(entry));
    }
    // The batches hold the addresses in order, each once.
    const QStringList batches = BuildBatches(list.addresses, kMaxPerMail);
    FUZZ_CHECK(batches.size() == CountMails(list.addresses.size(), kMaxPerMail) || list.addresses.isEmpty());
    QStringList again;
    for (const QString& batch : batches)
        again += batch.split(u';');
    FUZZ_CHECK(again == list.addresses);
    return 0;
}
