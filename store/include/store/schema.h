#pragma once

#include <store/database.h>

#include <QList>
#include <QString>

#include <functional>

// The program's own tables, indexes and generators, made and upgraded by numbered steps. CMP_ESQUEMA
// holds one row per step a base has (PASSO, DESCRICAO, APLICADO_EM); db/schema.sql makes a new base
// with every step and their rows. A step is applied once; the next free number goes to the next change.
namespace store {

namespace step {
// In the order the schema grew.
constexpr int kCampaignLogIndex = 1;
constexpr int kFileLedger = 2;
constexpr int kAddressIndex = 3;
constexpr int kKeyRing = 4;
constexpr int kSeenReturns = 5;
constexpr int kBlockListKeyIndex = 6;
constexpr int kCampaigns = 7;
constexpr int kRuns = 8;
constexpr int kMessages = 9;
constexpr int kReturns = 10;
constexpr int kResend = 11;
constexpr int kStateIndex = 12;
constexpr int kCityIndex = 13;
constexpr int kLastSendIndex = 14;
constexpr int kWebUnsubscribes = 15;
constexpr int kAddressCheck = 16;
constexpr int kCampaignRevisions = 17;
constexpr int kRunRevision = 18;
constexpr int kHeldRequestText = 19;
constexpr int kSegments = 20;
constexpr int kRefusalBlocks = 21;
} // namespace step

// One object a step makes. It is looked for in the catalogue first, so a base that has it already
// (made before the steps were counted, or by another workstation a moment ago) takes it as made.
struct SchemaObject {
    enum Kind { Table, Column, Index, Generator };
    Kind kind = Table;
    QString name;  // the table, index or generator; for a column, the column
    QString table; // a column's table
    QString sql;
};

struct SchemaStep {
    int number = 0;
    // Plain ASCII: the row reads the same whatever code page wrote it (db/schema.sql or a step).
    QString description;
    // An index on one of the contact tables: it may take minutes on a large live table, so it waits
    // for `avisora --atualizar-base` unless the base is small.
    bool optional = false;
    QList<int> needs;
    QList<SchemaObject> objects;
};

const QList<SchemaStep> &schemaSteps();
const SchemaStep &schemaStep(int number);

// A base of fewer contacts than this takes its optional steps at connection.
constexpr int kSmallBaseContacts = 100000;

struct StepOutcome {
    enum Kind { Applied, Failed, Waiting /* a step it needs is missing */, Deferred /* optional, large base */ };
    int step = 0;
    Kind kind = Applied;
    QString text; // why it failed or waits
};

struct SchemaRun {
    QList<StepOutcome> outcomes; // every step that was not applied before, in order
    bool complete() const;
    // The operator's lines for the steps that failed or wait, each saying it is tried again.
    QStringList problemLines() const;
};

enum class SchemaScope {
    AtConnection, // the required steps; the optional ones too on a small base
    Everything,   // avisora --atualizar-base
};

// Told before each step is applied (done null) and after it (done its outcome).
using StepProgress = std::function<void(const SchemaStep &, const StepOutcome *done)>;

// Applies the steps the base lacks, on a connection of its own: a definition that cannot be committed
// never stays pending in the program's transaction. A step that fails is reported and tried again at
// the next call; the steps that do not need it still run. Throws only when the base cannot be reached.
SchemaRun applySchemaSteps(const ConnectionParams &params, SchemaScope scope, const StepProgress &progress = {});

// Whether every object of the step is in the base.
bool hasStep(Database &db, int number);
// Throws a DbError naming the step and `avisora --atualizar-base` when the base lacks an object of it
// or of a step it needs.
void requireStep(Database &db, int number);
// The optional steps whose objects the base lacks.
QList<int> missingOptionalSteps(Database &db);

} // namespace store
