// Decoders of the DML records: INSERT with its sources and ON CONFLICT clause, UPDATE, DELETE,
// MERGE with its clauses and actions, and COPY.
#include "sql/ast/decoders.h"

namespace morvel::sql::ast {

using P = Presence;

// None of the three fields has a Presence mark, in contrast to the Optional and Defaulted fields
// of the statements below.
MORVEL_RECORD(Assignment, "struct Assignment", field<&Assignment::column>("column"),
              field<&Assignment::value>("value"), field<&Assignment::span>("span"))

using IS = InsertSource;
// The index of a name is that of its alternative: Values 0, Select 1, Query 2. Each alternative
// has a single field under its own key, so the tag decides whether "values", "select" or "query"
// is looked for.
MORVEL_TAGGED(InsertSource, "InsertSource", "Values", "Select", "Query")
MORVEL_RECORD(IS::Values, "struct variant InsertSource::Values",
              field<&IS::Values::values>("values"))
MORVEL_GENERAL_RECORD(IS::Select, "struct variant InsertSource::Select",
                      field<&IS::Select::select>("select"))
MORVEL_GENERAL_RECORD(IS::Query, "struct variant InsertSource::Query",
                      field<&IS::Query::query>("query"))

using OCA = OnConflictAction;
// DoNothing has no record because it carries no fields. In OnConflict both `columns` and
// `constraint` are marked as defaulted, and these tables do not check that either is given. Insert
// marks its `columns` Optional but `returning` Defaulted. Delete binds the key "using" to the
// member `using_items`, since `using` is a C++ keyword and cannot name a member.
MORVEL_TAGGED(OnConflictAction, "OnConflictAction", "DoNothing", "DoUpdate")
MORVEL_GENERAL_RECORD(OCA::DoUpdate, "struct variant OnConflictAction::DoUpdate",
                      field<&OCA::DoUpdate::assignments>("assignments"),
                      field<&OCA::DoUpdate::selection>("selection", P::Optional))
MORVEL_GENERAL_RECORD(OnConflict, "struct OnConflict",
                      field<&OnConflict::columns>("columns", P::Defaulted),
                      field<&OnConflict::constraint>("constraint", P::DefaultedNone),
                      field<&OnConflict::action>("action"), field<&OnConflict::span>("span"))

MORVEL_RECORD(Insert, "struct Insert", field<&Insert::table>("table"),
              field<&Insert::columns>("columns", P::Optional), field<&Insert::source>("source"),
              field<&Insert::on_conflict>("on_conflict", P::DefaultedNone),
              field<&Insert::returning>("returning", P::Defaulted), field<&Insert::span>("span"))

MORVEL_RECORD(Update, "struct Update", field<&Update::table>("table"),
              field<&Update::assignments>("assignments"),
              field<&Update::from>("from", P::Defaulted),
              field<&Update::selection>("selection", P::Optional),
              field<&Update::returning>("returning", P::Defaulted), field<&Update::span>("span"))
MORVEL_RECORD(Delete, "struct Delete", field<&Delete::table>("table"),
              field<&Delete::using_items>("using", P::Defaulted),
              field<&Delete::selection>("selection", P::Optional),
              field<&Delete::returning>("returning", P::Defaulted), field<&Delete::span>("span"))

using MA = MergeAction;
// Update is 0, Delete 1, Insert 2 and DoNothing 3; Delete and DoNothing carry no fields.
// MergeClause reads `matched` and `action` independently, so whether an action suits a matched or
// an unmatched clause is not decided by these tables.
MORVEL_TAGGED(MergeAction, "MergeAction", "Update", "Delete", "Insert", "DoNothing")
MORVEL_GENERAL_RECORD(MA::Update, "struct variant MergeAction::Update",
                      field<&MA::Update::assignments>("assignments"))
MORVEL_GENERAL_RECORD(MA::Insert, "struct variant MergeAction::Insert",
                      field<&MA::Insert::columns>("columns"), field<&MA::Insert::values>("values"))
MORVEL_GENERAL_RECORD(MergeClause, "struct MergeClause", field<&MergeClause::matched>("matched"),
                      field<&MergeClause::condition>("condition", P::Optional),
                      field<&MergeClause::action>("action"), field<&MergeClause::span>("span"))
MORVEL_GENERAL_RECORD(Merge, "struct Merge", field<&Merge::target>("target"),
                      field<&Merge::source>("source"), field<&Merge::on>("on"),
                      field<&Merge::clauses>("clauses"),
                      field<&Merge::returning>("returning", P::Defaulted),
                      field<&Merge::span>("span"))

using CS = CopySource;
// `columns` of a Table source has no Presence mark, while Insert marks its own column list
// Optional; the two are not interchangeable when a reply is built by hand.
MORVEL_TAGGED(CopySource, "CopySource", "Table", "Query")
MORVEL_GENERAL_RECORD(CS::Table, "struct variant CopySource::Table",
                      field<&CS::Table::name>("name"), field<&CS::Table::columns>("columns"))
MORVEL_GENERAL_RECORD(CS::Query, "struct variant CopySource::Query",
                      field<&CS::Query::query>("query"))
using CT = CopyTarget;
// File alone has a field, its path; Stdin and Stdout are complete with the tag. CopyStatement
// reads direction and target as separate fields and does not compare them here. Its options are
// the one Defaulted field.
MORVEL_TAGGED(CopyTarget, "CopyTarget", "File", "Stdin", "Stdout")
MORVEL_GENERAL_RECORD(CT::File, "struct variant CopyTarget::File", field<&CT::File::path>("path"))
MORVEL_GENERAL_RECORD(CopyOption, "struct CopyOption", field<&CopyOption::name>("name"),
                      field<&CopyOption::value>("value"))
MORVEL_GENERAL_RECORD(CopyStatement, "struct CopyStatement",
                      field<&CopyStatement::source>("source"),
                      field<&CopyStatement::direction>("direction"),
                      field<&CopyStatement::target>("target"),
                      field<&CopyStatement::options>("options", P::Defaulted),
                      field<&CopyStatement::span>("span"))

}  // namespace morvel::sql::ast
