#pragma once

#include <common/job.h>
#include <common/operator.h>
#include <store/contactstore.h>
#include <store/fileledger.h>

#include <QStringList>

#include <optional>

namespace blocklist {

// Reads a text file's lines: a byte-order mark selects UTF-8 or UTF-16 (LE/BE), otherwise the given
// single-byte code page; CR, LF and CR LF each end a line; a final empty line is not counted.
QStringList readTextLines(const QString &path, const store::CodePage &codePage);

// The block reasons the program gives itself, and the name the operator knows each by.
struct BlockReason {
    int number;
    QString name;
};
const QList<BlockReason> &knownReasons();
// The name of a known reason; empty for a number of the operator's own.
QString reasonName(int number);

// Asks for the block reason ("Motivo:", default "0"), offering the known reasons by name; nothing when
// the operator cancels. The answer is a number, with or without " - name" after it, or a known name;
// anything else fails before any change.
std::optional<int> askReason(common::Dialogs &dialogs);

// The block commands and the address edit return false when the operator declined or cancelled;
// nothing is stored then.

// "Bloquear Selecionado": the current listed contact.
bool blockSelected(store::ContactStore &store, common::Dialogs &dialogs);

// "Bloquear Todos os Selecionados": asks first, then blocks every listed contact from the first row
// to the last. A stop ends it after the current contact. Declined or cancelled: ends as stopped, with
// nothing blocked.
common::JobResult blockAllListed(store::ContactStore &store, common::Dialogs &dialogs, common::ProgressBar &bar,
                                 common::EventPump &events);

// "Desbloquear": asks first, then clears the mark and reason of the contact's address and takes
// that address off the block list.
bool unblockSelected(store::ContactStore &store, common::Dialogs &dialogs);

// "Editar email": stores the typed address, without surrounding blanks, in the contact's own row; it
// must be a plain local@domain, the only form the send run takes. The box offers `suggested` when
// given (the address with the domain the address check suggests), the contact's address otherwise.
bool editEmail(store::ContactStore &store, common::Dialogs &dialogs, const QString &suggested = {});

struct ImportResult {
    int added = 0;      // lines put on the list by this run
    int listed = 0;     // lines on the list already
    int discarded = 0;  // lines the list cannot take (empty, too long, refused)
    // Lines an earlier import of the same file committed before it was killed or stopped; this run
    // went on after them.
    qint64 resumedAfter = 0;
    bool stopped = false;
    common::JobResult ending; // set by importFile
};

// The file import commits its work every this many lines, and at its end.
inline constexpr int kImportCommitLines = 10000;

// "Importar CSV emails a bloquear": adds every line of a chosen file that is not yet listed. Lines
// that cannot be stored are discarded. Unlike the block commands it commits its work, in blocks of
// lines together with how far the file is applied, so an import that dies goes on after its last
// committed line when the same file is imported again. The memo gets the file's lines and then a
// line with the counts; a stop ends it after the current line, and the memo's last line then says so.
ImportResult importFile(store::ContactStore &store, common::Dialogs &dialogs, common::LogMemo &memo,
                        common::ProgressBar &bar, common::EventPump &events, int commitLines = kImportCommitLines);

// The import of given lines, without dialog and memo; commits every `commitLines` lines and at the
// end. With a file identity the ledger of applied files carries its progress in the same commits
// (lines it counts as applied are passed over) and forgets the file once all of it is applied. The
// window takes its events while it runs, and a stop ends it, committed, after the current line.
ImportResult importLines(store::Database &db, const QStringList &lines, common::ProgressBar &bar,
                         common::EventPump &events, const std::optional<store::FileIdentity> &file = std::nullopt,
                         int commitLines = kImportCommitLines);

// The memo's closing line for an import of `total` lines; contactsOnList below 0 leaves that count out.
QString importSummary(const ImportResult &result, qint64 total, qint64 contactsOnList = -1);

} // namespace blocklist
