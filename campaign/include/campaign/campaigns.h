#pragma once

#include <campaign/htmlpolicy.h>
#include <common/operator.h>
#include <store/database.h>

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

// The campaigns the operator writes, kept in the database so every workstation on the same server
// sees the same ones. Campaign 1 is the program's own message and is never stored.
namespace campaign {

inline constexpr int kBuiltInCampaign = 1;

// One picture of a campaign's HTML: an inline part whose Content-ID is cid, referenced as "cid:<cid>".
struct CampaignPicture {
    QString cid;
    QString fileName; // the relative path it was imported from, and is exported to
    QString type;     // image/png, image/jpeg, image/gif or image/webp
    QByteArray data;
    // The data as the message carries it (base64 lines), when read to be sent (loadCampaignToSend);
    // empty: encoded when a message is composed.
    QByteArray base64;
};

struct Campaign {
    int number = 0;
    QString name;
    QString subject;
    QString senderName; // null: the SenderName setting
    QString html;
    QString text;       // null: derived from the HTML
    QDateTime createdAt;
    QDateTime changedAt;
    bool archived = false;
    int revision = 0;   // each save is a new one, from 1; 0: never saved
    QList<CampaignPicture> pictures;

    const CampaignPicture *picture(const QString &cid) const;
};

// The Content-IDs of the campaign's pictures.
QSet<QString> cidsOf(const Campaign &campaign);

// What the campaign lists show of a campaign.
struct CampaignSummary {
    int number = 0;
    QString name;
    QString subject;
    bool archived = false;
    QDateTime changedAt;
};

QString builtInCampaignName();
// "N - NOME", as the campaign picker shows a campaign.
QString pickerText(int number, const QString &name);

// The personal fields a campaign may hold as {{NAME}}, in the order the editor offers them.
QStringList personalFieldNames();

// One contact's values for the personal fields; DESCADASTRO is the message's own unsubscribe link.
struct ContactFields {
    QString nome;
    QString fantasia;
    QString cnpj;
    QString cidade;
    QString estado;
    QString email;
};

// What a campaign must not hold before it is stored: an unknown personal field, what checkHtml
// refuses (a script, a form, a cid: reference without its picture, ...), a control character in the
// text. Throws common::Error naming the part (Assunto, HTML, Texto), what was found and its line.
// Returns the HTML as it would be stored, with what the check cuts out.
CheckedHtml checkCampaign(const Campaign &campaign);

// The plain-text part a campaign's HTML gives when no text is written: paragraphs and line breaks
// kept, links as "text (address)", tags dropped, entities decoded. Personal fields stay as they are.
QString plainTextOf(const QString &html);

// Warnings for the operator before a campaign is sent or stored: a large HTML, large pictures,
// pictures left as links on the web, no unsubscribe field. Each reads "Atenção: ...".
QStringList campaignWarnings(const Campaign &campaign);

// Campaign 1 as a starting point for a new campaign: its subject and HTML, its picture (read from
// pictureDir) as the one inline part.
Campaign builtInCampaignCopy(const QString &pictureDir);

// Throws, naming the step the base lacks, unless it has the tables; campaigns saved before there were
// revisions become their revision 1.
void requireCampaignTables(store::Database &db);

// Campaign 1 first, then the stored ones by number; archived ones only when asked for.
QList<CampaignSummary> listCampaigns(store::Database &db, bool withArchived);
// A stored campaign with its pictures, at its current revision; nothing for campaign 1 or a number
// without a campaign.
std::optional<Campaign> loadCampaign(store::Database &db, int number);
// The same as a step of a job, for a campaign about to be sent: the row, then the pictures a page at
// a time, each page read and encoded for the message beside the window (store::runBeside); the
// pacer is asked between pages and `progress` told the pictures read of all. A stop ends it on the
// server, with nothing.
struct CampaignLoad {
    std::optional<Campaign> campaign;
    bool stopped = false;
};
using LoadProgress = std::function<void(qsizetype read, qsizetype total)>;
CampaignLoad loadCampaignToSend(store::Database &db, int number, common::EventPump &events, const LoadProgress &progress);
// An earlier (or the current) revision of a campaign, as it was saved; nothing when there is none.
std::optional<Campaign> loadCampaignRevision(store::Database &db, int number, int revision);
// Adds the campaign or makes its next revision, with its pictures, in one transaction, after
// checkCampaign; the HTML is stored as checkCampaign returns it, and pictures no longer referenced
// are dropped. Every revision stays readable; a picture's bytes are kept once for all revisions
// that hold it, so a save that changes the text alone writes no picture. Campaign 1 cannot be
// stored. A refused save changes nothing. Returns what was stored: its revision and its HTML.
Campaign saveCampaign(store::Database &db, Campaign campaign);
// How many contacts the campaign log holds for this campaign number.
int sentContactCount(store::Database &db, int number);
void setCampaignArchived(store::Database &db, int number, bool archived);
// The number a new campaign gets: one above the highest in use (2 at least).
int nextCampaignNumber(store::Database &db);

} // namespace campaign
