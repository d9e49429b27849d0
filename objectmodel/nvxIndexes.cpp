/*
 * Implements findex objects and their per-group collection on shared helpers. Every findex
 * property is one ItemInfo query, using a kind from the table below and the false flag that
 * selects findexes. Scripts join the saved item, the connection line and fresh property reads.
 * Create, drop and update run through RunInGroup or RunItemUpdate. The collection holds only
 * names: Refresh replaces them from the group's folder, DeleteIndex drops one, and CreateIndex
 * leaves the list as it is.
 */
#include "objectmodel/nvxIndexes.h"

#include "core/StringFuncU.h"
#include "objectmodel/ObjectModelInternal.h"
#include "objectmodel/nvxConnection.h"
#include "objectmodel/nvxUtilities.h"

namespace {

using namespace objectmodel_internal;

// The kinds of GetFindexInfo.
enum FindexInfo : int32_t {
  // Kinds for findexes only; the order table gives the type name and the type other kinds, so the
  // two tables must not be mixed.
  kTableName = 1,
  kColumnNames = 2,
  kKeyName = 3,
  kTypeName = 5,
  kWordCount = 6,
  kKeyCount = 7,
  kSeparators = 8,
  kScoreSupport = 9,
  kVersion = 10,
  kDistinctWordCount = 11,
  kPhrasesSupport = 13,
  kFragmentation = 21,
  kConnectionString = 35,
  kSqlSelect = 36,
  kDisplayName = 47,
  kSqlUsedAsTable = 49,
  kStemmingSupport = 50,
  kBuildTime = 69,
  kLastUpdateTime = 70,
  kHasConnectionString = 71,
  kType = 72,
};

}  // namespace

// ---- nvxIndex ---------------------------------------------------------------

std::u16string nvxIndex::Info(int32_t kind) {
  return ItemInfo(*Need(connection_), false, group_, name_, kind);
}

std::u16string nvxIndex::SelectSQL() {
  // Otherwise two queries, first the flag and then the table: a table Books gives "SELECT * FROM
  // Books".
  if (UsesSQLAsTable()) return Info(kSqlSelect);
  return u"SELECT * FROM " + TableName();
}
std::u16string nvxIndex::TableName() { return Info(kTableName); }
bool nvxIndex::UsesSQLAsTable() { return TextToBoolean(Info(kSqlUsedAsTable)); }
std::u16string nvxIndex::IndexColumns() { return Info(kColumnNames); }
std::u16string nvxIndex::KeyColumn() { return Info(kKeyName); }
bool nvxIndex::SupportsScore() { return TextToBoolean(Info(kScoreSupport)); }
bool nvxIndex::SupportsPhrases() { return TextToBoolean(Info(kPhrasesSupport)); }
bool nvxIndex::UsesStemming() { return TextToBoolean(Info(kStemmingSupport)); }
std::u16string nvxIndex::Separators() { return Info(kSeparators); }
// The type goes through LeadingNumberConversion, while the counts below use NumberConversion.
int32_t nvxIndex::IndexType() { return LeadingNumberConversion(Info(kType)); }
std::u16string nvxIndex::IndexTypeName() { return Info(kTypeName); }
int32_t nvxIndex::KeyCount() { return NumberConversion(Info(kKeyCount)); }
int32_t nvxIndex::WordCount() { return NumberConversion(Info(kWordCount)); }
int32_t nvxIndex::DistinctWordCount() { return NumberConversion(Info(kDistinctWordCount)); }
std::u16string nvxIndex::BuildTime() { return Info(kBuildTime); }
std::u16string nvxIndex::LastUpdateTime() { return Info(kLastUpdateTime); }
int32_t nvxIndex::FracmentationLevel() { return NumberConversion(Info(kFragmentation)); }
std::u16string nvxIndex::Version() { return Info(kVersion); }
bool nvxIndex::HasConnectionString() { return TextToBoolean(Info(kHasConnectionString)); }
std::u16string nvxIndex::ConnectionString() { return Info(kConnectionString); }
std::u16string nvxIndex::ConnectionDisplayName() { return Info(kDisplayName); }

std::u16string nvxIndex::ScriptBasicCreate(bool Blocking) {
  // The saved item for this machine is read once; its stored select, not SelectSQL, goes into the
  // script.
  const SavedItem saved =
      ReadSavedItem(*Need(connection_), false, group_, name_, SavedUse::kThisMachine);
  // Arguments follow CreateIndex's order. The default-separator flag is written as False, so the
  // script passes Separators as read, and SaveDBConnection is whether the findex has a connection
  // string. Each property is its own query to the command object.
  return ConnectionLine(*Need(connection_), saved, false, group_, name_) + u"  objCmd.CreateFindex " +
         ScriptText(IndexName()) + u"," + ScriptText(saved.select) + u"," +
         ScriptText(IndexColumns()) + u"," + ScriptText(KeyColumn()) + u"," + BooleanText(SupportsScore()) +
         u"," + BooleanText(SupportsPhrases()) + u"," + BooleanText(UsesStemming()) + u"," +
         ScriptText(Separators()) + u",False," + BooleanText(HasConnectionString()) + u"," +
         BooleanText(Blocking) + u"\r\n";
}

std::u16string nvxIndex::ScriptIndexCreate(bool Blocking) {
  return ItemScript(u"VB Script for creating a text index", group_, ScriptBasicCreate(Blocking));
}

std::u16string nvxIndex::ScriptIndexUpdate(bool Rebuild, bool Blocking) {
  // With name Docs and Rebuild true the statement is "UPDATE FINDEX Docs REBUILD"; the name is
  // inserted unquoted.
  return UpdateScript(u"VB Script for updating a text index", group_, ScriptBasicCreate(Blocking),
                      u"UPDATE FINDEX " + name_ + (Rebuild ? u" REBUILD" : u""), Blocking);
}

void nvxIndex::UpdateIndex() { RunItemUpdate(*Need(connection_), false, group_, name_); }

bool nvxIndex::UseSavedConnection() {
  return UseItemConnection(*Need(connection_), false, group_, name_);
}

// ---- nvxIndexes -------------------------------------------------------------

std::shared_ptr<nvxIndex> nvxIndexes::Item(const nvxIndexKey& IndexKey) const {
  return MapLookupFailure(errINDEX_DOES_NOT_EXIST, [&] { return items_.Item(IndexKey); });
}

void nvxIndexes::DeleteIndex(const nvxIndexKey& IndexKey) {
  // Item runs inside the group switch, so an unknown key raises 7004 before DropFindex. The entry
  // leaves the list only after the drop succeeded.
  RunInGroup(*Need(connection_), group_,
             [&](::Idb& builder) { CheckEngine(builder.DropFindex(Item(IndexKey)->IndexName())); });
  items_.Remove(IndexKey);
}

void nvxIndexes::CreateIndex(const std::u16string& IndexName, const std::u16string& SelectSQL,
                             const std::u16string& IndexColumns, const std::u16string& KeyColumn,
                             bool SupportScore, bool SupportPhrases, bool UseStemming,
                             const std::u16string& Separators, bool UseDefaultSeparators,
                             bool SaveDBConnection, bool Blocking) {
  // Turns each bool into the VARIANT_TRUE or VARIANT_FALSE that the builder takes.
  auto flag = [](bool value) { return value ? VARIANT_TRUE : VARIANT_FALSE; };
  RunInGroup(*Need(connection_), group_, [&](::Idb& builder) {
    CheckEngine(builder.CreateFindex(IndexName, SelectSQL, IndexColumns, KeyColumn,
                                     flag(SupportScore), flag(SupportPhrases), flag(UseStemming),
                                     Separators, flag(UseDefaultSeparators), flag(SaveDBConnection),
                                     flag(Blocking)));
  });
}

void nvxIndexes::Refresh() {
  const std::shared_ptr<nvxConnection> connection = Need(connection_);
  // false selects the findex folder; each new item shares this connection and the collection's
  // group.
  FillGroupItems(items_, *connection, group_, false, [&](const std::u16string& name) {
    auto item = std::make_shared<nvxIndex>();
    item->SetConnection(connection);
    item->SetGroupName(group_);
    item->SetIndexName(name);
    return item;
  });
}
