// The "nvxIndexes" unit: the findexes of one group as objects. A findex
// object is a name, a group and its connection; each property is asked of
// the command object at the moment it is read.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "objectmodel/nvxCollection.h"
#include "platform/ComStatus.h"

class nvxConnection;

enum nvxIndexTypes : int32_t {
  idxNone = 0,
  idxNumeric = 1,
  idxTextAnsi = 2,
  idxDateTime = 3,
  idxTextUnicode = 4,
};

// nvxIndex: reads go to the connection's command object (GetFindexInfo with
// the findex's own group and name); when that group is not the
// connection's, the command object is set back to the connection's group
// afterwards, so that later statements run where the connection says.
// UpdateIndex runs "UPDATE FINDEX name" on the findex's saved connection
// when it saves one (a command object of its own), else with the
// connection switched to the findex's group, restored on every path.
// ConnectionString masks passwords (it is shown to people); on this
// machine scripts and updates read the saved connection whole through the
// command object's ISavedItem (through a server, which never gives a saved
// password, updates run on a command session the server connects, and
// scripts name the item: ObjectModelInternal.h), and scripts carry the SELECT as stored. Engine failures pass on
// unchanged; the number conversions raise 13 and 6. The connection is held
// weakly (it owns the collections): 7000 once it has ended.
// Registered as "Halmora.nvxIndex".
class nvxIndex : public ComObject {
 public:
  void SetConnection(const std::shared_ptr<nvxConnection>& connection) { connection_ = connection; }
  const std::u16string& GroupName() const { return group_; }
  void SetGroupName(const std::u16string& value) { group_ = value; }
  const std::u16string& IndexName() const { return name_; }
  void SetIndexName(const std::u16string& value) { name_ = value; }

  // "SELECT * FROM " and TableName unless UsesSQLAsTable.
  std::u16string SelectSQL();
  std::u16string TableName();
  bool UsesSQLAsTable();
  std::u16string IndexColumns();
  std::u16string KeyColumn();
  bool SupportsScore();
  bool SupportsPhrases();
  bool UsesStemming();
  std::u16string Separators();
  int32_t IndexType();
  std::u16string IndexTypeName();
  int32_t KeyCount();
  int32_t WordCount();
  int32_t DistinctWordCount();
  std::u16string BuildTime();
  std::u16string LastUpdateTime();
  int32_t FracmentationLevel();
  std::u16string Version();
  bool HasConnectionString();
  std::u16string ConnectionString();
  std::u16string ConnectionDisplayName();

  // The connection line and the CreateFindex line, each ending in CR LF: the
  // saved connection whole (else the connection's own string) and the
  // SELECT in its own case, line breaks joined as VBScript constants.
  std::u16string ScriptBasicCreate(bool Blocking = true);
  std::u16string ScriptIndexCreate(bool Blocking = true);
  std::u16string ScriptIndexUpdate(bool Rebuild = false, bool Blocking = true);
  void UpdateIndex();
  // The connection takes the findex's saved connection and its display name;
  // false, and nothing changes, when it saves none. On this machine the
  // string is read whole (through ISavedItem, never shown); through a
  // server the server's sessions are lent it and this machine holds it
  // with its password masked.
  bool UseSavedConnection();

 private:
  std::u16string Info(int32_t kind);

  std::weak_ptr<nvxConnection> connection_;
  std::u16string group_;
  std::u16string name_;
};

// nvxIndexes: the findexes of GroupName, listed from that group's index
// folder by Refresh (the connection's own group is not touched). Item and
// DeleteIndex raise 7004 for a name or position not in the list.
// CreateIndex and DeleteIndex run with the connection switched to the
// collection's group, restored on every path. CreateIndex leaves the list
// as it is (Refresh shows the new findex). Registered as
// "Halmora.nvxIndexes".
class nvxIndexes : public ComObject {
 public:
  void SetConnection(const std::shared_ptr<nvxConnection>& connection) { connection_ = connection; }
  const std::u16string& GroupName() const { return group_; }
  void SetGroupName(const std::u16string& value) { group_ = value; }
  bool Exists(const std::u16string& IndexName) const { return items_.Exists(IndexName); }
  std::shared_ptr<nvxIndex> Item(const nvxIndexKey& IndexKey) const;
  int32_t Count() const { return items_.Count(); }
  std::vector<std::shared_ptr<nvxIndex>> NewEnum() const { return items_.NewEnum(); }
  void DeleteIndex(const nvxIndexKey& IndexKey);
  void CreateIndex(const std::u16string& IndexName, const std::u16string& SelectSQL,
                   const std::u16string& IndexColumns, const std::u16string& KeyColumn,
                   bool SupportScore = false, bool SupportPhrases = true, bool UseStemming = false,
                   const std::u16string& Separators = u"", bool UseDefaultSeparators = true,
                   bool SaveDBConnection = true, bool Blocking = true);
  void Refresh();

 private:
  std::weak_ptr<nvxConnection> connection_;
  std::u16string group_;
  KeyedCollection<nvxIndex> items_;
};
